#include "subsystem/resources/videoplayer/movie_sound.hpp"

#include "utils/logger.hpp"

namespace velk {

namespace {
constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";
}

bool play_movie_audio(AudioBackend& audio, const WavClip& clip) {
  // FIXME-AUDIO: load the clip as a Bytes source under kMovieAudioId and play
  // it once the audio backend can load and play sounds.
  (void)audio;
  (void)clip;
  VELK_WARN(kTarget, "Movie audio could not be played: {}", "the audio backend cannot play sounds yet");
  return false;
}

void stop_movie_audio(AudioBackend& audio) {
  // FIXME-AUDIO: stop (no fade) and unload kMovieAudioId.
  (void)audio;
}

void MovieSoundState::start_once() {
  if (attempted) return;
  attempted = true;
  if (!audio || !pending_clip) return;
  WavClip clip = std::move(pending_clip);
  started = play_movie_audio(*audio, clip);
}

void MovieSoundState::close() {
  if (audio && started) stop_movie_audio(*audio);
  started = false;
}

}  // namespace velk
