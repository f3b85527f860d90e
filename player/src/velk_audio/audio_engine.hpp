// AudioEngine: the mixer, one decode thread per playing sound, and the output
// (an OpenAL Soft streaming source, a silent real-time clock, or nothing when
// the owner pulls frames itself).
//
// Locks: the engine lock guards the mixer; the output thread takes it for one
// block at a time. Decoding never happens under it: each sound's decode thread
// fills the sound's VoiceFeed, which has its own small lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "velk_audio/audio_engine_backend.hpp"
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
  // from the next block. Fails when the mixer is full.
  Result<std::shared_ptr<VoiceControl>> start(std::unique_ptr<SoundDecoder> decoder, VoiceStart start,
                                              bool loop);
  void set_master(float db, std::int64_t frames);

  // Mixes the next frames into `out` (interleaved stereo). The output thread
  // calls it; with Manual output, the owner does.
  void render(std::span<float> out);

  AudioEngineStats stats() const;
  // Whether sound reaches an output device.
  bool has_device() const;

 private:
  void free_finished();

  mutable std::mutex mutex_;  // the engine lock
  Mixer mixer_;
  std::shared_ptr<DecodeThreads> threads_;
  std::unique_ptr<AudioOutput> output_;
};

// Audio frames for a duration, rounded to the nearest frame.
std::int64_t frames_of(std::chrono::nanoseconds duration);

}  // namespace velk
