// MPEG-1/2 files decoded whole, from disk, against FFmpeg (one thread), in one process:
// the demultiplexer's share included, which the decoder race (mpeg2_vs_lavc_bench) leaves
// out. Same files as the race. A decode is:
//   ours:   a fresh MpegDecoder fed the file in 64 KiB reads, as the movie thread reads
//           it (pictures as decoded planes, sound as interleaved float), then flushed;
//   anchor: libavformat opens and splits the file, libavcodec decodes its video and
//           audio streams, libswresample turns the sound into interleaved float
//           (ffmpeg_whole.hpp).
// Output counts are pictures plus sample frames. Times are the median of the rounds.
// Usage: mpeg2_whole_vs_ffmpeg_bench [--rounds N] [--min-ms M] [--filter TEXT]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "decode_race.hpp"
#include "ffmpeg_whole.hpp"
#include "mpeg_decoder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 64 * 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::uint64_t decode_ours(const fs::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return 0;
  qo_mpeg2::MpegDecoder decoder;
  decoder.set_picture_form(qo_mpeg2::MpegDecoder::PictureForm::Planes);
  std::uint64_t count = 0;
  const qo_mpeg2::OutputCallback out = [&count](qo_mpeg2::MpegOutput&& o) {
    if (o.is_video()) {
      ++count;
    } else if (o.audio().channels != 0) {
      count += o.audio().samples.size() / o.audio().channels;
    }
  };
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n == 0) break;
    // A failed call consumes the failing packet; what follows is pushed again.
    for (auto r = decoder.push(std::span(buffer.data(), n), out); !r;) r = decoder.push({}, out);
  }
  (void)decoder.flush(out);
  return count;
}

// A stream made by the ffmpeg CLI into the build tree by the race (mpeg2_vs_lavc_bench).
std::vector<fs::path> race_streams() {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "mpeg_streams";
  for (const char* name : {"race_mpeg2_720x480.vob", "race_mpeg1_352x288.mpg"})
    if (fs::exists(dir / name)) files.push_back(dir / name);
  if (files.empty()) std::printf("no race streams in %s (run mpeg2_vs_lavc_bench once)\n", dir.c_str());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  std::vector<fs::path> files = decode_race::media_files(fs::path(VELK_SHARED_DIR) / "media" / "mpeg");
  for (const fs::path& made : race_streams()) files.push_back(made);

  decode_race::DecodeRace race(argc, argv);
  race.header();
  for (const fs::path& f : files) {
    race.run({f.filename().string(), "whole file", [&] { return decode_ours(f); },
              [&] { return ffmpeg_whole::decode_file(f.c_str(), {.video = true, .audio = true}); }});
  }
  return race.report();
}
