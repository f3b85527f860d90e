// WMV2 reconstruction kernels. See wmv2_dsp.hpp.
//
// Index:
//   [SECTION] 8x8 inverse transform (32-bit wrapping, 16-bit truncation)
//   [SECTION] Half-block inverse transforms
//   [SECTION] Half-sample motion compensation
//   [SECTION] Four-tap filtered motion compensation
//   [SECTION] Deblocking
#include "decoder/wmv2_dsp.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wmv {
namespace {

// Saturates to the 0..255 sample range: -3 becomes 0 and 287 becomes 255. The cast alone would
// wrap such values into wrong samples.
inline uint8_t clip_u8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
// Keeps the low 16 bits, so an out-of-range value wraps instead of saturating: 40000 becomes
// -25536.
inline int16_t trunc16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
// Arithmetic shift of a 32-bit wrapped value.
inline int32_t sar(uint32_t v, int s) { return static_cast<int32_t>(v) >> s; }

}  // namespace

// [SECTION] 8x8 inverse transform (32-bit wrapping, 16-bit truncation)
// Every product and sum wraps in 32 bits (unsigned arithmetic), shifts are arithmetic.
namespace {
// W0 weights both coefficient 0 and coefficient 4, which is why there is no W4.
constexpr uint32_t W0 = 2048, W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// Row pass, in place. Its results keep a scale of 8, which gives the column pass extra fraction
// bits to round away at the end.
inline void idct_row(int16_t* b) {
  // Only b0 set: every output is (2048 * b0 + 128) >> 8 = 8 * b0, exactly.
  if (!(b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7])) {
    // Goes through trunc16 so that a large b0 wraps just as it would on the full path: 5000 gives
    // 40000, stored as -25536.
    const int16_t v = trunc16(8 * static_cast<int32_t>(b[0]));
    for (int k = 0; k < 8; ++k) b[k] = v;
    return;
  }
  // The casts sign-extend and then reinterpret, so negative coefficients still multiply correctly
  // modulo 2^32, while signed overflow would be undefined. All eight inputs are copied before the
  // first store because the outputs overwrite them.
  uint32_t b0 = static_cast<uint32_t>(b[0]), b1 = static_cast<uint32_t>(b[1]),
           b2 = static_cast<uint32_t>(b[2]), b3 = static_cast<uint32_t>(b[3]),
           b4 = static_cast<uint32_t>(b[4]), b5 = static_cast<uint32_t>(b[5]),
           b6 = static_cast<uint32_t>(b[6]), b7 = static_cast<uint32_t>(b[7]);
  // Odd coefficients are combined in pairs (1,7) and (5,3), even ones in (2,6) and (0,4). The
  // additions below then share these partial sums among all eight outputs.
  uint32_t a1 = W1 * b1 + W7 * b7, a7 = W7 * b1 - W1 * b7;
  uint32_t a5 = W5 * b5 + W3 * b3, a3 = W3 * b5 - W5 * b3;
  uint32_t a2 = W2 * b2 + W6 * b6, a6 = W6 * b2 - W2 * b6;
  uint32_t a0 = W0 * b0 + W0 * b4, a4 = W0 * b0 - W0 * b4;
  // 181/256 is about 0.707. The product is rounded and shifted back here, before the final sum, so
  // this intermediate rounding is part of the exact result and cannot be merged into the last
  // shift.
  uint32_t s1 = static_cast<uint32_t>(sar(181u * (a1 - a5 + a7 - a3) + 128u, 8));
  uint32_t s2 = static_cast<uint32_t>(sar(181u * (a1 - a5 - a7 + a3) + 128u, 8));
  // Outputs k and 7-k use the same even part and opposite signs of the odd part: b[0] and b[7]
  // share a0 + a2 and differ in the sign of a1 + a5.
  b[0] = trunc16(sar(a0 + a2 + a1 + a5 + 128u, 8));
  b[1] = trunc16(sar(a4 + a6 + s1 + 128u, 8));
  b[2] = trunc16(sar(a4 - a6 + s2 + 128u, 8));
  b[3] = trunc16(sar(a0 - a2 + a7 + a3 + 128u, 8));
  b[4] = trunc16(sar(a0 - a2 - a7 - a3 + 128u, 8));
  b[5] = trunc16(sar(a4 - a6 - s2 + 128u, 8));
  b[6] = trunc16(sar(a4 + a6 - s1 + 128u, 8));
  b[7] = trunc16(sar(a0 + a2 - a1 - a5 + 128u, 8));
}

