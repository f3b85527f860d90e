// sRGB transfer function (IEC 61966-2-1) for colours the script gives as 8-bit
// sRGB values. Textures and the virtual target are stored sRGB-encoded and the
// GPU blends in linear light, so a script colour must be linearised before it
// enters a vertex or a fill colour; otherwise an opaque tile of (128, 64, 32)
// would be stored as (188, 137, 99).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace velk::render {

inline float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// Linear value of each 8-bit sRGB code.
inline const std::array<float, 256>& srgb_to_linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = srgb_to_linear(static_cast<float>(i) / 255.0f);
    return t;
  }();
  return table;
}

inline float srgb_u8_to_linear(std::uint8_t value) { return srgb_to_linear_table()[value]; }

}  // namespace velk::render
