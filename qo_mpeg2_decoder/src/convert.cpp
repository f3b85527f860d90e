// YCbCr 4:2:0 / 4:2:2 / 4:4:4 to RGBA8 with the integer BT.601 limited-range matrix,
// and nearest-neighbour RGBA8 scaling.
#include "convert.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace qo_mpeg2 {
namespace {

// Allocates planar YCbCr pictures, converts them to RGBA8 and resizes RGBA8 images. Both
// conversions first run check_planes, because their loops then walk the planes through raw
// pointers without further bounds checks. A buffer too small for its stated dimensions aborts the
// process instead of being reported as an error. The reference and the table-driven conversion
// must produce identical bytes, so a change to the arithmetic of one has to be made in the other.
inline std::uint8_t clamp255(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

[[noreturn]] void broken_invariant() { std::abort(); }

}  // namespace

// Sets sizes and strides only; callers must not rely on the plane contents. With a horizontal
// chroma shift of 1, a width of 720 gives chroma strides of 360.
MpegFrame MpegFrame::unwritten(std::uint64_t width, std::uint64_t height, std::uint8_t chroma_format_index) {
  MpegFrame f;
  f.width = width;
  f.height = height;
  f.chroma_format_index = chroma_format_index;
  f.y_stride = width;
  f.cb_stride = f.cr_stride = width >> chroma_shift_x(chroma_format_index);
  f.y.resize(width * height);
  f.cb.resize(f.cb_stride * f.chroma_height());
  f.cr.resize(f.cr_stride * f.chroma_height());
  return f;
}

MpegFrame MpegFrame::blank(std::uint64_t width, std::uint64_t height, std::uint8_t chroma_format_index) {
  MpegFrame f = unwritten(width, height, chroma_format_index);
  std::fill(f.y.begin(), f.y.end(), 0);
  // 128 is neutral chroma. With luma 0, raised to 16 on conversion, each channel is (298 * 16 -
  // 4640) >> 8 = 0, which is black.
  std::fill(f.cb.begin(), f.cb.end(), 128);
  std::fill(f.cr.begin(), f.cr.end(), 128);
  return f;
}

// Needs a height of at least 1, since height - 1 would wrap around at 0; both callers return early
// in that case.
void MpegFrame::check_planes(std::size_t out_size) const {
  const int hs = chroma_shift_x(chroma_format_index), vs = chroma_shift_y(chroma_format_index);
  // Chroma dimensions round up, so an odd edge still has a sample: 5 rows at shift 1 need (4 >> 1)
  // + 1 = 3.
  const std::uint64_t ch = ((height - 1) >> vs) + 1;
  const std::uint64_t cw = (width + (1u << hs) - 1) >> hs;
  // The last row of a plane needs only its visible width, not a full stride.
  if (out_size < width * height * 4 || y.size() < y_stride * (height - 1) + width ||
      cb.size() < cb_stride * (ch - 1) + cw || cr.size() < cr_stride * (ch - 1) + cw)
    broken_invariant();
}

void MpegFrame::to_rgba_reference(std::span<std::uint8_t> out) const {
  if (height == 0) return;
  check_planes(out.size());
  const int hs = chroma_shift_x(chroma_format_index), vs = chroma_shift_y(chroma_format_index);
  std::uint8_t* o = out.data();
  for (std::uint64_t i = 0; i < height; ++i) {
    const std::uint8_t* yr = y.data() + i * y_stride;
    const std::uint8_t* cbr = cb.data() + (i >> vs) * cb_stride;
    const std::uint8_t* crr = cr.data() + (i >> vs) * cr_stride;
    for (std::uint64_t j = 0; j < width; ++j) {
      // Luma below 16 counts as 16. The 4640 subtracted below is 298 * 16 - 128: the black level,
      // less half a unit so that the shift by 8 rounds to nearest.
      const std::int32_t yy = 298 * std::max<std::int32_t>(yr[j], 16);
      const std::int32_t u = cbr[j >> hs] - 128, v = crr[j >> hs] - 128;
      // Strong colours push the sum below 0 or above 255, so clamping comes after the shift.
      o[0] = clamp255((yy + 409 * v - 4640) >> 8);
      o[1] = clamp255((yy - 100 * u - 208 * v - 4640) >> 8);
      o[2] = clamp255((yy + 516 * u - 4640) >> 8);
      o[3] = 255;
      o += 4;
    }
  }
}

// Same arithmetic as to_rgba_reference, with the chroma terms computed once per chroma
// sample and the luma term from a table.
void MpegFrame::to_rgba(std::span<std::uint8_t> out) const {
  if (height == 0) return;
  check_planes(out.size());
  // Built once, on the first call. The entries already include the -4640, so the pixel loop adds
  // only the chroma offsets.
  static const auto kLuma = [] {
    std::array<std::int32_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = 298 * std::max(i, 16) - 4640;
    return t;
  }();
  const int hs = chroma_shift_x(chroma_format_index), vs = chroma_shift_y(chroma_format_index);
  const std::uint64_t step = std::uint64_t{1} << hs;
  std::uint8_t* o = out.data();
  for (std::uint64_t i = 0; i < height; ++i) {
    const std::uint8_t* yr = y.data() + i * y_stride;
    const std::uint8_t* cbr = cb.data() + (i >> vs) * cb_stride;
    const std::uint8_t* crr = cr.data() + (i >> vs) * cr_stride;
    for (std::uint64_t j = 0; j < width; j += step) {
      const std::int32_t u = cbr[j >> hs] - 128, v = crr[j >> hs] - 128;
      const std::int32_t r_off = 409 * v, g_off = -100 * u - 208 * v, b_off = 516 * u;
      // The last group may be cut short: a width of 5 with step 2 gives groups of 2, 2 and 1
      // pixels.
      const std::uint64_t n = std::min(step, width - j);
      for (std::uint64_t k = 0; k < n; ++k) {
        const std::int32_t yy = kLuma[yr[j + k]];
        o[0] = clamp255((yy + r_off) >> 8);
        o[1] = clamp255((yy + g_off) >> 8);
        o[2] = clamp255((yy + b_off) >> 8);
        o[3] = 255;
        o += 4;
      }
    }
  }
}

std::vector<std::uint8_t> scale_rgba_nearest(std::span<const std::uint8_t> src, std::uint32_t sw,
                                             std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  // Raising 0 to 1 keeps the divisions by dw and dh defined and stops sw - 1 and sh - 1 from
  // wrapping.
  sw = std::max<std::uint32_t>(sw, 1);
  sh = std::max<std::uint32_t>(sh, 1);
  dw = std::max<std::uint32_t>(dw, 1);
  dh = std::max<std::uint32_t>(dh, 1);
  std::vector<std::uint8_t> dst(static_cast<std::size_t>(dw) * dh * 4, 0);
  for (std::uint32_t y = 0; y < dh; ++y) {
    // The product is taken in 64 bits so it cannot overflow, and the division rounds down: 4
    // source rows shrunk to 2 use rows 0 and 2.
    const std::uint64_t sy = std::min<std::uint64_t>(static_cast<std::uint64_t>(y) * sh / dh, sh - 1);
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::uint64_t sx = std::min<std::uint64_t>(static_cast<std::uint64_t>(x) * sw / dw, sw - 1);
      const std::uint64_t s = (sx + sy * sw) * 4;
      // Checked for each pixel before copying, so a source shorter than its stated size aborts
      // rather than being read past its end.
      if (s + 4 > src.size()) broken_invariant();
      std::copy_n(src.data() + s, 4, dst.data() + (static_cast<std::size_t>(y) * dw + x) * 4);
    }
  }
  return dst;
}

}  // namespace qo_mpeg2
