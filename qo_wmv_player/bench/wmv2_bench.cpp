// WMV2 decoding speed, side by side with ffmpeg's single-threaded decoder.
//
// Inputs: the Microsoft-encoded 720x480 sample (shared media) and a 720x480,
// 600-picture ffmpeg WMV2 stream generated into the build tree. The media
// objects are demultiplexed once; each iteration decodes the whole stream
// from a fresh decoder (opened outside the timed part; BM_Wmv2Open720x480
// measures opening). Counters: fps (native), ffmpeg_fps (from ffmpeg's
// -benchmark user time for the same file, demultiplexing included) and
// ratio = native time / ffmpeg time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"
#include "asf/byte_source.hpp"
#include "decoder/wmv2_decoder.hpp"

namespace {

namespace fs = std::filesystem;

struct Stream {
  wmv::AsfVideoStream info;
  std::vector<wmv::AsfMediaObject> objects;
};

bool load(const std::string& path, Stream& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  wmv::MemoryByteSource src(bytes);
  auto demux = wmv::AsfDemuxer::open(src);
  if (!demux || demux->header().video_streams.empty()) return false;
  out.info = demux->header().video_streams.front();
  wmv::MediaObjectAssembler assembler;
  for (;;) {
    auto payloads = demux->read_packet(src);
    if (!payloads) break;
    for (auto& p : *payloads) {
      if (p.stream_number != out.info.stream_number) continue;
      if (auto o = assembler.push(std::move(p))) out.objects.push_back(std::move(*o));
    }
  }
  return !out.objects.empty();
}

// ffmpeg -threads 1 user time in seconds for decoding `path` (best of three).
double ffmpeg_seconds(const std::string& path) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    std::string cmd =
        "ffmpeg -nostdin -v info -benchmark -threads 1 -i '" + path + "' -map 0:v:0 -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double utime = 0;
    while (std::fgets(line, sizeof line, p))
      if (std::sscanf(line, "bench: utime=%lfs", &utime) == 1) break;
    while (std::fgets(line, sizeof line, p)) {
    }
    pclose(p);
    if (utime > 0 && (best == 0 || utime < best)) best = utime;
  }
  return best;
}

void run(benchmark::State& state, const std::string& path) {
  Stream s;
  if (!load(path, s)) {
    state.SkipWithError(("cannot load " + path).c_str());
    return;
  }
  size_t pictures = 0;
  double cpu = 0;
  for (auto _ : state) {
    // Opening (tables and picture buffers) happens once per movie: not timed.
    state.PauseTiming();
    auto dec = wmv::Wmv2Decoder::open(s.info.width, s.info.height, s.info.codec_private);
    state.ResumeTiming();
    const std::clock_t start = std::clock();
    for (const auto& o : s.objects) {
      auto r = dec->decode(o.data, o.key_frame);
      if (r && *r) ++pictures;
      benchmark::DoNotOptimize(r);
    }
    cpu += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }
  state.counters["fps"] = cpu > 0 ? static_cast<double>(pictures) / cpu : 0;
  const double ff = ffmpeg_seconds(path);
  if (ff > 0 && cpu > 0) {
    const double per_run = static_cast<double>(s.objects.size());
    state.counters["ffmpeg_fps"] = per_run / ff;
    state.counters["ratio"] = (cpu / static_cast<double>(state.iterations())) / ff;
  }
}

std::string generated_720x480() {
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "wmv2_media";
  fs::create_directories(dir);
  const fs::path file = dir / "bench_720x480_600.wmv";
  if (!fs::exists(file)) {
    std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x480:rate=30 -frames:v 600 "
        "-c:v wmv2 -qscale:v 4 -g 60 '" +
        file.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return file.string();
}

void BM_Wmv2MicrosoftWmv8(benchmark::State& state) {
  run(state, std::string(VELK_SHARED_DIR) + "/media/asf/timecode-short-wmv8.wmv");
}
void BM_Wmv2Ffmpeg720x480(benchmark::State& state) { run(state, generated_720x480()); }

void BM_Wmv2Open720x480(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wmv::Wmv2Decoder::open(720, 480, {}));
}

BENCHMARK(BM_Wmv2Open720x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wmv2MicrosoftWmv8)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Wmv2Ffmpeg720x480)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
