/*
 * Drives a movie's sound through the audio backend, with load, play, stop and unload all meeting
 * on the one id kMovieAudioId. A clip is loaded and played together at the first picture, while a
 * live stream is loaded beforehand and only played then. MovieSoundState picks between the two by
 * testing pcm_stream before pending_clip.
 */
#include "subsystem/resources/videoplayer/movie_sound.hpp"

#include <utility>

#include "subsystem/resources/vfs.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "velk_audio/shared_audio_source.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";

constexpr PlayParams kMoviePlay{1.0f, 0.0f, false};

}  // namespace

bool play_movie_audio(AudioBackend& audio, const WavClip& clip) {
  Vfs none;
  auto played = [&]() -> Result<void> {
    if (auto loaded = audio.load(kMovieAudioId, SoundSource::bytes(clip), none); !loaded) return loaded;
    return audio.play(kMovieAudioId, kMoviePlay, AudioDuration{0}, none);
  }();
  if (played) return true;
  VELK_WARN_REPEATED(kTarget, "Movie audio could not be played: {}", played.error());
  return false;
}

Result<PcmStreamReader> load_movie_stream(AudioBackend& audio, PcmStreamReader reader,
                                          SharedAudioSource::Reads reads) {
  // Copied before the move below: the backend's source takes the other reader, and this one is
  // left to shut the stream, here on failure or later in close.
  PcmStreamReader kept(reader);
  Vfs none;
  auto loaded = audio.load_sound_data(
      kMovieAudioId, SharedAudioSource::make(std::make_unique<PcmStreamReader>(std::move(reader)), reads),
      none);
  if (!loaded) {
    kept.finish();
    return std::unexpected(std::move(loaded).error());
  }
  return kept;
}

void stop_movie_audio(AudioBackend& audio) {
  audio.stop(kMovieAudioId, AudioDuration{0});
  audio.unload(kMovieAudioId);
}

void MovieSoundState::start_once() {
  if (attempted) return;
  // Set before the outcome is known, so a sound that fails to start is not tried again.
  attempted = true;
  if (!audio) return;
  if (pcm_stream) {
    Vfs none;
    auto played = audio->play(kMovieAudioId, kMoviePlay, AudioDuration{0}, none);
    if (!played) VELK_WARN_REPEATED(kTarget, "Movie audio could not be played: {}", played.error());
    started = played.has_value();
    return;
  }
  if (!pending_clip) return;
  WavClip clip = std::move(pending_clip);
  started = play_movie_audio(*audio, clip);
}

void MovieSoundState::finish_decoding() {
  if (!rest_of_decode) return;
  // Emptied before the call, so a second call finds nothing to run.
  std::function<void()> rest = std::exchange(rest_of_decode, nullptr);
  rest();
}

void MovieSoundState::close() {
  rest_of_decode = nullptr;  // an MPEG soundtrack's decoder and its stream's writer go
  if (pcm_stream) {
    // The engine's reads end and the "wma-pcm-stream" thread's next push fails.
    pcm_stream->finish();
    // The stream was loaded before playing, so it is unloaded even if it never started.
    if (audio) stop_movie_audio(*audio);
  } else if (audio && started) {
    stop_movie_audio(*audio);
  }
  started = false;
}

}  // namespace velk
