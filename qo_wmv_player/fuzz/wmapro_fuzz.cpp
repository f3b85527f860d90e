// libFuzzer target: WMA Pro decoder set-up and decoding.
//
// Input byte 0 selects the mode:
//   even: the rest is an ASF file; its first WMA Pro stream is opened and decoded.
//   odd:  bytes 1..24 are a stream description (channels u16, sample rate u32, block_align
//         u16, 16 codec-private bytes after the first two), the rest media objects of
//         (u16 length, bytes) records; decoded, flushed, fed once more after the flush.
// Replay one file: wmapro_fuzz FILE
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "asf/asf_demuxer.hpp"
#include "wma/pro/decoder.hpp"

namespace {

using namespace wmv;

constexpr std::size_t kMaxInput = 1 << 20;

void decode_objects(WmaProDecoder& d, std::span<const std::uint8_t> rest) {
  std::size_t pos = 0;
  std::uint32_t pts = 0;
  while (pos + 2 <= rest.size()) {
    const std::size_t len = std::min<std::size_t>(rest[pos] | rest[pos + 1] << 8, rest.size() - pos - 2);
    pos += 2;
    // Exact-size copy so reads past the object are caught.
    std::vector<std::uint8_t> object(rest.begin() + std::ptrdiff_t(pos),
                                     rest.begin() + std::ptrdiff_t(pos + len));
    pos += len;
    (void)d.decode_packet(object, pts);
    pts += 10;
  }
}

void fuzz_synthetic(std::span<const std::uint8_t> in) {
  if (in.size() < 24) return;
  std::vector<std::uint8_t> extra(18, 0);
  extra[0] = in[8] & 31;  // bits per sample, mostly valid
  std::memcpy(extra.data() + 2, in.data() + 9, 13);
  extra[14] = in[22];
  WmaProStreamParams p;
  p.format_tag = 0x0162;
  p.channels = std::uint16_t(in[0] & 15);
  p.sample_rate = std::uint32_t(in[1]) | std::uint32_t(in[2]) << 8 | std::uint32_t(in[3]) << 16;
  p.block_align = std::uint16_t(in[4] | in[5] << 8);
  p.codec_private = extra;
  auto d = WmaProDecoder::create(p);
  if (!d) return;
  const auto rest = in.subspan(24);
  decode_objects(*d, rest);
  (void)d->decode_packet({}, 0);
  (void)d->decode_packet({}, 0);
  decode_objects(*d, rest.first(std::min<std::size_t>(rest.size(), 4096)));
}

void fuzz_file(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> file(in.begin(), in.end());
  MemoryByteSource source(file);
  auto demux = AsfDemuxer::open(source);
  if (!demux) return;
  const AsfAudioStream* stream = nullptr;
  for (const auto& s : demux->header().audio_streams)
    if (s.format_tag == kWmaProFormatTag) stream = &s;
  if (!stream) return;
  auto d = WmaProDecoder::create(*stream);
  if (!d) return;
  for (int packets = 0; packets < 4096; ++packets) {
    auto objects = demux->read_packet(source);
    if (!objects) break;
    for (const AsfPayload& o : *objects) {
      if (o.stream_number != stream->stream_number) continue;
      std::vector<std::uint8_t> data(o.data.begin(), o.data.end());
      (void)d->decode_packet(data, o.pts_ms);
    }
  }
  (void)d->decode_packet({}, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  std::vector<std::uint8_t> input(data + 1, data + size);
  if (data[0] & 1)
    fuzz_synthetic(input);
  else
    fuzz_file(input);
  return 0;
}
