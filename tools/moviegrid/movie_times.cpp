// movie_times FILE...: for each MPEG file, decodes its pictures as the movie's
// decode thread does (pictures in planes, no sound, 64 KiB reads), passes
// their stamps through the same repair and stream survey, and prints one line:
//
//   FILE pictures=N span_ms=S jumps=J steps=K survey_max_bytes=B
//        survey_total_bytes=T survey_max_ms=M
//
// span_ms is the time from the first picture's time to the last one's: how
// long the movie plays. steps counts the long forward steps the survey was
// asked about; survey_max_ms is the longest one took (the decode thread, and
// so the next picture, waits for it).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "mpeg_decoder.hpp"
#include "subsystem/resources/videoplayer/mpeg_decode_thread.hpp"
#include "subsystem/resources/videoplayer/mpeg_hold_witness.hpp"
#include "subsystem/resources/videoplayer/pts_repair.hpp"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

int times_of(const std::filesystem::path& path) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    fmt::print(stderr, "{}: cannot open\n", path.string());
    return 1;
  }
  qo_mpeg2::MpegDecoder decoder;
  decoder.set_picture_form(qo_mpeg2::MpegDecoder::PictureForm::Planes);
  decoder.set_audio_decoding(false);
  velk::MpegFileStamps stamps(path);
  velk::SurveyAnchor anchor;
  std::uint64_t chunk_at = 0, steps = 0, max_bytes = 0;
  double max_ms = 0;
  velk::PtsRepair times(velk::PtsClock::MpegMillis, [&](std::int64_t from, std::int64_t to) {
    const Clock::time_point start = Clock::now();
    const bool still = stamps.confirms(from, to, anchor.at());
    max_ms = std::max(max_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    max_bytes = std::max(max_bytes, stamps.last_bytes());
    ++steps;
    return still;
  });
  std::uint64_t pictures = 0;
  std::int64_t first = 0, last = 0;
  qo_mpeg2::OutputCallback on_output = [&](qo_mpeg2::MpegOutput&& output) {
    if (!output.is_video()) return;
    anchor.picture(chunk_at);
    const std::int64_t t = times.next(std::get<qo_mpeg2::MpegOutput::Video>(output.value).pts_ms);
    if (pictures++ == 0) first = t;
    last = t;
  };
  std::vector<std::uint8_t> buffer(velk::kMpegReadChunk);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n == 0) break;
    auto pushed = velk::push_through(decoder, std::span(buffer.data(), n), on_output,
                                     velk::is_mpeg_audio_error, [](const qo_mpeg2::MpegError&) {});
    if (!pushed) break;
    chunk_at += n;
  }
  (void)decoder.flush(on_output);
  fmt::print(
      "{} pictures={} span_ms={} jumps={} steps={} survey_max_bytes={} survey_total_bytes={} "
      "survey_max_ms={:.1f}\n",
      path.string(), pictures, last - first, times.jumps(), steps, max_bytes, stamps.total_bytes(), max_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failed = 0;
  for (int i = 1; i < argc; ++i) failed |= times_of(argv[i]);
  return failed;
}
