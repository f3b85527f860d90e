// Intensity compensation and range reduction over whole pictures.
#include "decoder/vc1_intensity.hpp"

#include <algorithm>

namespace wmv {

namespace {

// Remaps the samples of whole pictures in place: each plane passes through a 256-entry table built
// from the caller's formula, whose results are clamped to 0..255 before they are stored.
template <typename F>
void map_plane(std::vector<uint8_t>& plane, F f) {
  uint8_t lut[256];
  for (int i = 0; i < 256; ++i) lut[i] = static_cast<uint8_t>(std::clamp(f(i), 0, 255));
  for (uint8_t& s : plane) s = lut[s];
}

}  // namespace

void apply_intensity_compensation(YuvFrame& pic, int l, int s) {
  if (l != 0) {
    int scale = l + 32;
    int shift = s < 32 ? s : s - 64;
    map_plane(pic.y, [&](int y) { return (scale * y + 64 * shift + 32) >> 6; });
    auto c = [&](int v) { return (scale * (v - 128) + 8224) >> 6; };
    map_plane(pic.u, c);
    map_plane(pic.v, c);
  } else {
    // A zero scale inverts the plane: the result is 255 - y - 2 * s with s taken as a signed
    // six-bit value. For s = 63 that is 257 - y, clamped at 255.
    map_plane(pic.y, [&](int y) { return (16320 - 64 * y - 128 * s + (s >= 32 ? 8192 : 0)) >> 6; });
    auto c = [](int v) { return (-64 * (v - 128) + 8224) >> 6; };
    map_plane(pic.u, c);
    map_plane(pic.v, c);
  }
}

void range_reduce_picture(YuvFrame& pic) {
  auto f = [](int v) { return (v >> 1) + 64; };
  map_plane(pic.y, f);
  map_plane(pic.u, f);
  map_plane(pic.v, f);
}

void range_expand_picture(YuvFrame& pic) {
  auto f = [](int v) { return 2 * v - 128; };
  map_plane(pic.y, f);
  map_plane(pic.u, f);
  map_plane(pic.v, f);
}

}  // namespace wmv
