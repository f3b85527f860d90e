/*
 * Decodes a movie's WMA soundtrack on a detached thread of its own and hands the samples over as
 * 16-bit PCM. The opening call makes a PcmStream, gives the reader to the audio backend and the
 * writer to the thread, and returns a handle for the same stream. Nothing joins the thread, so the
 * shared control's stop flag is how it is told to quit.
 */
#include "subsystem/resources/videoplayer/wma_pcm_stream.hpp"

#include <pthread.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "subsystem/resources/vfs.hpp"
#include "subsystem/resources/videoplayer/file_byte_source.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "velk_audio/shared_audio_source.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";

}  // namespace

void wma_pcm_stream_thread(MovieWmaTrack decoder, PcmStreamWriter writer, SharedDecodeControl control) {
  pthread_setname_np(pthread_self(), "wma-pcm-stream");
  std::vector<std::int16_t> samples;
  while (!control->stopped()) {
    auto block = decoder.decode_next();
    if (!block) {
      VELK_WARN_REPEATED(kTarget, "wma pcm stream decode stopped early: {}({:?})",
                         block.error().diagnostic_name(), block.error().text());
      // Goes on to end(), so what was decoded before the error still makes a finished stream.
      break;
    }
    if (!*block) break;
    samples.clear();
    append_pcm16(samples, (*block)->samples);
    // A refused push means the stream is closed, so there is nothing left to end.
    if (!writer.push_samples(samples)) return;
  }
  writer.end();
}

Result<PcmStreamReader> start_wma_stream(AudioBackend& audio, const std::filesystem::path& file,
                                         const SharedDecodeControl& control) {
  auto source = FileByteSource::open(file);
  if (!source)
    return std::unexpected(
        std::move(source).error().context(fmt::format("wma stream open: {}", file.string())));
  auto decoder = MovieWmaTrack::open(std::move(*source));
  if (!decoder)
    return std::unexpected(Error(decoder.error().message(), ErrorKind::InvalidData)
                               .context(fmt::format("wma decoder open: {}", file.string())));
  if (decoder->sample_rate() == 0 || decoder->channels() == 0) return fail("wma stream declares no audio");
  auto [reader, writer] = PcmStream::create(decoder->sample_rate(), decoder->channels());
  // Loaded before the thread exists: if loading fails, no thread has to be called back.
  PcmStreamReader kept =
      VELK_TRY(load_movie_stream(audio, std::move(reader), SharedAudioSource::Reads::MayWait));
  try {
    std::thread(wma_pcm_stream_thread, std::move(*decoder), std::move(writer), control).detach();
  } catch (const std::system_error& e) {
    // The stream is already loaded but no thread will fill it, so it is finished here.
    kept.finish();
    return std::unexpected(Error(e.what()).context("wma pcm stream thread spawn"));
  }
  return kept;
}

}  // namespace velk
