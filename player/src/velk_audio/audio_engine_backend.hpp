// AudioEngineBackend: the AudioBackend over velk's mixer, with OpenAL Soft for
// the output device and FFmpeg for probing and decoding sound files.
#pragma once

#include <memory>

#include "velk_audio/audio_backend.hpp"

namespace velk {

class AudioEngine;

enum class AudioOutputKind {
  Device,  // the default output device; without one, a silent clock (one warning)
  Silent,  // no device: the mixer runs against a real-time clock, nothing is heard
  Manual,  // no thread: the owner pulls mixed frames (tests, benchmarks)
};

struct AudioEngineOptions {
  AudioOutputKind output = AudioOutputKind::Device;
};

struct AudioEngineBackend {
  // The shared backend. Creating the engine cannot fail for lack of a
  // device: that falls back to the silent output.
  static std::shared_ptr<AudioBackend> create(AudioEngineOptions options = {});
  // The engine behind a backend made by create (tests drive Manual output
  // through it); null for other backends.
  static AudioEngine* engine_of(AudioBackend& backend);
};

}  // namespace velk
