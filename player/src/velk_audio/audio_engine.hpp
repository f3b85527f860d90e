// AudioEngine: the mixer, one decode thread per playing sound, and the output
// (an OpenAL Soft streaming source, a silent real-time clock, or nothing when
// the owner pulls frames itself).
//
// Locks: the mixer belongs to the thread that renders (the output thread).
// Sounds started and master level changes wait under the engine lock until
// the next render takes them, which it does only when the lock is free at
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
  std::uint64_t output_underruns = 0;   // gaps of silence the device played
};

struct DecodeThreads;

class AudioEngine {
 public:
  explicit AudioEngine(AudioOutputKind output);
  ~AudioEngine();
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
  // Sounds are coming: the device's output (made at the first sound
  // otherwise) is made now, on a thread of its own, so that the first sound
  // does not wait for it.
  void prepare_output();

  // Mixes the next frames into `out` (interleaved stereo). The output thread
  // calls it; with Manual output, the owner does (one thread at a time).
  void render(std::span<float> out);
  // With an output that starts sounds in frames it has queued already (see
  // AudioOutput::StartAhead): the output thread's call that takes the sounds
  // started since.
  StartedAhead start_ahead(std::span<float> ahead);

  AudioEngineStats stats() const;
  // Whether sound reaches an output device.
  bool has_device() const;

 private:
  // Frees the voices the rendering thread handed over; never called by it.
  void free_ended() const;
  // The rendering thread's side of the engine lock: the master level, the
  // voices that ended, and (with `voices`) the started ones into `ahead`.
  // Nothing when another thread holds the lock.
  StartedAhead take_pending(bool voices, std::span<float> ahead);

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
  // The output calls start_ahead, not render, for started voices.
  std::atomic<bool> starts_ahead_{false};
  std::shared_ptr<DecodeThreads> threads_;
  std::unique_ptr<AudioOutput> output_;
};

// Audio frames for a duration, rounded to the nearest frame.
std::int64_t frames_of(std::chrono::nanoseconds duration);

}  // namespace velk
