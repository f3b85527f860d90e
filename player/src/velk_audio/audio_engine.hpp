// AudioEngine: the mixer, one decode thread per playing sound, and the output
// (an OpenAL Soft streaming source, a silent real-time clock, or nothing when
// the owner pulls frames itself).
//
// Locks: the mixer belongs to the thread that renders (the output thread).
// Sounds started and master level changes wait under the engine lock until
// the rendering thread takes them, which it does only when the lock is free at
// once: the output thread never waits for a thread that a busy machine has
// preempted while holding a lock. Decoding never happens under it: each
// sound's decode thread fills the sound's VoiceFeed.
//
// A start costs its caller (the VM thread, inside a script step) no decoding,
// no file reading and no thread: the sound's decoder is opened and its first
// frames decoded on a decode thread of the pool, and the mixer begins the
// sound at its position once kStartFrames are there (or the whole sound).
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
  std::size_t decode_threads = 0;
  std::size_t output_queue_frames = 0;  // held for the device when full (0 without one)
  // Gaps of silence in the output: the device ran out of mixed sound, or a
  // sound's decoder fell behind the mixer.
  std::uint64_t output_underruns = 0;
  std::uint64_t decoder_gaps = 0;  // of those, the ones a decoder made
};

struct DecodeStats;
struct OutputWaker;

// Opens a sound's decoder; run on its decode thread.
using SoundOpener = std::move_only_function<Result<std::unique_ptr<SoundDecoder>>()>;

class AudioEngine final : public AudioMix {
 public:
  explicit AudioEngine(AudioOutputKind output);
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Starts a sound: a decode thread opens it with `open` and decodes its
  // first frames, and the mixer begins it at its position once they are
  // there. Nothing is read or decoded on the calling thread. A sound that
  // cannot be opened is logged with `what` before its error, and ends
  // unheard, leaving the sound it was to replace playing. Fails when
  // Mixer::kMaxVoices sounds play (sounds stopped and fading out do not
  // count) or the mixer is full.
  Result<std::shared_ptr<VoiceControl>> start(SoundOpener open, VoiceStart start, bool loop,
                                              std::string what);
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
  std::optional<Behind> mix_ahead(std::span<float> out, Ahead from) override;

  AudioEngineStats stats() const;
  // Whether sound reaches an output device.
  bool has_device() const;
  // For tests: each sound started from now on waits this long on its decode
  // thread before it is opened (a machine too busy to schedule that thread).
  void hold_decode_threads(std::chrono::milliseconds delay) { decode_delay_.store(delay); }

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