// Column pass over samples eight apart, in place. It shifts right by 3 and then by 14, removing
// both the weight scale and the factor 8 left by idct_row. A block with only coefficient 0 set to
// 60 becomes 480 after the rows and (122880 + 8192) >> 14 = 8 here, which is 60 / 8 rounded.
inline void idct_col(int16_t* b) {
  // Only row 0 set: every output is ((2048 * b0) >> 3 + 8192) >> 14, exactly.
  if (!(b[8] | b[16] | b[24] | b[32] | b[40] | b[48] | b[56])) {
    const int16_t v =
        trunc16(sar(static_cast<uint32_t>(sar(W0 * static_cast<uint32_t>(b[0]), 3)) + 8192u, 14));
    for (int k = 0; k < 8; ++k) b[8 * k] = v;
    return;
  }
  uint32_t b0 = static_cast<uint32_t>(b[0]), b1 = static_cast<uint32_t>(b[8]),
           b2 = static_cast<uint32_t>(b[16]), b3 = static_cast<uint32_t>(b[24]),
           b4 = static_cast<uint32_t>(b[32]), b5 = static_cast<uint32_t>(b[40]),
           b6 = static_cast<uint32_t>(b[48]), b7 = static_cast<uint32_t>(b[56]);
  // Three fraction bits are dropped early, leaving more headroom for the sums and the
  // multiplication by 181. The +4 rounds each product sum.
  uint32_t a1 = static_cast<uint32_t>(sar(W1 * b1 + W7 * b7 + 4u, 3));
  uint32_t a7 = static_cast<uint32_t>(sar(W7 * b1 - W1 * b7 + 4u, 3));
  uint32_t a5 = static_cast<uint32_t>(sar(W5 * b5 + W3 * b3 + 4u, 3));
  uint32_t a3 = static_cast<uint32_t>(sar(W3 * b5 - W5 * b3 + 4u, 3));
  uint32_t a2 = static_cast<uint32_t>(sar(W2 * b2 + W6 * b6 + 4u, 3));
  uint32_t a6 = static_cast<uint32_t>(sar(W6 * b2 - W2 * b6 + 4u, 3));
  // No rounding term is needed here: both values are multiples of 2048, so the shift by 3 loses
  // nothing.
  uint32_t a0 = static_cast<uint32_t>(sar(W0 * b0 + W0 * b4, 3));
  uint32_t a4 = static_cast<uint32_t>(sar(W0 * b0 - W0 * b4, 3));
  uint32_t s1 = static_cast<uint32_t>(sar(181u * (a1 - a5 + a7 - a3) + 128u, 8));
  uint32_t s2 = static_cast<uint32_t>(sar(181u * (a1 - a5 - a7 + a3) + 128u, 8));
  b[0] = trunc16(sar(a0 + a2 + a1 + a5 + 8192u, 14));
  b[8] = trunc16(sar(a4 + a6 + s1 + 8192u, 14));
  b[16] = trunc16(sar(a4 - a6 + s2 + 8192u, 14));
  b[24] = trunc16(sar(a0 - a2 + a7 + a3 + 8192u, 14));
  b[32] = trunc16(sar(a0 - a2 - a7 - a3 + 8192u, 14));
  b[40] = trunc16(sar(a4 - a6 - s2 + 8192u, 14));
  b[48] = trunc16(sar(a4 + a6 - s1 + 8192u, 14));
  b[56] = trunc16(sar(a0 + a2 - a1 - a5 + 8192u, 14));
}
}  // namespace

