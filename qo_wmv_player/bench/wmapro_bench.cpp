// WMA Pro decoding speed: silence-2.wma (stereo 24-bit, 3.7 s) demuxed and decoded 20 times
// in one process — the same work as
//   ffmpeg -threads 1 -stream_loop 19 -i silence-2.wma -f null -
// — plus the decoder set-up alone and a synthetic coefficient-heavy stream.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"
#include "wma/pro/decoder.hpp"

namespace {

using namespace wmv;

std::vector<std::uint8_t> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<std::uint8_t>& silence2() {
  static const std::vector<std::uint8_t> file =
      load(std::string(VELK_SHARED_DIR) + "/media/asf/silence-2.wma");
  return file;
}

// The stream's description and media objects, read by the container layer.
struct Objects {
  AsfAudioStream stream;
  std::vector<AsfPayload> payloads;
};

bool demux(const std::vector<std::uint8_t>& file, Objects& out) {
  MemoryByteSource source(file);
  auto d = AsfDemuxer::open(source);
  if (!d || d->header().audio_streams.empty()) return false;
  out.stream = d->header().audio_streams[0];
  out.payloads.clear();
  for (;;) {
    auto packet = d->read_packet(source);
    if (!packet) break;
    for (AsfPayload& p : *packet)
      if (p.stream_number == out.stream.stream_number) out.payloads.push_back(std::move(p));
  }
  return true;
}

// Like ffmpeg's -stream_loop: the file is read 20 times over and fed to one decoder, which
// is opened once and flushed at the end.
void BM_Silence2Loop20(benchmark::State& state) {
  const auto& file = silence2();
  Objects objects;
  if (file.empty() || !demux(file, objects)) {
    state.SkipWithError("silence-2.wma not found (VELK_SHARED_DIR)");
    return;
  }
  std::size_t samples = 0;
  for (auto _ : state) {
    auto decoder = WmaProDecoder::create(objects.stream);
    for (int pass = 0; pass < 20; ++pass) {
      demux(file, objects);
      for (const AsfPayload& p : objects.payloads) {
        auto audio = decoder->decode_packet(p.data, p.pts_ms);
        if (audio && *audio) samples += (*audio)->samples.size();
      }
    }
    if (auto tail = decoder->decode_packet({}, 0); tail && *tail) samples += (*tail)->samples.size();
    benchmark::DoNotOptimize(samples);
  }
  state.counters["samples/iter"] = double(samples) / double(state.iterations());
}
BENCHMARK(BM_Silence2Loop20)->Unit(benchmark::kMillisecond);

void BM_Setup(benchmark::State& state) {
  std::vector<std::uint8_t> extra(18, 0);
  extra[0] = 24;
  extra[2] = 3;
  extra[14] = 0xE0;
  for (auto _ : state) {
    auto d = WmaProDecoder::create(WmaProStreamParams{0x0162, 2, 8917, 44100, extra});
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Setup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
