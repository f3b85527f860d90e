// VC-1 bitplane coding (SMPTE 421M 8.7): one-bit-per-macroblock maps of
// the picture header (ACPRED, OVERFLAGS, SKIPMB, DIRECTMB, MVTYPEMB).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vlc.hpp"

namespace wmv {

struct Vc1Bitplane {
  std::vector<uint8_t> bits;  // width * height entries, 0 or 1, row-major
  bool raw = false;           // coded per macroblock in the macroblock layer
};

// Nothing on any failure (bad code, end of data, size overflow).
std::optional<Vc1Bitplane> decode_vc1_bitplane(VideoBitReader& br, uint32_t width, uint32_t height);

}  // namespace wmv