// The fast versions (wmv2_idct_simd.cpp) are tested against these.
void wmv2_idct8x8_reference(int16_t* block) {
  // Rows must come before columns. The two passes round and truncate differently, so swapping them
  // would change the output bits. The coefficients in block are replaced by the result.
  for (int i = 0; i < 8; ++i) idct_row(block + 8 * i);
  for (int i = 0; i < 8; ++i) idct_col(block + i);
}

// Overwrites the 8x8 destination without reading it. The block is used as work space and no longer
// holds coefficients afterwards.
void wmv2_idct_put_reference(uint8_t* dst, ptrdiff_t stride, int16_t* block) {
  wmv2_idct8x8_reference(block);
  for (int y = 0; y < 8; ++y, dst += stride)
    for (int x = 0; x < 8; ++x) dst[x] = clip_u8(block[8 * y + x]);
}

// Adds the transformed block to the samples already in dst, so the prediction must be in place
// first. Clipping follows the addition: 250 plus 10 gives 255. The coefficients are destroyed here
// too.
void wmv2_idct_add_reference(uint8_t* dst, ptrdiff_t stride, int16_t* block) {
  wmv2_idct8x8_reference(block);
  for (int y = 0; y < 8; ++y, dst += stride)
    for (int x = 0; x < 8; ++x) dst[x] = clip_u8(dst[x] + block[8 * y + x]);
}

// [SECTION] Half-block inverse transforms
namespace {
// Weights for the half-block kernels, on a larger scale than W0..W7. They are used in 64-bit
// arithmetic, so the sums of products do not wrap as they do in the 8x8 transform.
constexpr int64_t C1 = 22725, C2 = 21407, C3 = 19266, C4 = 16383, C5 = 12873, C6 = 8867, C7 = 4520;

// Eight-point kernel over x[0], x[step], ... x[7*step] with rounding r and shift s.
inline void kernel8(const int64_t* x, int64_t r, int s, int64_t* out) {
  // The rounding term r goes into the even sums alone. Each output uses exactly one even sum, so
  // it is rounded once.
  int64_t e0 = C4 * x[0] + C2 * x[2] + C4 * x[4] + C6 * x[6] + r;
  int64_t e1 = C4 * x[0] + C6 * x[2] - C4 * x[4] - C2 * x[6] + r;
  int64_t e2 = C4 * x[0] - C6 * x[2] - C4 * x[4] + C2 * x[6] + r;
  int64_t e3 = C4 * x[0] - C2 * x[2] + C4 * x[4] - C6 * x[6] + r;
  int64_t o0 = C1 * x[1] + C3 * x[3] + C5 * x[5] + C7 * x[7];
  int64_t o1 = C3 * x[1] - C7 * x[3] - C1 * x[5] - C5 * x[7];
  int64_t o2 = C5 * x[1] - C1 * x[3] + C7 * x[5] + C3 * x[7];
  int64_t o3 = C7 * x[1] - C5 * x[3] + C3 * x[5] - C1 * x[7];
  // As in the 8x8 transform, outputs k and 7-k are the sum and the difference of the same even and
  // odd parts.
  out[0] = (e0 + o0) >> s;
  out[1] = (e1 + o1) >> s;
  out[2] = (e2 + o2) >> s;
  out[3] = (e3 + o3) >> s;
  out[4] = (e3 - o3) >> s;
  out[5] = (e2 - o2) >> s;
  out[6] = (e1 - o1) >> s;
  out[7] = (e0 - o0) >> s;
}

// Four-point kernel. The weights are parameters because the two callers split the scaling
// differently: one uses 2896, 3784, 1567 with a shift of 17, the other weights about eight times
// larger with a shift of 11. As in kernel8, r enters through the even sums g and l.
inline void kernel4(const int64_t* x, int64_t p1, int64_t p2, int64_t p3, int64_t r, int s, int64_t* out) {
  int64_t g = p1 * (x[0] + x[2]) + r, l = p1 * (x[0] - x[2]) + r;
  int64_t h = p2 * x[1] + p3 * x[3], m = p3 * x[1] - p2 * x[3];
  out[0] = (g + h) >> s;
  out[1] = (l + m) >> s;
  out[2] = (l - m) >> s;
  out[3] = (g - h) >> s;
}
}  // namespace

