// VC-1 decoding speed on the sample files (1280x720 WVC1 and the 320x180
// WVC1 with B pictures), reported as pictures per second. The reference
// decoder's figure comes from `ffmpeg -threads 1 -i FILE -f null -` and is
// compared by hand (see the report of the VC-1 work).
#include <benchmark/benchmark.h>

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

bool load(const std::string& name, Track& track) {
  std::ifstream f(std::string(VELK_SHARED_DIR) + "/media/asf/" + name, std::ios::binary);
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

void decode_file(benchmark::State& state, const std::string& name) {
  Track track;
  if (!load(name, track)) {
    state.SkipWithError(("sample file not available: " + name).c_str());
    return;
  }
  char cc[5] = {};
  std::memcpy(cc, &track.stream.fourcc, 4);
  const bool wvc1 = std::string(cc) == "WVC1";
  int64_t pictures = 0;
  for (auto _ : state) {
    auto dec = wvc1 ? wmv::Vc1Decoder::open_wvc1(track.stream.width, track.stream.height, track.stream.codec_private)
                    : wmv::Vc1Decoder::open_wmv3(track.stream.width, track.stream.height, track.stream.codec_private);
    if (!dec) {
      state.SkipWithError(dec.error().message().c_str());
      return;
    }
    for (const auto& o : track.objects) {
      auto r = dec->decode(o.data, o.key_frame, o.pts_ms);
      if (r && *r) ++pictures;
    }
    if (dec->flush()) ++pictures;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

void BM_Vc1Adv720p(benchmark::State& state) { decode_file(state, "timecode-short-vc1-adv.wmv"); }
void BM_Vc1ElephantsDream(benchmark::State& state) {
  decode_file(state, "elephants-dream-320x180-first-minute.wmv");
}
BENCHMARK(BM_Vc1Adv720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vc1ElephantsDream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
