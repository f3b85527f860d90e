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
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velk_audio/audio_engine_backend.hpp"
#include "velk_audio/audio_output.hpp"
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

struct DecodeThreads;

class AudioEngine final : public AudioMix {
 public:
  explicit AudioEngine(AudioOutputKind output);
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Starts a sound: its decode thread begins at once and the mixer hears it
  // from the next block. With `decode_here`, its first frames are decoded on
  // the calling thread first, so that it does not wait for its decode thread
  // to be scheduled (not for live streams, whose reads may wait). Fails when
  // the mixer is full.
  Result<std::shared_ptr<VoiceControl>> start(std::unique_ptr<SoundDecoder> decoder, VoiceStart start,
                                              bool loop, bool decode_here = false);
  void set_master(float db, std::int64_t frames);
  // Commands were sent to a started sound: the output takes them now.
  void commands_sent();
  // Sounds are coming: the device's output (made at the first sound
  // otherwise) is made now, on a thread of its own, so that the first sound
  // does not wait for it.
  void prepare_output();

  // Mixes the next frames into `out` (interleaved stereo). The output thread
  // calls it; with Manual output, the owner does (one thread at a time).
  void render(std::span<float> out) override;
  // The output thread's side of mixing ahead (see AudioMix).
  void advance(std::span<float> out) override;
  Changes take_changes() override;
  std::optional<std::size_t> mix_ahead(std::span<float> out, Ahead from) override;

  AudioEngineStats stats() const;
  // Whether sound reaches an output device.
  bool has_device() const;
  // For tests: each decode thread started from now on waits this long
  // before it decodes (a machine too busy to schedule it).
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
  std::atomic<std::uint64_t> mixer_gaps_{0};
  std::atomic<std::chrono::milliseconds> decode_delay_{};
  std::shared_ptr<DecodeThreads> threads_;
  std::unique_ptr<AudioOutput> output_;
};

// Audio frames for a duration, rounded to the nearest frame.
std::int64_t frames_of(std::chrono::nanoseconds duration);

}  // namespace velk
