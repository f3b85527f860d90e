// AudioEngine: the mixer, the decode pool that fills the playing sounds'
// feeds, and the output (an OpenAL Soft streaming source, a silent real-time
// clock, or nothing when the owner pulls frames itself).
//
// Locks: the mixer belongs to the thread that renders (the output thread).
// Sounds started and master level changes wait under the engine lock until
// the rendering thread takes them, which it does only when the lock is free at
// once: the output thread never waits for a thread that a busy machine has
// preempted while holding a lock. Decoding never happens under it: each
// sound is a job of the decode pool that fills the sound's VoiceFeed a turn
// at a time, and parks while the feed is full.
//
// A start costs its caller (the VM thread, inside a script step) no decoding,
// no file reading and no thread: the sound's decoder is opened and its first
// frames decoded on a thread of the pool, and the mixer begins the sound at
// its position once kStartFrames are there (or the whole sound). A sound
// stopped or replaced before its turn came is dropped unopened; one whose
// open is under way stops at its next read.
//
// A start reaches the mixer when it is made, from whichever thread (a script
// step, a movie's soundtrack): the output takes it at its next wake. A start
// stopped or replaced before the mixer began it (before its first frames were
// mixed) goes unheard, its switch and fade kept: a script step that plays a
// sound and stops it at once, or plays a slot twice, is never heard doing so.
//
// Memory: a voice holds its feed (kFeedFrames stereo floats, 192 KiB) and its
// decoder while it is waiting or held by the mixer (at most kMaxPending +
// kMaxHeld, 1,044 voices) and, once ended, until the next start frees it on
// the VM thread (at most twice that many wait): about 3,100 feeds, 590 MiB,
// at the very worst. A storm holds what its rate of starts keeps in flight:
// 256 slots stopped on a fade and played again every step hold 250 to 400 MB
// for as long as it runs, rising for a while when the decoders get more CPU
// and falling back after, with no climb over 8 minutes. A decoder's own
// memory comes on top of its feed, and depends on the format: 256 looped Ogg
// effects hold about 300 MB in all (the whole program), 256 looped WMA Pro
// effects (each decode a media object of about 81,000 frames) 1.8 to
// 2.1 GB, flat while they play.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velk_audio/audio_engine_backend.hpp"
#include "velk_audio/audio_output.hpp"
#include "velk_audio/decode_pool.hpp"
#include "velk_audio/mixer.hpp"
#include "velk_audio/sound_decoder.hpp"

namespace velk {

class AudioOutput;

struct AudioEngineStats {
  std::uint64_t frames_rendered = 0;  // mixed frames at kEngineRate
  double decode_cpu_seconds = 0.0;    // spent on the decode threads
  std::size_t voices = 0;
  std::size_t sounding = 0;             // of those, heard: some of their frames were mixed
  std::size_t decode_threads = 0;       // inside a turn now
  std::size_t pool_threads = 0;         // of the decode pool, alive
  std::size_t decode_jobs = 0;          // sounds the pool holds: queued, decoding or parked
  std::size_t output_queue_frames = 0;  // held for the device when full (0 without one)
  // Gaps of silence in the output: the device ran out of mixed sound, or a
  // sound's decoder fell behind the mixer.
  std::uint64_t output_underruns = 0;
  std::uint64_t decoder_gaps = 0;  // of those, the ones a decoder made
};

struct DecodeStats;
struct OutputWaker;

// A sound to start: its bytes (open, nothing read yet) and how a decoder is
// opened over them, run on a thread of the decode pool. The opener is given
// the bytes as the sound's decoder must read them: a read fails once the
// sound is dropped.
struct SoundOpen {
  std::shared_ptr<AudioByteSource> bytes;
  std::move_only_function<Result<std::unique_ptr<SoundDecoder>>(std::shared_ptr<AudioByteSource>)> decoder;
  // Reads may wait for as long as a writer pleases (a live stream): the
  // sound gets a thread of its own.
  bool may_block = false;
};

class AudioEngine final : public AudioMix {
 public:
  explicit AudioEngine(AudioOutputKind output);
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Starts a sound: a thread of the decode pool opens it and decodes its
  // first frames, and the mixer begins it at its position once they are
  // there. Nothing is read or decoded on the calling thread. Every error of
  // its decoding is logged with `what` before it. A sound that cannot be
  // opened, or fails before its first frame, ends unheard with its feed
  // failed (VoiceFeed::failed), leaving the sound it was to replace playing.
  // Fails only past the ceiling of sounds that play (Mixer::kMaxVoices,
  // where the engine's ceilings are stated) or without a decode thread.
  Result<std::shared_ptr<VoiceControl>> start(SoundOpen open, VoiceStart start, bool loop, std::string what);
  void set_master(float db, std::int64_t frames);
  // Commands were sent to a started sound: the output takes them now.
  void commands_sent();
  // Sounds are coming: the device's output (made at the first sound
  // otherwise) is made now, on a thread of its own, so that the first sound
  // does not wait for it; so is the decode threads' launcher.
  void prepare_output();

