// libFuzzer target: WMV2 decoder open + decode of a sequence of media objects.
//
// Input layout: 4 bytes codec-private data, 1 byte (width - 2) / 2, 1 byte
// (height - 2) / 2 (so at most 512x512), then up to 24 objects, each a little-endian u16
// whose top bit is the key-frame flag and whose low 15 bits are the length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/wmv2_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  std::vector<uint8_t> extradata(data, data + 4);
  const uint32_t width = 2u * data[4] + 2;
  const uint32_t height = 2u * data[5] + 2;
  auto dec = wmv::Wmv2Decoder::open(width, height, extradata);
  if (!dec) return 0;
  size_t pos = 6;
  int objects = 0;
  while (pos + 2 <= size && objects < 24) {
    const uint16_t head = static_cast<uint16_t>(data[pos] | data[pos + 1] << 8);
    pos += 2;
    const size_t len = std::min<size_t>(head & 0x7fff, size - pos);
    // An exact-size heap copy, so reads past the object are caught.
    std::vector<uint8_t> object(data + pos, data + pos + len);
    pos += len;
    auto r = dec->decode(object, (head & 0x8000) != 0);
    (void)r;
    ++objects;
  }
  return 0;
}
