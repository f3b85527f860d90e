// VC-1 motion compensation kernels and block writers.
#include "decoder/vc1_mc.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "decoder/vc1_mc_simd.hpp"

#if defined(WMV_VC1_SSE2)
#include <emmintrin.h>
#endif

namespace wmv {

namespace {

// Builds the prediction for VC-1 macroblocks from reference pictures and writes intra and residual
// 8x8 blocks into the picture being decoded. The entry points turn macroblock and block indices
// into plane positions, then predict straight into the plane when the block fits, or into a
// temporary block that is stored cropped. On the way, a vector is split into a whole-sample move
// and a fraction, source_block supplies readable samples, and a kernel chosen by block size and
// CPU filters them. Residuals are added to what the picture already holds, so prediction of a
// block must come before its residual.
struct PlaneRef {
  const uint8_t* data;
  int w, h;  // readable extent
  int stride;
};
// Rows are packed, so w serves both as the width and as the distance between rows.
struct PlaneMut {
  uint8_t* data;
  int w, h;
};

// The visible size limits only the readable extent; the stride stays the full plane width. With a
// 1088-row plane and edge_h 1080, rows 1080 to 1087 are read as row 1079. An edge of 0 means the
// whole plane.
PlaneRef luma(const YuvFrame& f, const Vc1McParams& p) {
  int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
  return {f.y.data(), p.edge_w > 0 ? std::min(p.edge_w, w) : w, p.edge_h > 0 ? std::min(p.edge_h, h) : h, w};
}
PlaneRef chroma(const YuvFrame& f, int c, const Vc1McParams& p) {
  int w = static_cast<int>(f.width / 2), h = static_cast<int>(f.height / 2);
  // Halving rounds up so that an odd visible width keeps its last chroma column: edge_w 175 gives
  // 88 columns, capped at the plane width.
  int ew = p.edge_w > 0 ? std::min((p.edge_w + 1) / 2, w) : w;
  int eh = p.edge_h > 0 ? std::min((p.edge_h + 1) / 2, h) : h;
  return {c == 0 ? f.u.data() : f.v.data(), ew, eh, w};
}
PlaneMut luma_mut(YuvFrame& f) { return {f.y.data(), static_cast<int>(f.width), static_cast<int>(f.height)}; }
PlaneMut chroma_mut(YuvFrame& f, int c) {
  return {c == 0 ? f.u.data() : f.v.data(), static_cast<int>(f.width / 2), static_cast<int>(f.height / 2)};
}

inline uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
// Block values are 32-bit: the sum with the prediction or level is taken in
// 64 bits so values near the 32-bit limits clamp instead of wrapping.
inline uint8_t clip8_wide(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

// Copies n (0..32) bytes with at most two fixed-size moves each way.
inline void copy_small(uint8_t* d, const uint8_t* s, int n) {
  // The two moves overlap when n is below 32: for n = 20 they cover bytes 0..15 and 4..19, and the
  // shared bytes get the same values twice. Above 32 a gap would open between them.
  if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else {
    for (int i = 0; i < n; ++i) d[i] = s[i];
  }
}

// Sets n (0..32) bytes to v.
inline void fill_small(uint8_t* d, uint8_t v, int n) {
  // Same overlapping scheme as copy_small, with a prepared pattern as the source so that both
  // moves have a fixed size.
  uint8_t pattern[16];
  std::memset(pattern, v, 16);
  if (n >= 16) {
    std::memcpy(d, pattern, 16);
    std::memcpy(d + n - 16, pattern, 16);
  } else if (n >= 8) {
    std::memcpy(d, pattern, 8);
    std::memcpy(d + n - 8, pattern, 8);
  } else {
    for (int i = 0; i < n; ++i) d[i] = v;
  }
}

// Points `src` at the sample (x, y) with a footprint of [x - before, x + w + after)
// by [y - before, y + h + after). Out-of-plane footprints are copied into
// `scratch` (stride `kScratch`) with clamped coordinates.
constexpr int kScratch = 32;
// The largest footprint the predictors ask for is 16 + 1 + 2 = 19 samples a side, which fits the
// 32x32 scratch. Positions are 64-bit, so a vector pointing far outside the plane is clamped
// without overflow.
[[gnu::noinline]] const uint8_t* edge_source_block(const PlaneRef& p, int64_t x, int64_t y, int w, int h,
                                                   int before, int after, uint8_t* scratch, int& stride) {
  const int fw = w + before + after, fh = h + before + after;
  // Each footprint row: the first column repeated, the columns inside, the
  // last column repeated.
  const int64_t first = x - before;
  // Counts the footprint columns left of the plane. For x = -3, before = 1, w = 16, after = 2, the
  // footprint starts at -4 and is 19 wide, so left is 4 and, in a wide plane, inside_end is 19.
  const int left = static_cast<int>(std::clamp<int64_t>(-first, 0, fw));
  // The lower bound of left keeps the middle part from having a negative length. A footprint
  // wholly right of the plane gives left = inside_end = 0, and the last column fills the entire
  // row.
  const int inside_end = static_cast<int>(std::clamp<int64_t>(int64_t{p.w} - first, left, fw));
  // Footprints that leave the plane only above or below (most of them) take
  // whole scratch rows from inside a plane row, in one fixed-size move.
  const bool whole_rows = left == 0 && inside_end == fw && first + kScratch <= p.w;
  // No clamped row index equals -1, so row 0 of the scratch is built from the plane and the repeat
  // below has a row above it to copy.
  int64_t previous = -1;
  for (int j = 0; j < fh; ++j) {
    // Clamped indices do not decrease with j, so equal ones are neighbours and comparing with the
    // previous row finds each repeat.
    const int64_t sy = std::clamp<int64_t>(y - before + j, 0, p.h - 1);
    uint8_t* out = scratch + j * kScratch;
    if (sy == previous) {
      // Rows above or below the plane repeat the row already built.
      std::memcpy(out, out - kScratch, kScratch);
      continue;
    }
    previous = sy;
    const uint8_t* row = p.data + sy * p.stride;
    if (whole_rows) {
      std::memcpy(out, row + first, kScratch);
      continue;
    }
    fill_small(out, row[0], left);
    copy_small(out + left, row + first + left, inside_end - left);
    fill_small(out + inside_end, row[p.w - 1], fw - inside_end);
  }
  stride = kScratch;
  // Skips the leading rows and columns, so the kernels can index backwards from the returned
  // sample just as they do inside a plane.
  return scratch + before * kScratch + before;
}

// The footprint inside the plane (the common case) is read in place.
inline const uint8_t* source_block(const PlaneRef& p, int64_t x, int64_t y, int w, int h, int before,
                                   int after, uint8_t* scratch, int& stride) {
  // Compares with the readable extent, not the stride: a block reaching into the columns beyond
  // the visible width takes the edge path although that memory exists.
  if (x - before >= 0 && y - before >= 0 && x + w + after <= p.w && y + h + after <= p.h) [[likely]] {
    stride = p.stride;
    return p.data + y * p.stride + x;
  }
  return edge_source_block(p, x, y, w, h, before, after, scratch, stride);
}

// Crops at the right and bottom borders only, so x and y must not be negative. A block starting
// past either border stores nothing.
void store_block(PlaneMut& p, int x, int y, const uint8_t* blk, int stride, int w, int h) {
  int cw = std::min(w, p.w - x), ch = std::min(h, p.h - y);
  for (int j = 0; j < ch; ++j) std::copy_n(blk + j * stride, cw, p.data + (y + j) * p.w + x);
}

// Indexed by the quarter-sample fraction, for the samples at -1, 0, +1 and +2. Rows 1 and 3 mirror
// each other and sum to 64, while the half-sample row sums to 16, which is why the kernels shift
// by 6 or 4.
constexpr int kTaps[4][4] = {{0, 64, 0, 0}, {-4, 53, 18, -3}, {-1, 9, 9, -1}, {-3, 18, 53, -4}};

void predict_luma(const PlaneRef& ref, int x0, int y0, Vc1Mv mv, int size, const Vc1McParams& p, uint8_t* dst,
                  int ds) {
  // The shift rounds down, so the fraction left in the low two bits points forward for negative
  // vectors too: -5 becomes -2 whole samples plus 3 quarters, which is -1.25.
  int64_t X = int64_t{x0} + (mv.x >> 2), Y = int64_t{y0} + (mv.y >> 2);
  uint8_t scratch[kScratch * kScratch];
  int stride = 0;
  // A whole-sample vector copies the block: no filter footprint around it.
  const bool whole = (mv.x & 3) == 0 && (mv.y & 3) == 0;
  if (p.mode == 0) {
    // The bilinear kernel reads the next row and column even where one of its two fractions is
    // zero, so a fractional vector asks for both.
    const uint8_t* src = source_block(ref, X, Y, size, size, 0, whole ? 0 : 1, scratch, stride);
    // The scale of 4 with fractions 0 or 2 gives half-sample steps; the lowest bit of the vector
    // is masked off.
    vc1_bilinear_block_fast(dst, ds, src, stride, size, size, mv.x & 2, mv.y & 2, 4, p.rnd);
  } else {
    // Four taps need one sample before the block and two after it, on both axes.
    const uint8_t* src = source_block(ref, X, Y, size, size, whole ? 0 : 1, whole ? 0 : 2, scratch, stride);
    vc1_bicubic_block_fast(dst, ds, src, stride, size, mv.x & 3, mv.y & 3, p.rnd);
  }
}

// The chroma vector (quarter chroma samples) of a luma vector, with the
// fast-chroma rounding of odd components when the sequence asks for it.
Vc1Mv chroma_vector(Vc1Mv mv, const Vc1McParams& p, bool backward) {
  // Chroma planes have half the luma resolution, so halving the number keeps the unit at quarter
  // samples. Remainder 3 rounds up: 5 becomes 2, 6 becomes 3 and 7 becomes 4.
  int32_t cx = derive_vc1_chroma_mv(mv.x), cy = derive_vc1_chroma_mv(mv.y);
  if (p.fastuvmc) {
    auto adjust = [backward](int32_t c) {
      if ((c & 1) == 0) return c;
      // Forward vectors round odd components toward zero (3 to 2, -3 to -2), backward ones away
      // from it (3 to 4, -3 to -4). Either way the result is even, leaving a fraction of 0 or a
      // half.
      bool toward_zero = !backward;
      if (c > 0) return toward_zero ? c - 1 : c + 1;
      return toward_zero ? c + 1 : c - 1;
    };
    cx = adjust(cx);
    cy = adjust(cy);
  }
  return {cx, cy};
}

void predict_chroma(const YuvFrame& ref, uint32_t mb_row, uint32_t mb_col, Vc1Mv mv, const Vc1McParams& p,
                    bool backward, uint8_t* dst_u, uint8_t* dst_v, int ds) {
  const auto [cx, cy] = chroma_vector(mv, p, backward);
  // Splits the vector as predict_luma does, from the macroblock's 8x8 chroma position.
  int64_t X = int64_t{8} * mb_col + (cx >> 2), Y = int64_t{8} * mb_row + (cy >> 2);
  for (int c = 0; c < 2; ++c) {
    uint8_t scratch[kScratch * kScratch];
    int stride = 0;
    const uint8_t* src =
        source_block(chroma(ref, c, p), X, Y, 8, 8, 0, (cx & 3) || (cy & 3) ? 1 : 0, scratch, stride);
    // Quarter fractions are doubled to match the scale of 8, so 3 quarters is passed as 6 of 8.
    vc1_bilinear_block_fast(c == 0 ? dst_u : dst_v, ds, src, stride, 8, 8, 2 * (cx & 3), 2 * (cy & 3), 8,
                            p.rnd);
  }
}

// For (5, 1, 3) this takes max(1, min(5, 3)) = 3.
int32_t median3(int32_t a, int32_t b, int32_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

namespace {

// Fast kernels: the same arithmetic as vc1_bicubic_block / vc1_bilinear_block
// with the block size fixed at compile time, written as flat loops the
// compiler can vectorize. Tested against the reference kernels.
template <int N>
void bicubic_fast(uint8_t* __restrict dst, int ds, const uint8_t* __restrict src, int ss, int fx, int fy,
                  int rnd) {
  if (fx == 0 && fy == 0) {
    for (int j = 0; j < N; ++j) std::copy_n(src + j * ss, N, dst + j * ds);
    return;
  }
  // With one fraction zero, a single pass along the other axis is enough, and step selects whether
  // the taps walk along a row or down a column.
  if (fx == 0 || fy == 0) {
    const bool vertical = fx == 0;
    const int f = vertical ? fy : fx;
    const int t0 = kTaps[f][0], t1 = kTaps[f][1], t2 = kTaps[f][2], t3 = kTaps[f][3];
    const int s = f == 2 ? 4 : 6;
    // The two directions round ties oppositely, and rnd swaps them. For samples 10, 10, 11, 11 at
    // the half position the sum is 168, or 10.5: with rnd 0 the vertical filter gives 175 >> 4 =
    // 10 and the horizontal one 176 >> 4 = 11.
    const int r = vertical ? (f == 2 ? 7 + rnd : 31 + rnd) : (f == 2 ? 8 - rnd : 32 - rnd);
    const int step = vertical ? ss : 1;
    for (int j = 0; j < N; ++j) {
      const uint8_t* q = src + j * ss;
      uint8_t* d = dst + j * ds;
      for (int i = 0; i < N; ++i) {
        int sum = t0 * q[i - step] + t1 * q[i] + t2 * q[i + step] + t3 * q[i + 2 * step];
        int v = (sum + r) >> s;
        d[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
    return;
  }
  static constexpr int kShift[4] = {0, 5, 1, 5};
  // Together with the final shift of 7 this removes the gain of both filters. Two quarter
  // fractions have gain 64 * 64 = 2^12 and shift 5 + 7; two halves have 16 * 16 = 2^8 and shift 1
  // + 7; a mixed pair has 2^10 and shifts 3 + 7.
  const int shift = (kShift[fx] + kShift[fy]) >> 1;
  const int r1 = (1 << (shift - 1)) - 1 + rnd;
  const int v0 = kTaps[fy][0], v1 = kTaps[fy][1], v2 = kTaps[fy][2], v3 = kTaps[fy][3];
  const int h0 = kTaps[fx][0], h1 = kTaps[fx][1], h2 = kTaps[fx][2], h3 = kTaps[fx][3];
  // The vertical pass runs first, so the horizontal pass needs just the current row. Entry i holds
  // column i - 1, and the three extra entries supply the taps beyond the block. Values stay
  // unclamped until the second pass.
  int32_t tmp[N + 3];
  for (int j = 0; j < N; ++j) {
    const uint8_t* q = src + j * ss - 1;
    // N columns in a fixed-length (vectorizable) loop, then the last three.
    for (int i = 0; i < N; ++i) {
      int sum = v0 * q[i - ss] + v1 * q[i] + v2 * q[i + ss] + v3 * q[i + 2 * ss];
      tmp[i] = (sum + r1) >> shift;
    }
    for (int i = N; i < N + 3; ++i) {
      int sum = v0 * q[i - ss] + v1 * q[i] + v2 * q[i + ss] + v3 * q[i + 2 * ss];
      tmp[i] = (sum + r1) >> shift;
    }
    uint8_t* d = dst + j * ds;
    for (int i = 0; i < N; ++i) {
      int sum = h0 * tmp[i] + h1 * tmp[i + 1] + h2 * tmp[i + 2] + h3 * tmp[i + 3];
      int v = (sum + 64 - rnd) >> 7;
      d[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

// N is the block size and E the weight scale, so fractions run from 0 to E - 1.
template <int N, int E>
void bilinear_fast(uint8_t* __restrict dst, int ds, const uint8_t* __restrict src, int ss, int fx, int fy,
                   int rnd) {
  if (fx == 0 && fy == 0) {
    for (int j = 0; j < N; ++j) std::copy_n(src + j * ss, N, dst + j * ds);
    return;
  }
  // Scale 8 uses 32, or 28 when rnd is 1; scale 4 uses 8 or 7. The value 28 does not follow the
  // half-minus-rnd pattern, so it needs its own case.
  const int k = (E == 8 && rnd == 1) ? 28 : E * E / 2 - rnd;
  // The weights sum to E * E. At scale 8 with fx = 2 and fy = 4 they are 24, 8, 24 and 8, summing
  // to 64, which the shift by 6 divides out.
  const int wa = (E - fx) * (E - fy), wb = fx * (E - fy), wc = (E - fx) * fy, wd = fx * fy;
  constexpr int kShiftDiv = E == 8 ? 6 : 4;
  for (int j = 0; j < N; ++j) {
    const uint8_t* a = src + j * ss;
    const uint8_t* c = a + ss;
    uint8_t* d = dst + j * ds;
    for (int i = 0; i < N; ++i) {
      d[i] = static_cast<uint8_t>((wa * a[i] + wb * a[i + 1] + wc * c[i] + wd * c[i + 1] + k) >> kShiftDiv);
    }
  }
}

}  // namespace

#if defined(WMV_VC1_SSE2)

void vc1_bicubic_block_fast(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy,
                            int rnd) {
  // Sizes 8 and 16 go to the vector kernels, with AVX2 picked at run time when the CPU has it;
  // other sizes fall back to the reference kernel.
  if (size == 16 || size == 8) {
    if (vc1_has_avx2()) return avx2::vc1_bicubic_block(dst, ds, src, ss, size, fx, fy, rnd);
    return sse2::vc1_bicubic_block(dst, ds, src, ss, size, fx, fy, rnd);
  }
  vc1_bicubic_block(dst, ds, src, ss, size, fx, fy, rnd);
}

void vc1_bilinear_block_fast(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h, int fx, int fy,
                             int scale, int rnd) {
  // The vector kernels take one size for both dimensions, so blocks that are not square go to the
  // reference kernel.
  if (w == h && (w == 16 || w == 8) && (scale == 4 || scale == 8)) {
    if (vc1_has_avx2()) return avx2::vc1_bilinear_block(dst, ds, src, ss, w, fx, fy, scale, rnd);
    return sse2::vc1_bilinear_block(dst, ds, src, ss, w, fx, fy, scale, rnd);
  }
  vc1_bilinear_block(dst, ds, src, ss, w, h, fx, fy, scale, rnd);
}

#else

void vc1_bicubic_block_fast(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy,
                            int rnd) {
  // Each supported size gets its own template instance, so the loop bounds are constants.
  if (size == 16) return bicubic_fast<16>(dst, ds, src, ss, fx, fy, rnd);
  if (size == 8) return bicubic_fast<8>(dst, ds, src, ss, fx, fy, rnd);
  vc1_bicubic_block(dst, ds, src, ss, size, fx, fy, rnd);
}

void vc1_bilinear_block_fast(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h, int fx, int fy,
                             int scale, int rnd) {
  // Covers the combinations the predictors use: luma at scale 4 in both sizes and 8x8 chroma at
  // scale 8.
  if (w == 16 && h == 16 && scale == 4) return bilinear_fast<16, 4>(dst, ds, src, ss, fx, fy, rnd);
  if (w == 8 && h == 8 && scale == 4) return bilinear_fast<8, 4>(dst, ds, src, ss, fx, fy, rnd);
  if (w == 8 && h == 8 && scale == 8) return bilinear_fast<8, 8>(dst, ds, src, ss, fx, fy, rnd);
  vc1_bilinear_block(dst, ds, src, ss, w, h, fx, fy, scale, rnd);
}

#endif

void vc1_bicubic_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int rnd) {
  if (fx == 0 && fy == 0) {
    for (int j = 0; j < size; ++j) std::copy_n(src + j * ss, size, dst + j * ds);
    return;
  }
  if (fx == 0 || fy == 0) {
    bool vertical = fx == 0;
    int f = vertical ? fy : fx;
    const int* t = kTaps[f];
    int s = f == 2 ? 4 : 6;
    int r = vertical ? (f == 2 ? 7 + rnd : 31 + rnd) : (f == 2 ? 8 - rnd : 32 - rnd);
    int step = vertical ? ss : 1;
    for (int j = 0; j < size; ++j) {
      for (int i = 0; i < size; ++i) {
        const uint8_t* q = src + j * ss + i;
        int sum = t[0] * q[-step] + t[1] * q[0] + t[2] * q[step] + t[3] * q[2 * step];
        dst[j * ds + i] = clip8((sum + r) >> s);
      }
    }
    return;
  }
  static constexpr int kShift[4] = {0, 5, 1, 5};
  int shift = (kShift[fx] + kShift[fy]) >> 1;
  int r1 = (1 << (shift - 1)) - 1 + rnd;
  // Room for 16 rows of 16 + 3 columns, so size must not exceed 16 when both fractions are
  // nonzero.
  int32_t tmp[16][19];
  const int* tv = kTaps[fy];
  const int* th = kTaps[fx];
  for (int j = 0; j < size; ++j) {
    for (int i = 0; i < size + 3; ++i) {
      const uint8_t* q = src + j * ss + i - 1;
      int sum = tv[0] * q[-ss] + tv[1] * q[0] + tv[2] * q[ss] + tv[3] * q[2 * ss];
      tmp[j][i] = (sum + r1) >> shift;
    }
  }
  for (int j = 0; j < size; ++j) {
    for (int i = 0; i < size; ++i) {
      // The first pass stored column i - 1 at index i, so index i + 1 is the sample under the
      // output position.
      const int32_t* q = &tmp[j][i + 1];
      int sum = th[0] * q[-1] + th[1] * q[0] + th[2] * q[1] + th[3] * q[2];
      dst[j * ds + i] = clip8((sum + 64 - rnd) >> 7);
    }
  }
}

void vc1_bilinear_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h, int fx, int fy, int e,
                        int rnd) {
  if (fx == 0 && fy == 0) {
    for (int j = 0; j < h; ++j) std::copy_n(src + j * ss, w, dst + j * ds);
    return;
  }
  // The weights are non-negative and sum to e*e, so results stay in 0..255.
  const int k = (e == 8 && rnd == 1) ? 28 : e * e / 2 - rnd;
  const int wa = (e - fx) * (e - fy), wb = fx * (e - fy), wc = (e - fx) * fy, wd = fx * fy;
  // Only scales 4 and 8 are meaningful here, as any other would be divided by 16 regardless of its
  // weight sum.
  const int div_shift = e == 8 ? 6 : 4;
  for (int j = 0; j < h; ++j) {
    const uint8_t* a = src + j * ss;
    const uint8_t* c = a + ss;
    uint8_t* d = dst + j * ds;
    for (int i = 0; i < w; ++i) {
      d[i] = static_cast<uint8_t>((wa * a[i] + wb * a[i + 1] + wc * c[i] + wd * c[i + 1] + k) >> div_shift);
    }
  }
}

namespace {

// The block at (x, y) of a working picture, when it lies wholly inside the
// plane (always, for macroblock-aligned pictures): predictions go straight
// there; otherwise through a temporary block and a cropped store.
uint8_t* block_in_plane(PlaneMut& p, int x, int y, int size) {
  // Tests the right and bottom borders, so callers pass non-negative positions. A null result
  // means the block must be cropped.
  return (x + size <= p.w && y + size <= p.h) ? p.data + static_cast<size_t>(y) * p.w + x : nullptr;
}

// Halves round up, so 10 and 11 average to 11. The output may be the first input with the same
// stride, as the bidirectional fallback does, because each result depends on just the two samples
// at its own position.
void average_into(uint8_t* dst, int ds, const uint8_t* a, const uint8_t* b, int ab_stride, int size) {
#if defined(WMV_VC1_SSE2)
  sse2::vc1_average_block(dst, ds, a, b, ab_stride, size);
#else
  for (int j = 0; j < size; ++j) {
    for (int i = 0; i < size; ++i) {
      dst[j * ds + i] = static_cast<uint8_t>((a[j * ab_stride + i] + b[j * ab_stride + i] + 1) >> 1);
    }
  }
#endif
}

}  // namespace

void vc1_chroma_motion_compensate(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, const YuvFrame& ref,
                                  Vc1Mv mv, const Vc1McParams& p, bool backward_flag) {
  PlaneMut pu = chroma_mut(cur, 0), pv = chroma_mut(cur, 1);
  const int x = 8 * static_cast<int>(mb_col), y = 8 * static_cast<int>(mb_row);
  uint8_t* du = block_in_plane(pu, x, y, 8);
  uint8_t* dv = block_in_plane(pv, x, y, 8);
  // Both chroma planes have the same size, so one stride serves the two destinations.
  if (du && dv) return predict_chroma(ref, mb_row, mb_col, mv, p, backward_flag, du, dv, pu.w);
  uint8_t bu[64], bv[64];
  predict_chroma(ref, mb_row, mb_col, mv, p, backward_flag, bu, bv, 8);
  store_block(pu, x, y, bu, 8, 8, 8);
  store_block(pv, x, y, bv, 8, 8, 8);
}

void vc1_motion_compensate(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, const YuvFrame& ref, Vc1Mv mv,
                           const Vc1McParams& p, bool four_mv, int block, bool backward_flag) {
  int size = four_mv ? 8 : 16;
  // Luma blocks are numbered in raster order: bit 0 picks the right column and bit 1 the lower
  // row, so block 3 lies at (+8, +8).
  int x0 = 16 * static_cast<int>(mb_col) + (four_mv ? 8 * (block & 1) : 0);
  int y0 = 16 * static_cast<int>(mb_row) + (four_mv ? 8 * (block >> 1) : 0);
  PlaneMut py = luma_mut(cur);
  if (uint8_t* d = block_in_plane(py, x0, y0, size)) {
    predict_luma(luma(ref, p), x0, y0, mv, size, p, d, py.w);
  } else {
    uint8_t blk[16 * 16];
    predict_luma(luma(ref, p), x0, y0, mv, size, p, blk, 16);
    store_block(py, x0, y0, blk, 16, size, size);
  }
  // Four-vector callers handle chroma themselves, since one combined vector covers the whole
  // macroblock.
  if (!four_mv) vc1_chroma_motion_compensate(cur, mb_row, mb_col, ref, mv, p, backward_flag);
}

bool vc1_whole_sample_prediction(Vc1Mv mv, const Vc1McParams& p) {
  const Vc1Mv c = chroma_vector(mv, p, false);
  // Whole luma does not imply whole chroma: a component of 4 is one luma sample but becomes 2,
  // half a chroma sample, while 8 becomes 4 and passes. The direction given to chroma_vector has
  // no effect here, because whole luma components yield even chroma ones that the fast rounding
  // leaves alone.
  return ((mv.x | mv.y) & 3) == 0 && ((c.x | c.y) & 3) == 0;
}

namespace {

// Copies a rows x n band at (sx, sy) of `src` to (dx, dy) of `dst` (both
// checked by the caller to lie inside).
void copy_band(const PlaneRef& src, int64_t sx, int64_t sy, PlaneMut& dst, int dx, int dy, int n, int rows) {
  const uint8_t* s = src.data + sy * src.stride + sx;
  uint8_t* d = dst.data + static_cast<ptrdiff_t>(dy) * dst.w + dx;
  // The bands must not overlap, as memcpy requires. Source and destination advance by their own
  // strides.
  for (int j = 0; j < rows; ++j) std::memcpy(d + static_cast<ptrdiff_t>(j) * dst.w, s + j * src.stride, n);
}

}  // namespace

void vc1_copy_macroblock_run(YuvFrame& cur, uint32_t mb_row, uint32_t first_col, uint32_t count,
                             const YuvFrame& ref, Vc1Mv mv, const Vc1McParams& p) {
  const Vc1Mv cv = chroma_vector(mv, p, false);
  const int n = 16 * static_cast<int>(count);
  const int x0 = 16 * static_cast<int>(first_col), y0 = 16 * static_cast<int>(mb_row);
  PlaneMut py = luma_mut(cur), pu = chroma_mut(cur, 0), pv = chroma_mut(cur, 1);
  const PlaneRef ry = luma(ref, p), ru = chroma(ref, 0, p), rv = chroma(ref, 1, p);
  // Whole-sample vectors: the footprint is the run itself, moved. Checked
  // whole before anything is written, so a run that leaves a plane goes
  // macroblock by macroblock (with edge extension) instead.
  const int64_t sx = int64_t{x0} + (mv.x >> 2), sy = int64_t{y0} + (mv.y >> 2);
  // Chroma has its own displacement and is checked against its own extent, since the luma run
  // fitting does not settle the chroma one.
  const int64_t csx = int64_t{x0 / 2} + (cv.x >> 2), csy = int64_t{y0 / 2} + (cv.y >> 2);
  auto inside = [](const PlaneRef& r, int64_t x, int64_t y, int w, int h) {
    return x >= 0 && y >= 0 && x + w <= r.w && y + h <= r.h;
  };
  auto fits = [](const PlaneMut& d, int x, int y, int w, int h) { return x + w <= d.w && y + h <= d.h; };
  const bool whole = ((mv.x | mv.y | cv.x | cv.y) & 3) == 0;
  // The destination test on pu also covers pv, which has equal dimensions.
  if (whole && inside(ry, sx, sy, n, 16) && inside(ru, csx, csy, n / 2, 8) &&
      inside(rv, csx, csy, n / 2, 8) && fits(py, x0, y0, n, 16) && fits(pu, x0 / 2, y0 / 2, n / 2, 8)) {
    copy_band(ry, sx, sy, py, x0, y0, n, 16);
    copy_band(ru, csx, csy, pu, x0 / 2, y0 / 2, n / 2, 8);
    copy_band(rv, csx, csy, pv, x0 / 2, y0 / 2, n / 2, 8);
    return;
  }
  // Handles fractional vectors too, so callers may pass any vector and still get the
  // per-macroblock result.
  for (uint32_t c = first_col; c < first_col + count; ++c)
    vc1_motion_compensate(cur, mb_row, c, ref, mv, p, false, 0, false);
}

Vc1Mv vc1_motion_compensate_4mv(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, const YuvFrame& ref,
                                const Vc1Mv mvs[4], const uint8_t intra[4], const Vc1McParams& p,
                                Vc1Mv* source) {
  int32_t xs[4], ys[4];
  int n = 0;
  for (int b = 0; b < 4; ++b) {
    // Gathers the vectors of blocks whose low intra bit is clear, packed at the front so that n
    // counts them.
    if (intra[b] & 1) continue;
    xs[n] = mvs[b].x;
    ys[n] = mvs[b].y;
    ++n;
  }
  Vc1Mv chroma_src{};
  // With fewer than two inter blocks no chroma is predicted and both returned vectors stay zero.
  bool have_chroma = n >= 2;
  auto combine = [n](int32_t* v) -> int32_t {
    if (n == 4) {
      // Four values give the mean of the middle two: 1, 4, 7 and 20 yield (4 + 7) / 2 = 5, with
      // division truncating toward zero. Components are combined separately, so the result need
      // not equal one of the input vectors.
      std::sort(v, v + 4);
      return (v[1] + v[2]) / 2;
    }
    if (n == 3) return median3(v[0], v[1], v[2]);
    return (v[0] + v[1]) / 2;
  };
  Vc1Mv result{};
  if (have_chroma) {
    chroma_src = {combine(xs), combine(ys)};
    vc1_chroma_motion_compensate(cur, mb_row, mb_col, ref, chroma_src, p, false);
    // This is the derived vector before fast-chroma rounding, which chroma_vector applies inside
    // the prediction. With fastuvmc set it can therefore differ from the vector actually used.
    result = {derive_vc1_chroma_mv(chroma_src.x), derive_vc1_chroma_mv(chroma_src.y)};
  }
  if (source) *source = chroma_src;
  for (int b = 0; b < 4; ++b) {
    if (intra[b] & 1) continue;
    vc1_motion_compensate(cur, mb_row, mb_col, ref, mvs[b], p, true, b, false);
  }
  return result;
}

void vc1_motion_compensate_bidirectional(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, const YuvFrame& fwd,
                                         const YuvFrame& bwd, Vc1Mv fmv, Vc1Mv bmv, const Vc1McParams& p) {
  // Both predictions are kept in temporaries because neither may reach the picture before they are
  // averaged.
  alignas(16) uint8_t fy[256], by[256], fu[64], fv[64], bu[64], bv[64];
  int x0 = 16 * static_cast<int>(mb_col), y0 = 16 * static_cast<int>(mb_row);
  predict_luma(luma(fwd, p), x0, y0, fmv, 16, p, fy, 16);
  predict_chroma(fwd, mb_row, mb_col, fmv, p, false, fu, fv, 8);
  predict_luma(luma(bwd, p), x0, y0, bmv, 16, p, by, 16);
  predict_chroma(bwd, mb_row, mb_col, bmv, p, true, bu, bv, 8);
  PlaneMut py = luma_mut(cur), pu = chroma_mut(cur, 0), pv = chroma_mut(cur, 1);
  uint8_t* dy = block_in_plane(py, x0, y0, 16);
  uint8_t* du = block_in_plane(pu, x0 / 2, y0 / 2, 8);
  uint8_t* dv = block_in_plane(pv, x0 / 2, y0 / 2, 8);
  // The direct path needs room in the three planes together; if one block crosses a border, they
  // all take the cropped path.
  if (dy && du && dv) {
    average_into(dy, py.w, fy, by, 16, 16);
    average_into(du, pu.w, fu, bu, 8, 8);
    average_into(dv, pv.w, fv, bv, 8, 8);
    return;
  }
  // Averages in place over the forward prediction, so no further buffers are needed before the
  // cropped stores.
  average_into(fy, 16, fy, by, 16, 16);
  average_into(fu, 8, fu, bu, 8, 8);
  average_into(fv, 8, fv, bv, 8, 8);
  store_block(py, x0, y0, fy, 16, 16, 16);
  store_block(pu, x0 / 2, y0 / 2, fu, 8, 8, 8);
  store_block(pv, x0 / 2, y0 / 2, fv, 8, 8, 8);
}

namespace {

void extend_plane(uint8_t* data, size_t w, size_t h, size_t ew, size_t eh) {
  // An empty coded area has no last row or column to repeat, and row[ew - 1] would lie before the
  // row.
  if (ew == 0 || eh == 0) return;
  for (size_t y = 0; y < eh; ++y) {
    uint8_t* row = data + y * w;
    std::memset(row + ew, row[ew - 1], w - ew);
  }
  // Must follow the loop above: the last coded row already has its right margin filled, so copying
  // it at full width also fills the bottom-right corner.
  for (size_t y = eh; y < h; ++y) std::memcpy(data + y * w, data + (eh - 1) * w, w);
}

}  // namespace

void extend_vc1_reference_margin(YuvFrame& pic, uint32_t coded_w, uint32_t coded_h) {
  const size_t w = pic.width, h = pic.height;
  const size_t ew = std::min<size_t>(coded_w, w), eh = std::min<size_t>(coded_h, h);
  if (ew == w && eh == h) return;
  extend_plane(pic.y.data(), w, h, ew, eh);
  // Rounds up like the chroma extent used for prediction, so a shared last column or row counts as
  // coded and is not overwritten.
  const size_t cew = std::min((ew + 1) / 2, w / 2), ceh = std::min((eh + 1) / 2, h / 2);
  extend_plane(pic.u.data(), w / 2, h / 2, cew, ceh);
  extend_plane(pic.v.data(), w / 2, h / 2, cew, ceh);
}

namespace {

// Blocks 0 to 3 are the luma quarters in raster order, 4 is U and 5 is V. The sample position is
// returned through x and y.
PlaneMut block_plane(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, int block, int& x, int& y) {
  if (block < 4) {
    x = 16 * static_cast<int>(mb_col) + 8 * (block & 1);
    y = 16 * static_cast<int>(mb_row) + 8 * (block >> 1);
    return luma_mut(cur);
  }
  x = 8 * static_cast<int>(mb_col);
  y = 8 * static_cast<int>(mb_row);
  return chroma_mut(cur, block - 4);
}

}  // namespace

// Whole 8-sample rows use SSE2: the 32-bit values saturate to 16 bits on
// the way, which keeps the clamped result (a value beyond the 16-bit range
// is far outside 0..255 either way).
void put_vc1_intra_block(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, int block, const int32_t* v,
                         int32_t offset) {
  int x, y;
  PlaneMut p = block_plane(cur, mb_row, mb_col, block, x, y);
  // Blocks crossing the right or bottom border are cropped: at x = 16 in a plane 20 wide, 4
  // columns are written. The input still advances 8 values per row.
  int cw = std::min(8, p.w - x), ch = std::min(8, p.h - y);
  for (int j = 0; j < ch; ++j) {
    uint8_t* __restrict row = p.data + (y + j) * p.w + x;
    const int32_t* __restrict in = v + j * 8;
#if defined(WMV_VC1_SSE2)
    // The vector store writes 8 bytes, so cropped rows use the scalar loop, as do offsets outside
    // the range for which saturation is harmless.
    if (cw == 8 && offset >= 0 && offset <= 255) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4));
      // A saturated value stays outside 0..255 after adding an offset of
      // 0..255, so the clamped result is exact.
      const __m128i s = _mm_adds_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(static_cast<int16_t>(offset)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(s, s));
      continue;
    }
#endif
    for (int i = 0; i < cw; ++i) row[i] = clip8_wide(int64_t{in[i]} + offset);
  }
}

// Reads the prediction from the picture and writes the sum back over it, so calling it twice for a
// block would add the residual twice.
void add_vc1_residual_block(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, int block, const int32_t* r) {
  int x, y;
  PlaneMut p = block_plane(cur, mb_row, mb_col, block, x, y);
  int cw = std::min(8, p.w - x), ch = std::min(8, p.h - y);
  for (int j = 0; j < ch; ++j) {
    uint8_t* __restrict row = p.data + (y + j) * p.w + x;
    const int32_t* __restrict in = r + j * 8;
#if defined(WMV_VC1_SSE2)
    if (cw == 8) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4));
      const __m128i pred =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), _mm_setzero_si128());
      // The prediction is widened to 16 bits first, so 200 + 100 reaches 300 and is then packed to
      // 255 instead of wrapping. Its range of 0..255 keeps saturated residuals exact after
      // clamping.
      const __m128i s = _mm_adds_epi16(pred, _mm_packs_epi32(lo, hi));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(s, s));
      continue;
    }
#endif
    for (int i = 0; i < cw; ++i) row[i] = clip8_wide(int64_t{row[i]} + in[i]);
  }
}

}  // namespace wmv
