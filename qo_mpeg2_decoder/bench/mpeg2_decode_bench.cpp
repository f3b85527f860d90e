// Decode speed of qo_mpeg2_decoder on a 720x480 MPEG-2 program stream (315 frames,
// interlaced coding tools, B pictures), generated with the ffmpeg CLI into the build tree,
// side by side with `ffmpeg -threads 1 -i FILE -f null -` (decode only, one thread).
//
// Prints both frame rates and their ratio, then runs the Google Benchmark cases:
//   BM_DecodeYuv   demultiplexer + video decoder (what ffmpeg's null output measures)
//   BM_DecodeRgba  the MpegDecoder front end, including the RGBA conversion
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mpeg_decoder.hpp"

namespace {

namespace fs = std::filesystem;

// Returns the path of the benchmark stream, making it on the first run and reusing it later, or an
// empty path if the command fails. Because an existing file is taken as it is, a change to the
// ffmpeg options shows only after the old file is deleted.
fs::path bench_file() {
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "mpeg_streams";
  fs::create_directories(dir);
  const fs::path file = dir / "bench_720x480.vob";
  if (!fs::exists(file)) {
    // 10.5 s at 30000/1001 frames per second is 314.7, which gives the 315 frames. The output goes
    // to a .tmp name and is renamed only on success, so an interrupted run leaves no partial file
    // for the exists check to accept. That name hides the container type, hence the explicit -f
    // vob.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x480:rate=30000/1001:duration=10.5 "
        "-c:v mpeg2video -b:v 6M -maxrate 8M -bufsize 1835k -g 15 -bf 2 -flags +ildct+ilme -f vob '" +
        file.string() + ".tmp' && mv '" + file.string() + ".tmp' '" + file.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return file;
}

// A path that can't be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t decode_yuv(const std::vector<std::uint8_t>& data) {
  qo_mpeg2::MpegDemuxer demux;
  qo_mpeg2::MpegVideoDecoder video;
  std::vector<qo_mpeg2::MpegPacket> packets;
  std::vector<qo_mpeg2::SharedFrame> frames;
  std::size_t count = 0;
  constexpr std::size_t kChunk = 65536;
  for (std::size_t pos = 0; pos < data.size(); pos += kChunk) {
    packets.clear();
    // The last chunk is cut to what is left, as subspan must not run past the end: 150000 bytes go
    // in as 65536, 65536 and 18928.
    demux.push(std::span(data).subspan(pos, std::min(kChunk, data.size() - pos)), std::nullopt, packets);
    for (auto& p : packets) {
      // Other packet kinds are skipped, so only video decoding adds to the demultiplexing time.
      if (p.kind != qo_mpeg2::kPacketVideo) continue;
      (void)video.decode(p.payload, p.pts, frames);
      count += frames.size();
      frames.clear();
    }
  }
  demux.finish(packets);
  (void)video.flush(frames);
  // The loop empties frames after counting them, so this adds just the pictures the decoder held
  // back until flush.
  return count + frames.size();
}

std::size_t decode_rgba(const std::vector<std::uint8_t>& data) {
  qo_mpeg2::MpegDecoder decoder;
  std::size_t count = 0;
  // Called during push and flush alike; outputs that aren't video add nothing to the count.
  auto on = [&](qo_mpeg2::MpegOutput&& o) { count += o.is_video() ? 1 : 0; };
  constexpr std::size_t kChunk = 65536;
  for (std::size_t pos = 0; pos < data.size(); pos += kChunk)
    (void)decoder.push(std::span(data).subspan(pos, std::min(kChunk, data.size() - pos)), on);
  (void)decoder.flush(on);
  return count;
}

// ffmpeg's own measure of its decoding loop (-benchmark rtime), in seconds.
double ffmpeg_seconds(const fs::path& file) {
  // ffmpeg writes its report to stderr, so 2>&1 is needed for the pipe to see it.
  const std::string cmd = "ffmpeg -nostdin -benchmark -threads 1 -i '" + file.string() + "' -f null - 2>&1";
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    while (std::fgets(line, sizeof(line), p)) {
      const char* r = std::strstr(line, "rtime=");
      // Skips the six characters of "rtime="; atof then stops at the unit, so "rtime=0.512s" reads
      // as 0.512. The lowest of the five runs is kept.
      if (r) best = std::min(best, std::atof(r + 6));
    }
    pclose(p);
  }
  // 1e9 still in place means no run printed a time; 0 tells print_comparison to leave out the
  // ffmpeg lines.
  return best == 1e9 ? 0 : best;
}

void BM_DecodeYuv(benchmark::State& state) {
  const auto data = read_file(bench_file());
  std::size_t frames = 0;
  for (auto _ : state) frames += decode_yuv(data);
  // frames adds up over all iterations, and kIsRate divides that total by the measured time. The
  // file is read before the loop, so it isn't timed.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeYuv)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecodeRgba(benchmark::State& state) {
  const auto data = read_file(bench_file());
  std::size_t frames = 0;
  for (auto _ : state) frames += decode_rgba(data);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRgba)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_comparison() {
  const fs::path file = bench_file();
  if (file.empty()) {
    std::printf("ffmpeg could not make the benchmark stream\n");
    return;
  }
  const auto data = read_file(file);
  double ours = 1e9;
  std::size_t frames = 0;
  // Takes the best of five, as ffmpeg_seconds does, so both sides are compared on their least
  // disturbed run.
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    frames = decode_yuv(data);
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double theirs = ffmpeg_seconds(file);
  std::printf("stream: %s (%zu frames, 720x480)\n", file.c_str(), frames);
  std::printf("qo_mpeg2_decoder: %.3f s, %.1f fps\n", ours, static_cast<double>(frames) / ours);
  if (theirs > 0) {
    std::printf("ffmpeg -threads 1: %.3f s, %.1f fps\n", theirs, static_cast<double>(frames) / theirs);
    // Above 1 means this decoder is slower: 0.5 s against 0.4 s prints 1.25.
    std::printf("time ratio (ours / ffmpeg): %.2f\n", ours / theirs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the arguments are parsed, so benchmark flags such as a filter don't affect it.
  print_comparison();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
