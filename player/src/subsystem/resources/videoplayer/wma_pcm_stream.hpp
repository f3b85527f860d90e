// A WMV movie's WMA soundtrack streamed live: the thread "wma-pcm-stream"
// decodes it object by object into a PcmStream that the audio engine plays
// while it fills.
#pragma once

#include <filesystem>

#include "subsystem/resources/videoplayer/movie_audio.hpp"
#include "subsystem/resources/videoplayer/movie_frame.hpp"
#include "velk_audio/audio_backend.hpp"
#include "velk_audio/pcm_stream.hpp"

namespace velk {

// The body of the thread: decodes until the soundtrack ends, a decode error,
// the stop flag or a closed stream.
void wma_pcm_stream_thread(MovieWmaTrack decoder, PcmStreamWriter writer, SharedDecodeControl control);

// Opens the file's WMA soundtrack, loads a live stream of it under
// kMovieAudioId and starts the thread that fills it; the stream's reading
// handle for the movie backend.
Result<PcmStreamReader> start_wma_stream(AudioBackend& audio, const std::filesystem::path& file,
                                         const SharedDecodeControl& control);

}  // namespace velk
