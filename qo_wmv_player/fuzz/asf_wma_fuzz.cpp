// libFuzzer target: the ASF reader and the WMA decoders on arbitrary bytes.
//
// Input byte 0 picks the path:
//   even: the whole input is an ASF file; every WMA stream found is decoded
//         through the assembler and WmaDecoder, then flushed.
//   odd:  bytes 1..11 describe a WMA stream (tag, channels, rate, bit rate,
//         block_align, codec-private flags); the rest is fed to the decoder as
//         media objects of varying sizes.
// Replay one file: asf_wma_fuzz FILE
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "api/decoder.hpp"
#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"

namespace {

using namespace wmv;

constexpr size_t kMaxInput = 1 << 20;

void fuzz_asf(const uint8_t* data, size_t size) {
  MemoryByteSource src({data, size});
  auto demux = AsfDemuxer::open(src);
  if (!demux) return;
  std::vector<std::pair<uint8_t, WmaDecoder>> decoders;
  for (const auto& a : demux->header().audio_streams) {
    auto d = WmaDecoder::open(a);
    if (d) decoders.emplace_back(a.stream_number, std::move(*d));
  }
  MediaObjectAssembler assembler;
  for (int packets = 0; packets < 4096; ++packets) {
    auto objs = demux->read_packet(src);
    if (!objs) {
      if (objs.error().kind() == WmvError::Kind::EndOfStream) break;
      continue;  // the demuxer stays usable after an error
    }
    for (auto& p : *objs) {
      const uint8_t stream = p.stream_number;
      auto obj = assembler.push(std::move(p));
      if (!obj) continue;
      for (auto& [number, dec] : decoders)
        if (number == stream) (void)dec.decode_packet(obj->data, obj->pts_ms);
    }
  }
  for (auto& [number, dec] : decoders) (void)dec.decode_packet({}, 0);
}

void fuzz_wma(const uint8_t* data, size_t size) {
  if (size < 12) return;
  AsfAudioStream s;
  s.format_tag = static_cast<uint16_t>(0x0160 + (data[1] % 3));
  s.channels = static_cast<uint16_t>(1 + (data[2] & 1));
  static constexpr uint32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 50000};
  s.sample_rate = kRates[data[3] & 7];
  s.bit_rate = (uint32_t{data[4]} << 8 | data[5]) * 100 + 1;
  s.block_align = static_cast<uint16_t>((data[6] << 8 | data[7]) % 8192 + 1);
  s.codec_private = {0, 0, data[8], 0, data[9], data[10]};
  auto dec = WmaDecoder::open(s);
  if (!dec) return;
  size_t pos = 12;
  const size_t chunk = data[11] % 4 == 0 ? size : s.block_align * (1 + data[11] % 3);
  while (pos < size) {
    const size_t n = std::min(chunk, size - pos);
    (void)dec->decode_packet({data + pos, n}, static_cast<uint32_t>(pos));
    pos += n;
  }
  (void)dec->decode_packet({}, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  // An exact-size heap copy, so reads past the end are caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  std::memcpy(copy.get(), data, size);
  if (copy[0] % 2 == 0)
    fuzz_asf(copy.get(), size);
  else
    fuzz_wma(copy.get(), size);
  return 0;
}