// Adds a residual 8 samples wide and 4 high, read from the first four rows of block, which is left
// unchanged. With only coefficient 0 set to 64, the row pass gives 512 and the column pass (2896 *
// 512 + 65536) >> 17 = 11 for each sample.
void wmv2_idct8x4_add(uint8_t* dst, ptrdiff_t stride, int16_t* block) {
  int64_t tmp[4][8];
  for (int r = 0; r < 4; ++r) {
    const int16_t* row = block + 8 * r;
    bool dc_only = true;
    for (int k = 1; k < 8; ++k) dc_only = dc_only && row[k] == 0;
    // This branch is more than a shortcut. C4 is 16383, not 16384, so kernel8 can fall one short
    // of 8 * row[0]: for 1025 it gives 8199 where this gives 8200. Removing the branch would
    // change decoded samples.
    if (dc_only) {
      int16_t v = trunc16(8 * static_cast<int32_t>(row[0]));
      for (int k = 0; k < 8; ++k) tmp[r][k] = v;
      continue;
    }
    int64_t x[8], o[8];
    for (int k = 0; k < 8; ++k) x[k] = row[k];
    kernel8(x, 1024, 11, o);
    // Intermediate values wrap to 16 bits between the passes, like those of the 8x8 transform.
    for (int k = 0; k < 8; ++k) tmp[r][k] = trunc16(static_cast<int32_t>(o[k]));
  }
  for (int c = 0; c < 8; ++c) {
    int64_t x[4] = {tmp[0][c], tmp[1][c], tmp[2][c], tmp[3][c]}, o[4];
    kernel4(x, 2896, 3784, 1567, 65536, 17, o);
    for (int r = 0; r < 4; ++r) {
      uint8_t& d = dst[r * stride + c];
      d = clip_u8(d + static_cast<int>(o[r]));
    }
  }
}

// Adds a residual 4 samples wide and 8 high. The coefficients still lie eight apart per row, so
// columns 4..7 of block are ignored. The row pass has no special case for a lone first
// coefficient, unlike wmv2_idct8x4_add.
void wmv2_idct4x8_add(uint8_t* dst, ptrdiff_t stride, int16_t* block) {
  int64_t tmp[8][4];
  for (int r = 0; r < 8; ++r) {
    int64_t x[4] = {block[8 * r], block[8 * r + 1], block[8 * r + 2], block[8 * r + 3]}, o[4];
    kernel4(x, 23170, 30274, 12540, 1024, 11, o);
    for (int k = 0; k < 4; ++k) tmp[r][k] = trunc16(static_cast<int32_t>(o[k]));
  }
  for (int c = 0; c < 4; ++c) {
    int64_t x[8], o[8];
    for (int r = 0; r < 8; ++r) x[r] = tmp[r][c];
    // 32 * C4 is 524256, slightly below half of 2^20, and acts as if 32 had been added to x[0]
    // before weighting. Rounding with an exact half could change results near a tie.
    kernel8(x, 32 * C4, 20, o);
    for (int r = 0; r < 8; ++r) {
      uint8_t& d = dst[r * stride + c];
      d = clip_u8(d + static_cast<int>(o[r]));
    }
  }
}

