// libFuzzer target: VC-1 decoder open (WMV3 or WVC1) + decode of a sequence
// of media objects + flush.
//
// Input layout: 1 byte flags (bit 0: WVC1), 1 byte codec-private length N
// (at most 64), N bytes codec-private data, 1 byte width / 8 and 1 byte
// height / 8 (so at most 2040x2040; 0 keeps the WVC1 coded size), then
// objects, each a little-endian u16 whose top bit is the key-frame flag and
// whose low 15 bits are the length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder/vc1_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool wvc1 = data[0] & 1;
  const size_t priv_len = std::min<size_t>(data[1], 64);
  if (size < 2 + priv_len + 2) return 0;
  std::vector<uint8_t> priv(data + 2, data + 2 + priv_len);
  size_t pos = 2 + priv_len;
  const uint32_t width = 8u * data[pos];
  const uint32_t height = 8u * data[pos + 1];
  pos += 2;
  auto dec = wvc1 ? wmv::Vc1Decoder::open_wvc1(width, height, priv)
                  : wmv::Vc1Decoder::open_wmv3(width, height, priv);
  if (!dec) return 0;
  // Keep each run cheap: large coded sizes decode only a few objects.
  const uint64_t area = uint64_t{dec->sequence().coded_width} * dec->sequence().coded_height;
  const int max_objects = area > 512 * 512 ? 4 : 32;
  int objects = 0;
  while (pos + 2 <= size && objects < max_objects) {
    const uint16_t head = static_cast<uint16_t>(data[pos] | data[pos + 1] << 8);
    pos += 2;
    const size_t len = std::min<size_t>(head & 0x7fff, size - pos);
    // An exact-size heap copy, so reads past the object are caught.
    std::vector<uint8_t> object(data + pos, data + pos + len);
    pos += len;
    auto r = dec->decode(object, (head & 0x8000) != 0, 0);
    (void)r;
    ++objects;
  }
  (void)dec->flush();
  return 0;
}
