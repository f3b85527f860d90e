// AudioBackend: the one interface through which velk makes sound. The BGM and
// sound-effect players, the Sound and Audio syscalls and the movie player
// address it by sound id:
//   0..3          BGM slots (id = slot)
//   4096..4351    sound-effect slots (id = slot + 4096)
//   8192          the movie soundtrack (kMovieAudioId)
// One instance is shared (std::shared_ptr) by the World, the two players and
// each movie; it lives until the last holder lets go.
//
// Volumes are linear gains (1.0 unchanged); the backend alone turns them into
// decibels. Pans are -1 (left) to +1 (right). Every transition is linear and
// starts at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "utils/error.hpp"
#include "velk_audio/sound_source.hpp"

namespace velk {

class Vfs;

inline constexpr std::uint32_t kMusicIds = 4;  // ids below it are the BGM slots
inline constexpr std::uint32_t kMovieAudioId = 8192;

// A fade or transition time (seconds and nanoseconds).
using AudioDuration = std::chrono::nanoseconds;

inline AudioDuration audio_millis(std::uint64_t ms) { return std::chrono::milliseconds(ms); }

struct PlayParams {
  float volume = 1.0f;  // linear gain: 0 silent, 1 unchanged, above 1 louder
  float pan = 0.0f;     // -1 full left, 0 centre, +1 full right
  bool loop = false;    // play the whole sound again and again (ignored by set_volume_pan)
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Checks that a sound can be built from the source, then keeps it under
  // the id (a sound already playing there keeps playing): probe, then keep.
  virtual Result<void> load(std::uint32_t id, SoundSource source, const Vfs& vfs) = 0;
  // Checks that a sound can be built from the source, keeping nothing.
  virtual Result<void> probe(const SoundSource& source, const Vfs& vfs) = 0;
  // Keeps the source under the id without trying it (one a probe found
  // good); a sound already playing there keeps playing.
  virtual void keep(std::uint32_t id, SoundSource source) = 0;
  // Stops the id's sound with a 10 ms fade and forgets its source.
  virtual void unload(std::uint32_t id) = 0;
  // Starts a new sound from the id's source; an earlier sound of the id fades
  // out over the same time as the new one fades in.
  virtual Result<void> play(std::uint32_t id, PlayParams params, AudioDuration fade_in, const Vfs& vfs) = 0;
  // Moves the playing sound's volume and pan over the transition.
  virtual void set_volume_pan(std::uint32_t id, PlayParams params, AudioDuration transition) = 0;
  // Stops the id's sound with a fade, keeping its source.
  virtual void stop(std::uint32_t id, AudioDuration fade_out) = 0;
  // Whether the id's current sound is playing (a sound fading out after a
  // stop no longer counts for its id).
  virtual bool is_playing(std::uint32_t id) const = 0;
  // The level of the whole output, reached within 10 ms.
  virtual void set_master_volume(float volume) = 0;
  // Whether a live Stream source can be played.
  virtual bool supports_stream() const = 0;
  // Keeps a live stream under the id without trying it first (it can be read
  // only once); reading starts at play.
  virtual Result<void> load_sound_data(std::uint32_t id, std::shared_ptr<SharedAudioSource> source,
                                       const Vfs& vfs) = 0;
};

// Linear gain to decibels: 0 or less gives -60 dB, else 20 * log10(v).
float volume_to_db(float volume);

// A backend that plays nothing and remembers nothing (tests and tools that
// build a World without sound).
class NullAudioBackend final : public AudioBackend {
 public:
  Result<void> load(std::uint32_t, SoundSource, const Vfs&) override { return {}; }
  Result<void> probe(const SoundSource&, const Vfs&) override { return {}; }
  void keep(std::uint32_t, SoundSource) override {}
  void unload(std::uint32_t) override {}
  Result<void> play(std::uint32_t, PlayParams, AudioDuration, const Vfs&) override { return {}; }
  void set_volume_pan(std::uint32_t, PlayParams, AudioDuration) override {}
  void stop(std::uint32_t, AudioDuration) override {}
  bool is_playing(std::uint32_t) const override { return false; }
  void set_master_volume(float) override {}
  bool supports_stream() const override { return true; }
  Result<void> load_sound_data(std::uint32_t, std::shared_ptr<SharedAudioSource>, const Vfs&) override {
    return {};
  }
};

}  // namespace velk