// [SECTION] Half-sample motion compensation
namespace {
// W is the block width; a compile-time width lets the compiler unroll and vectorise.
template <int W>
void put_halfpel(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride, int fx, int fy,
                 int h, bool no_rounding) {
  // The flag affects how fractions round: the mean of 1 and 2 is 2 normally and 1 with
  // no_rounding. For four samples summing to 2, the results are 1 and 0.
  const int r1 = no_rounding ? 0 : 1;
  const int r2 = no_rounding ? 1 : 2;
  // A whole-sample copy reads just W by h samples. A set fx needs one more column on the right and
  // a set fy one more row below, and these must be readable.
  if (!fx && !fy) {
    for (int y = 0; y < h; ++y, dst += dst_stride, src += src_stride) std::memcpy(dst, src, W);
  } else if (fx && !fy) {
    for (int y = 0; y < h; ++y, dst += dst_stride, src += src_stride)
      for (int x = 0; x < W; ++x) dst[x] = static_cast<uint8_t>((src[x] + src[x + 1] + r1) >> 1);
  } else if (!fx && fy) {
    for (int y = 0; y < h; ++y, dst += dst_stride, src += src_stride)
      for (int x = 0; x < W; ++x) dst[x] = static_cast<uint8_t>((src[x] + src[x + src_stride] + r1) >> 1);
  } else {
    // The four samples are summed before a single rounding. Averaging twice would round twice: for
    // 0, 1, 0, 0 it could give 1, where this gives 0.
    for (int y = 0; y < h; ++y, dst += dst_stride, src += src_stride)
      for (int x = 0; x < W; ++x)
        dst[x] = static_cast<uint8_t>(
            (src[x] + src[x + 1] + src[x + src_stride] + src[x + src_stride + 1] + r2) >> 2);
  }
}
}  // namespace

void interpolate_halfpel_block(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                               int fx, int fy, int w, int h, bool no_rounding) {
  // Other widths are handled one column at a time below. The result is the same, since each output
  // depends on its own source neighbours alone; just the speed differs.
  if (w == 16) return put_halfpel<16>(dst, dst_stride, src, src_stride, fx, fy, h, no_rounding);
  if (w == 8) return put_halfpel<8>(dst, dst_stride, src, src_stride, fx, fy, h, no_rounding);
  for (int x = 0; x < w; ++x)
    put_halfpel<1>(dst + x, dst_stride, src + x, src_stride, fx, fy, h, no_rounding);
}

