// The movie's sound as the movie player drives it: a whole clip (an in-memory
// WAV file) or a live PCM stream loaded under kMovieAudioId, started with the
// first picture and stopped and unloaded when the movie closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "velk_audio/audio_backend.hpp"
#include "velk_audio/pcm_stream.hpp"
#include "velk_audio/shared_audio_source.hpp"

namespace velk {

using WavClip = std::shared_ptr<const std::vector<std::uint8_t>>;

// Loads the clip under kMovieAudioId and plays it at full volume, centred,
// without loop or fade. False (logged "Movie audio could not be played: {}")
// when that fails.
bool play_movie_audio(AudioBackend& audio, const WavClip& clip);

// Stops the movie sound at once and unloads it.
void stop_movie_audio(AudioBackend& audio);

// Loads a live soundtrack under kMovieAudioId; answers the reader the movie
// keeps to shut it. On failure the stream is shut. `reads`: how long a read
// may wait for the stream's writer (see SharedAudioSource).
Result<PcmStreamReader> load_movie_stream(AudioBackend& audio, PcmStreamReader reader,
                                          SharedAudioSource::Reads reads);

// The sound half of a movie backend: the backend's audio handle, the clip
// waiting for the first picture or the live stream already loaded, and
// whether the sound started.
struct MovieSoundState {
  std::shared_ptr<AudioBackend> audio;  // none for a layer effect
  WavClip pending_clip;
  // A live soundtrack, loaded when the movie opened: a streamed WMA one, or an
  // MPEG one decoded whole on the open's thread.
  std::optional<PcmStreamReader> pcm_stream;
  // The rest of an MPEG soundtrack's decode, once the movie has started.
  std::function<void()> rest_of_decode;
  bool started = false;
  bool attempted = false;

  // At the first picture: starts the stream or the pending clip, once.
  void start_once();
  // Runs the rest of the soundtrack's decode, once (the open's last work).
  void finish_decoding();
  // At close: shuts the stream, stops and unloads the sound.
  void close();
};

}  // namespace velk
