// VC-1 decoding speed on the sample files (1280x720 WVC1, the 320x180 WVC1
// with B pictures and the 1280x720 WMV3 Main profile file), side by side
// with ffmpeg's single-threaded decoder.
//
// The media objects are demultiplexed once; each iteration opens a fresh
// decoder and decodes the whole stream (opening is timed too: ffmpeg's
// figure includes its own set-up). Counters: fps (native); ms and user_ms
// (native CPU time, user + system and user only, of the fastest iteration);
// ffmpeg_ms and ffmpeg_user_ms (ffmpeg's -benchmark utime + stime and utime,
// best of five, demultiplexing and decoder set-up included); ratio and
// user_ratio (native / ffmpeg). First touches of fresh memory are costly on
// some virtual machines: `faults` counts them per iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

std::string media_path(const std::string& name) {
  return std::string(VELK_SHARED_DIR) + "/media/asf/" + name;
}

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

struct CpuTime {
  double user = 0;
  double system = 0;
  long faults = 0;  // minor page faults (first touches of fresh memory)
  double total() const { return user + system; }
};

// ffmpeg -threads 1 CPU time for decoding the video of `path` (the run with
// the least user time of five); zeros when ffmpeg is not available.
CpuTime ffmpeg_time(const std::string& path) {
  CpuTime best;
  for (int i = 0; i < 5; ++i) {
    std::string cmd =
        "ffmpeg -nostdin -v info -benchmark -threads 1 -i '" + path + "' -map 0:v:0 -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[512];
    CpuTime t;
    while (std::fgets(line, sizeof line, p)) {
      if (std::sscanf(line, "bench: utime=%lfs stime=%lfs", &t.user, &t.system) == 2) break;
    }
    while (std::fgets(line, sizeof line, p)) {
    }
    pclose(p);
    if (t.user > 0 && (best.user == 0 || t.user < best.user)) best = t;
  }
  return best;
}

CpuTime process_time() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return {seconds(u.ru_utime), seconds(u.ru_stime), u.ru_minflt};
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
  double total = 0;
  CpuTime fastest;
  for (auto _ : state) {
    const CpuTime start = process_time();
    auto dec =
        wvc1
            ? wmv::Vc1Decoder::open_wvc1(track.stream.width, track.stream.height, track.stream.codec_private)
            : wmv::Vc1Decoder::open_wmv3(track.stream.width, track.stream.height, track.stream.codec_private);
    if (!dec) {
      state.SkipWithError(dec.error().message().c_str());
      return;
    }
    for (const auto& o : track.objects) {
      auto r = dec->decode_view(o.data, o.key_frame, o.pts_ms);
      if (r && *r) ++pictures;
      benchmark::DoNotOptimize(r);
    }
    if (dec->flush_view()) ++pictures;
    const CpuTime end = process_time();
    const CpuTime spent{end.user - start.user, end.system - start.system, end.faults - start.faults};
    total += spent.total();
    if (fastest.total() == 0 || spent.total() < fastest.total()) fastest = spent;
  }
  state.counters["fps"] = total > 0 ? static_cast<double>(pictures) / total : 0;
  state.counters["ms"] = fastest.total() * 1e3;
  state.counters["user_ms"] = fastest.user * 1e3;
  state.counters["faults"] = static_cast<double>(fastest.faults);
  const CpuTime ff = ffmpeg_time(path);
  if (ff.user > 0 && fastest.total() > 0) {
    state.counters["ffmpeg_ms"] = ff.total() * 1e3;
    state.counters["ffmpeg_user_ms"] = ff.user * 1e3;
    state.counters["ratio"] = fastest.total() / ff.total();
    state.counters["user_ratio"] = fastest.user / ff.user;
  }
}

void BM_Vc1Adv720p(benchmark::State& state) { decode_file(state, "timecode-short-vc1-adv.wmv"); }
void BM_Vc1ElephantsDream(benchmark::State& state) {
  decode_file(state, "elephants-dream-320x180-first-minute.wmv");
}
void BM_Vc1Main(benchmark::State& state) { decode_file(state, "timecode-short-vc1-main.wmv"); }
BENCHMARK(BM_Vc1Adv720p)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Vc1ElephantsDream)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Vc1Main)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