// [SECTION] Four-tap filtered motion compensation
namespace {
// The weights -1, 9, 9, -1 add up to 16, so a flat area keeps its value: four samples of 100 give
// (1800 - 200 + 8) >> 4 = 100. Near sharp edges the filter overshoots, hence the clip: 0, 255,
// 255, 0 gives 287, stored as 255.
inline int tap4(int a, int b, int c, int d) { return clip_u8((9 * (b + c) - a - d + 8) >> 4); }

// H over an 8-wide block of `rows` rows starting at src.
void filter_h(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int rows) {
  // Each row reads columns -1 to 9 of the source, one to the left of the block and two beyond its
  // right side.
  for (int y = 0; y < rows; ++y, dst += ds, src += ss)
    for (int x = 0; x < 8; ++x)
      dst[x] = static_cast<uint8_t>(tap4(src[x - 1], src[x], src[x + 1], src[x + 2]));
}
// Reads rows -1 to 9 around the 8x8 block, so src needs one valid row above and two below the
// block.
void filter_v(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss) {
  for (int y = 0; y < 8; ++y, dst += ds, src += ss)
    for (int x = 0; x < 8; ++x)
      dst[x] = static_cast<uint8_t>(tap4(src[x - ss], src[x], src[x + ss], src[x + 2 * ss]));
}
// Ties round up, with no counterpart to the no_rounding flag of the half-sample code.
void average_into(uint8_t* dst, ptrdiff_t ds, const uint8_t* a, ptrdiff_t as, const uint8_t* b,
                  ptrdiff_t bs) {
  for (int y = 0; y < 8; ++y, dst += ds, a += as, b += bs)
    for (int x = 0; x < 8; ++x) dst[x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
}
}  // namespace

// Modes 0 to 3 move right in quarter-sample steps: copy, mean of H and the left sample, H, mean of
// H and the right sample. Modes 4 to 7 are half a sample down and use vertical filtering. dst must
// not overlap src, because several modes write it while still reading src.
void mspel_block(int mode, uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss) {
  uint8_t h[11 * 8];  // H on rows -1 .. 9
  uint8_t hv[8 * 8];
  uint8_t t[8 * 8];
  switch (mode) {
    case 0:
      for (int y = 0; y < 8; ++y) std::copy_n(src + y * ss, 8, dst + y * ds);
      break;
    case 1:
      filter_h(t, 8, src, ss, 8);
      average_into(dst, ds, t, 8, src, ss);
      break;
    case 2:
      filter_h(dst, ds, src, ss, 8);
      break;
    case 3:
      filter_h(t, 8, src, ss, 8);
      average_into(dst, ds, t, 8, src + 1, ss);
      break;
    case 4:
      filter_v(dst, ds, src, ss);
      break;
    case 5:
      // Starting one row above the block puts source row -1 in row 0 of h, so h + 8 is block row
      // 0. The vertical filter then finds its one row above and two below inside h, which is why
      // 11 rows are filtered. H is already clipped to 8 bits here, so swapping the two filters
      // could change the result.
      filter_h(h, 8, src - ss, ss, 11);
      filter_v(hv, 8, h + 8, 8);
      filter_v(t, 8, src, ss);
      average_into(dst, ds, t, 8, hv, 8);
      break;
    case 6:
      filter_h(h, 8, src - ss, ss, 11);
      filter_v(dst, ds, h + 8, 8);
      break;
    // Mirror of mode 5: the vertical half comes from the column to the right, so src + 1 is
    // filtered while hv stays the same.
    case 7:
      filter_h(h, 8, src - ss, ss, 11);
      filter_v(hv, 8, h + 8, 8);
      filter_v(t, 8, src + 1, ss);
      average_into(dst, ds, t, 8, hv, 8);
      break;
    // A mode outside 0..7 leaves dst untouched.
    default:
      break;
  }
}

// [SECTION] Deblocking
namespace {
// Indexed by the quantiser, so coarser quantisation permits larger corrections. Entry 0 is 0,
// which makes the filter leave the samples unchanged.
constexpr int kStrength[32] = {0, 1, 1, 2, 2, 3, 3, 4, 4,  4,  5,  5,  5,  6,  6,  7,
                               7, 7, 8, 8, 8, 9, 9, 9, 10, 10, 10, 11, 11, 11, 12, 12};

// a b | c d across the edge; `step` walks across it.
inline void filter_edge_samples(uint8_t* p, ptrdiff_t step, int strength) {
  // Example with strength 5 and samples 100, 100, 108, 108: delta is (-8 + 32) / 8 = 3, so d1 = 3
  // and d2 = -1, giving 101, 103, 105, 107. With 132 on the far side delta is 12, at least twice
  // the strength, so d1 is 0 and the step is kept as picture content. In between, the correction
  // shrinks as delta grows.
  int a = p[-2 * step], b = p[-step], c = p[0], d = p[step];
  int delta = (a - d + 4 * (c - b)) / 8;  // division truncates toward zero
  int d1;
  if (delta < -2 * strength)
    d1 = 0;
  else if (delta < -strength)
    d1 = -2 * strength - delta;
  else if (delta < strength)
    d1 = delta;
  else if (delta < 2 * strength)
    d1 = 2 * strength - delta;
  else
    d1 = 0;
  b = clip_u8(b + d1);
  c = clip_u8(c - d1);
  int ad1 = std::abs(d1) >> 1;
  // The outer samples move by at most half of |d1|, so they stay put whenever the inner correction
  // is 0 or 1 in size.
  int d2 = std::clamp((a - d) / 4, -ad1, ad1);
  // No clip is needed for the outer pair: d2 is at most a quarter of a - d and has its sign, so
  // both samples move toward each other and stay within 0..255.
  p[-2 * step] = static_cast<uint8_t>(a - d2);
  p[-step] = static_cast<uint8_t>(b);
  p[0] = static_cast<uint8_t>(c);
  p[step] = static_cast<uint8_t>(d + d2);
}
}  // namespace

// The edge lies between rows p - stride and p. Eight columns are filtered, changing two rows on
// each side, so two rows above p must exist.
void wmv2_deblock_horizontal_edge_reference(uint8_t* p, ptrdiff_t stride, int qscale) {
  int s = kStrength[qscale & 31];
  for (int x = 0; x < 8; ++x) filter_edge_samples(p + x, stride, s);
}

// The edge lies between columns -1 and 0 of p; the samples p[-2] to p[1] of eight rows are
// changed.
void wmv2_deblock_vertical_edge_reference(uint8_t* p, ptrdiff_t stride, int qscale) {
  int s = kStrength[qscale & 31];
  for (int y = 0; y < 8; ++y) filter_edge_samples(p + y * stride, 1, s);
}

#if defined(__SSE2__)

namespace {

// x / 2^k rounded toward zero, as C division does.
template <int k>
inline __m128i div_pow2(__m128i x) {
  // The bias applies to negative lanes alone, where a bare shift would round down: for -9 and k =
  // 3, (-9 + 7) >> 3 is -1, as in C, while -9 >> 3 is -2.
  const __m128i bias = _mm_and_si128(_mm_srai_epi16(x, 15), _mm_set1_epi16((1 << k) - 1));
  return _mm_srai_epi16(_mm_add_epi16(x, bias), k);
}

// filter_edge_samples on eight lines at once, samples widened to 16 bits
// (every intermediate fits). The piecewise d1 is written as
// sign(delta) * max(0, |delta| - 2 max(0, |delta| - s)), which equals it.
inline void filter_edge_vectors(__m128i& a, __m128i& b, __m128i& c, __m128i& d, int strength) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i s = _mm_set1_epi16(static_cast<int16_t>(strength));
  const __m128i delta =
      div_pow2<3>(_mm_add_epi16(_mm_sub_epi16(a, d), _mm_slli_epi16(_mm_sub_epi16(c, b), 2)));
  const __m128i sign = _mm_srai_epi16(delta, 15);
  const __m128i mag = _mm_max_epi16(delta, _mm_sub_epi16(zero, delta));
  // With s = 5, a magnitude of 7 gives over = 2 and r = 3, and a magnitude of 12 gives over = 7
  // and r = 0, matching the branches of the scalar filter.
  const __m128i over = _mm_max_epi16(_mm_sub_epi16(mag, s), zero);
  const __m128i r = _mm_max_epi16(_mm_sub_epi16(mag, _mm_add_epi16(over, over)), zero);
  // Restores the sign without a branch: sign is all ones in negative lanes, where xor and
  // subtraction negate r, and zero elsewhere.
  const __m128i d1 = _mm_sub_epi16(_mm_xor_si128(r, sign), sign);
  const __m128i lim = _mm_srli_epi16(r, 1);
  // Must be computed from a and d before they are updated below. The min and max form the clamp to
  // -lim..lim.
  const __m128i d2 =
      _mm_max_epi16(_mm_min_epi16(div_pow2<2>(_mm_sub_epi16(a, d)), lim), _mm_sub_epi16(zero, lim));
  const __m128i max8 = _mm_set1_epi16(255);
  b = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(b, d1), zero), max8);
  c = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(c, d1), zero), max8);
  a = _mm_sub_epi16(a, d2);
  d = _mm_add_epi16(d, d2);
}