  // Mixes the next frames into `out` (interleaved stereo). The output thread
  // calls it; with Manual output, the owner does (one thread at a time).
  void render(std::span<float> out) override;
  // The output thread's side of mixing ahead (see AudioMix).
  void advance(std::span<float> out) override;
  Changes take_changes() override;
  std::optional<Behind> mix_ahead(std::span<float> out) override;
  bool defer_changes(std::size_t frames) override { return mixer_.defer_changes(frames); }
  void output_fine_until(std::chrono::steady_clock::time_point until) override {
    pool_.output_fine_until(until);
  }

  AudioEngineStats stats() const;
  // Whether sound reaches an output device.
  bool has_device() const;
  // For tests: each sound started from now on waits this long on its decode
  // thread before it is opened (a machine too busy to schedule that thread).
  void hold_decode_threads(std::chrono::milliseconds delay) { decode_delay_.store(delay); }
  // The ceiling of the decode pool's threads.
  static std::size_t max_decode_threads() {
    return DecodePool::max_shared_threads() + DecodePool::kMaxBlockingThreads;
  }

 private:
  // Frees the voices the rendering thread handed over; never called by it.
  void free_ended() const;
  // The rendering thread's side of the engine lock: the started voices, the
  // master level and the voices that ended. Nothing when another thread
  // holds the lock.
  Changes take_pending();
  // The counts the rendering thread shows the others.
  void publish();

  mutable std::mutex mutex_;  // the engine lock: guards the three below
  std::vector<std::unique_ptr<Voice>> pending_;
  std::optional<std::pair<float, std::int64_t>> pending_master_;
  // Voices that ended, freed by the next start (or stats): freeing a voice
  // can wait for locks of the memory allocator and of the address space,
  // which the output thread must not.
  mutable std::vector<std::unique_ptr<Voice>> ended_;
  Mixer mixer_;                                 // the rendering thread's
  std::vector<std::unique_ptr<Voice>> ending_;  // the rendering thread's, not yet in ended_
  std::atomic<std::uint64_t> frames_rendered_{0};
  std::atomic<std::size_t> voices_{0};
  std::atomic<std::size_t> sounding_{0};
  // Sounds started and neither stopped nor ended (their controls count).
  std::shared_ptr<std::atomic<std::size_t>> playing_;
  std::atomic<std::uint64_t> mixer_gaps_{0};
  std::atomic<std::chrono::milliseconds> decode_delay_{};
  std::shared_ptr<DecodeStats> decode_stats_;
  std::unique_ptr<AudioOutput> output_;
  // Lets decode threads wake the output when a sound's first frames are
  // there; emptied before the output goes.
  std::shared_ptr<OutputWaker> waker_;
  // Last: it goes first, once every feed is cancelled.
  DecodePool pool_;
};

// Audio frames for a duration, rounded to the nearest frame.
std::int64_t frames_of(std::chrono::nanoseconds duration);

}  // namespace velk
