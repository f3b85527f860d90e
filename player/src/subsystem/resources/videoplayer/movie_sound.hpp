// The movie's sound as the movie player drives it: a whole clip (an in-memory
// WAV file) or a live PCM stream loaded under MOVIE_AUDIO_ID, started with the
// first picture and stopped and unloaded when the movie closes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velk_audio/audio_backend.hpp"

namespace velk {

inline constexpr std::uint32_t kMovieAudioId = 8192;

using WavClip = std::shared_ptr<const std::vector<std::uint8_t>>;

// Loads the clip under kMovieAudioId and plays it at full volume, centred,
// without loop or fade. False (logged "Movie audio could not be played: {}")
// when that fails.
bool play_movie_audio(AudioBackend& audio, const WavClip& clip);

// Stops the movie sound at once and unloads it.
void stop_movie_audio(AudioBackend& audio);

// The sound half of a movie backend: the backend's audio handle, the clip
// waiting for the first picture, and whether the sound started.
struct MovieSoundState {
  std::shared_ptr<AudioBackend> audio;  // none for a layer effect
  WavClip pending_clip;
  bool started = false;
  bool attempted = false;

  // At the first picture: starts the pending clip once.
  void start_once();
  // At close: stops and unloads the sound when it started.
  void close();
};

}  // namespace velk