inline __m128i load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
// The pack narrows to bytes with unsigned saturation; the low eight bytes are then written.
inline void store8(uint8_t* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}
// memcpy allows an unaligned address and reads exactly four bytes, so nothing beyond the edge
// samples is touched.
inline __m128i load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void store4(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

}  // namespace

void wmv2_deblock_horizontal_edge(uint8_t* p, ptrdiff_t stride, int qscale) {
  // All four rows are loaded before any is stored, so every line is filtered from its original
  // samples.
  __m128i a = load8(p - 2 * stride), b = load8(p - stride), c = load8(p), d = load8(p + stride);
  filter_edge_vectors(a, b, c, d, kStrength[qscale & 31]);
  store8(p - 2 * stride, a);
  store8(p - stride, b);
  store8(p, c);
  store8(p + stride, d);
}

void wmv2_deblock_vertical_edge(uint8_t* p, ptrdiff_t stride, int qscale) {
  // Eight rows of the four samples p[-2..1] turned into four vectors of eight
  // lines, filtered, and turned back.
  uint8_t* q = p - 2;
  // lo holds rows 0..3 and hi rows 4..7, four bytes per row.
  const __m128i lo = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(q), load4(q + stride)),
                                        _mm_unpacklo_epi32(load4(q + 2 * stride), load4(q + 3 * stride)));
  const __m128i hi = _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(q + 4 * stride), load4(q + 5 * stride)),
                                        _mm_unpacklo_epi32(load4(q + 6 * stride), load4(q + 7 * stride)));
  // Three rounds of byte interleaving transpose the samples. After the first, rows 0 and 4 are
  // neighbours; after the second, even rows are in u0 and odd rows in u1; after the third, ab
  // holds the eight a samples followed by the eight b samples, and cd likewise.
  const __m128i t0 = _mm_unpacklo_epi8(lo, hi), t1 = _mm_unpackhi_epi8(lo, hi);
  const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
  const __m128i ab = _mm_unpacklo_epi8(u0, u1), cd = _mm_unpackhi_epi8(u0, u1);
  const __m128i zero = _mm_setzero_si128();
  __m128i a = _mm_unpacklo_epi8(ab, zero), b = _mm_unpackhi_epi8(ab, zero);
  __m128i c = _mm_unpacklo_epi8(cd, zero), d = _mm_unpackhi_epi8(cd, zero);
  filter_edge_vectors(a, b, c, d, kStrength[qscale & 31]);
  // Two interleaves undo the transposition: w0 pairs a with c and w1 pairs b with d, so merging
  // them yields a, b, c, d for each row in turn.
  const __m128i ab2 = _mm_packus_epi16(a, b), cd2 = _mm_packus_epi16(c, d);
  const __m128i w0 = _mm_unpacklo_epi8(ab2, cd2), w1 = _mm_unpackhi_epi8(ab2, cd2);
  __m128i rows = _mm_unpacklo_epi8(w0, w1);  // rows 0..3
  // Each step writes the lowest four bytes and shifts the next row down into their place.
  for (int y = 0; y < 4; ++y, rows = _mm_srli_si128(rows, 4)) store4(q + y * stride, rows);
  rows = _mm_unpackhi_epi8(w0, w1);  // rows 4..7
  for (int y = 4; y < 8; ++y, rows = _mm_srli_si128(rows, 4)) store4(q + y * stride, rows);
}

#else

// Without SSE2 the scalar filters do the work, behind the same function names.
void wmv2_deblock_horizontal_edge(uint8_t* p, ptrdiff_t stride, int qscale) {
  wmv2_deblock_horizontal_edge_reference(p, stride, qscale);
}
void wmv2_deblock_vertical_edge(uint8_t* p, ptrdiff_t stride, int qscale) {
  wmv2_deblock_vertical_edge_reference(p, stride, qscale);
}

#endif

}  // namespace wmv
