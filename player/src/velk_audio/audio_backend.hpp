// AudioBackend: the interface of the audio engine that the BGM and sound-effect
// players and the movie audio use. Sound ids: 0..3 BGM, 4096..4351 sound
// effects, 8192 movie audio.
//
// FIXME-AUDIO: only the operation the scene update needs exists so far; load,
// unload, play, volume and pan, stop, master volume and sound data arrive with
// the audio subsystem, as does the engine-backed implementation.
#pragma once

#include <cstdint>
#include <memory>

namespace velk {

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual bool is_playing(std::uint32_t sound_id) const = 0;
};

// A backend that plays nothing (tests, machines without an output device).
class NullAudioBackend final : public AudioBackend {
 public:
  bool is_playing(std::uint32_t) const override { return false; }
};

struct AudioEngineBackend {
  // The shared backend over the audio engine. FIXME-AUDIO: a silent backend
  // until the engine is wired in.
  static std::shared_ptr<AudioBackend> create() { return std::make_shared<NullAudioBackend>(); }
};

}  // namespace velk
