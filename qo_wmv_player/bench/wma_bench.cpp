// WMA v1/v2 decoding speed, side by side with ffmpeg.
//
// Files: miguel.wma from the shared media, and a 3-minute 44.1 kHz stereo
// WMA v2 file made with ffmpeg on first run (in the build folder). Each is
// decoded in-process (demux + reassembly + decode, file already in memory) by
// the Google Benchmark cases; afterwards a summary compares the best decode
// time with ffmpeg's own (`ffmpeg -benchmark -threads 1 -i FILE -f null -`,
// its rtime, i.e. without process start-up) and prints real-time factors and
// the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/decoder.hpp"
#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"
#include "wma/mdct.hpp"

namespace {

using namespace wmv;
namespace fs = std::filesystem;

struct BenchFile {
  std::string name;
  fs::path path;
  std::vector<uint8_t> bytes;
  double seconds_of_audio = 0;
};

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Decodes every WMA v1/v2 object of the file; returns the sample frames produced.
size_t decode_all(const std::vector<uint8_t>& bytes, uint32_t* rate = nullptr) {
  MemoryByteSource src(bytes);
  auto demux = AsfDemuxer::open(src);
  if (!demux) return 0;
  const AsfAudioStream* s = nullptr;
  for (const auto& a : demux->header().audio_streams)
    if (a.format_tag == 0x160 || a.format_tag == 0x161) s = &a;
  if (!s) return 0;
  auto dec = WmaDecoder::open(*s);
  if (!dec) return 0;
  if (rate) *rate = s->sample_rate;
  MediaObjectAssembler assembler;
  size_t frames = 0;
  for (;;) {
    auto objs = demux->read_packet(src);
    if (!objs) break;
    for (auto& p : *objs) {
      if (p.stream_number != s->stream_number) continue;
      auto obj = assembler.push(std::move(p));
      if (!obj) continue;
      auto out = dec->decode_packet(obj->data, obj->pts_ms);
      if (out && *out) frames += (*out)->samples.size() / s->channels;
    }
  }
  auto tail = dec->decode_packet({}, 0);
  if (tail && *tail) frames += (*tail)->samples.size() / s->channels;
  return frames;
}

std::vector<BenchFile>& files() {
  static std::vector<BenchFile> list;
  return list;
}

void prepare_files() {
  const fs::path miguel = fs::path(VELK_SHARED_DIR) / "media" / "asf" / "miguel.wma";
  if (fs::exists(miguel)) files().push_back({"miguel.wma", miguel, read_file(miguel)});
  const fs::path made = fs::path(VELK_BINARY_DIR) / "wma_bench_3min_v2.wma";
  if (!fs::exists(made)) {
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=180 -f lavfi -i "
        "anoisesrc=d=180:c=pink:a=0.2 -filter_complex amix=inputs=2 -ac 2 -ar 44100 "
        "-c:a wmav2 -b:a 128k '" +
        made.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "wma_bench: could not make %s\n", made.c_str());
  }
  if (fs::exists(made)) files().push_back({"3min_v2_44k_stereo", made, read_file(made)});
  for (auto& f : files()) {
    uint32_t rate = 0;
    size_t frames = decode_all(f.bytes, &rate);
    f.seconds_of_audio = rate ? static_cast<double>(frames) / rate : 0;
  }
}

void BM_Decode(benchmark::State& state, const BenchFile* f) {
  size_t frames = 0;
  for (auto _ : state) {
    frames = decode_all(f->bytes);
    benchmark::DoNotOptimize(frames);
  }
  state.counters["x_realtime"] = benchmark::Counter(
      f->seconds_of_audio * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Times {
  double wall = 1e9;
  double cpu = 1e9;
};

Times best_ours(const BenchFile& f, int runs) {
  Times best;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    benchmark::DoNotOptimize(decode_all(f.bytes));
    best.cpu = std::min(best.cpu, cpu_seconds() - c0);
    best.wall =
        std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// ffmpeg's own figures from -benchmark (rtime = wall, utime + stime = CPU,
// both without process start-up), best of `runs`.
Times best_ffmpeg(const BenchFile& f, int runs) {
  Times best;
  for (int i = 0; i < runs; ++i) {
    const std::string cmd =
        "ffmpeg -hide_banner -nostdin -benchmark -threads 1 -i '" + f.path.string() + "' -f null - 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      const char* u = std::strstr(line, "utime=");
      const char* s = std::strstr(line, "stime=");
      const char* r = std::strstr(line, "rtime=");
      if (u && s && r) {
        best.cpu = std::min(best.cpu, std::atof(u + 6) + std::atof(s + 6));
        best.wall = std::min(best.wall, std::atof(r + 6));
      }
    }
    pclose(p);
  }
  return best;
}

// The inverse transform alone at each vector width the machine runs, beside the plain form.
// Arguments: size n, kernel (0 narrow, 1 wide, 2 plain).
void BM_Imdct(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto which = state.range(1);
  const auto kernel = which == 1 ? Mdct::Kernel::kWide : Mdct::Kernel::kNarrow;
  if (which == 1 && !Mdct::supports(kernel)) return state.SkipWithError("no AVX-512 on this machine");
  auto m = Mdct::create(n, 1.0 / 32768.0);
  std::vector<float> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
  uint32_t seed = 1;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(seed) >> 16);
  }
  for (auto _ : state) {
    if (which == 2)
      m->imdct_half_reference(x, y);
    else
      m->imdct_half_with(kernel, x, y);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Imdct)->ArgsProduct({{256, 2048}, {0, 1, 2}})->ArgNames({"n", "kernel"});

}  // namespace

int main(int argc, char** argv) {
  prepare_files();
  for (const auto& f : files())
    benchmark::RegisterBenchmark(("WmaDecode/" + f.name).c_str(), BM_Decode, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-20s %8s | %9s %9s %8s | %9s %9s %8s | %9s %9s\n", "file", "audio s", "ours cpu",
              "ours wall", "ours xRT", "ffm cpu", "ffm wall", "ffm xRT", "ratio cpu", "ratio wall");
  for (const auto& f : files()) {
    const Times ours = best_ours(f, 7);
    const Times ff = best_ffmpeg(f, 7);
    const double a = f.seconds_of_audio;
    std::printf("%-20s %8.2f | %7.1fms %7.1fms %8.0f | %7.1fms %7.1fms %8.0f | %9.2f %9.2f\n", f.name.c_str(),
                a, ours.cpu * 1e3, ours.wall * 1e3, a / ours.cpu, ff.cpu * 1e3, ff.wall * 1e3, a / ff.cpu,
                ours.cpu / ff.cpu, ours.wall / ff.wall);
  }
  std::printf(
      "xRT = seconds of audio decoded per CPU second; ratio = our time / ffmpeg's "
      "(target <= 1.5). ffmpeg's -benchmark times have 1 ms resolution.\n");
  return 0;
}
