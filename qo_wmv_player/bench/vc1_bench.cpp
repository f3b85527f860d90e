// VC-1 decoding speed on the sample files (1280x720 WVC1 and the 320x180
// WVC1 with B pictures), side by side with ffmpeg's single-threaded decoder.
//
// The media objects are demultiplexed once; each iteration opens a fresh
// decoder and decodes the whole stream (opening is timed too: ffmpeg's
// figure includes its own set-up). Counters: fps (native), ms (native CPU
// time of the fastest iteration), ffmpeg_ms (ffmpeg's -benchmark user time,
// best of three, demultiplexing included) and ratio = ms / ffmpeg_ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"
#include "asf/byte_source.hpp"
#include "decoder/vc1_decoder.hpp"

namespace {

struct Track {
  wmv::AsfVideoStream stream;
  std::vector<wmv::AsfMediaObject> objects;
};

std::string media_path(const std::string& name) { return std::string(VELK_SHARED_DIR) + "/media/asf/" + name; }

bool load(const std::string& path, Track& track) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  wmv::MemoryByteSource src(bytes);
  auto demux = wmv::AsfDemuxer::open(src);
  if (!demux || demux->header().video_streams.empty()) return false;
  track.stream = demux->header().video_streams.front();
  wmv::MediaObjectAssembler assembler;
  for (;;) {
    auto packet = demux->read_packet(src);
    if (!packet) break;
    for (auto& p : *packet) {
      if (p.stream_number != track.stream.stream_number) continue;
      if (auto o = assembler.push(std::move(p))) track.objects.push_back(std::move(*o));
    }
  }
  return !track.objects.empty();
}

// ffmpeg -threads 1 user time in seconds for decoding the video of `path`
// (best of three); 0 when ffmpeg is not available.
double ffmpeg_seconds(const std::string& path) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    std::string cmd = "ffmpeg -nostdin -v info -benchmark -threads 1 -i '" + path + "' -map 0:v:0 -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double utime = 0;
    while (std::fgets(line, sizeof line, p)) {
      if (std::sscanf(line, "bench: utime=%lfs", &utime) == 1) break;
    }
    while (std::fgets(line, sizeof line, p)) {
    }
    pclose(p);
    if (utime > 0 && (best == 0 || utime < best)) best = utime;
  }
  return best;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void decode_file(benchmark::State& state, const std::string& name) {
  const std::string path = media_path(name);
  Track track;
  if (!load(path, track)) {
    state.SkipWithError(("sample file not available: " + path).c_str());
    return;
  }
  char cc[5] = {};
  std::memcpy(cc, &track.stream.fourcc, 4);
  const bool wvc1 = std::string(cc) == "WVC1";
  int64_t pictures = 0;
  double total = 0, fastest = 0;
  for (auto _ : state) {
    const double start = cpu_seconds();
    auto dec = wvc1 ? wmv::Vc1Decoder::open_wvc1(track.stream.width, track.stream.height, track.stream.codec_private)
                    : wmv::Vc1Decoder::open_wmv3(track.stream.width, track.stream.height, track.stream.codec_private);
    if (!dec) {
      state.SkipWithError(dec.error().message().c_str());
      return;
    }
    for (const auto& o : track.objects) {
      auto r = dec->decode(o.data, o.key_frame, o.pts_ms);
      if (r && *r) ++pictures;
      benchmark::DoNotOptimize(r);
    }
    if (dec->flush()) ++pictures;
    const double spent = cpu_seconds() - start;
    total += spent;
    fastest = fastest == 0 ? spent : std::min(fastest, spent);
  }
  state.counters["fps"] = total > 0 ? static_cast<double>(pictures) / total : 0;
  state.counters["ms"] = fastest * 1e3;
  const double ff = ffmpeg_seconds(path);
  if (ff > 0 && fastest > 0) {
    state.counters["ffmpeg_ms"] = ff * 1e3;
    state.counters["ratio"] = fastest / ff;
  }
}

void BM_Vc1Adv720p(benchmark::State& state) { decode_file(state, "timecode-short-vc1-adv.wmv"); }
void BM_Vc1ElephantsDream(benchmark::State& state) { decode_file(state, "elephants-dream-320x180-first-minute.wmv"); }
void BM_Vc1Main(benchmark::State& state) { decode_file(state, "timecode-short-vc1-main.wmv"); }
BENCHMARK(BM_Vc1Adv720p)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Vc1ElephantsDream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Vc1Main)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
