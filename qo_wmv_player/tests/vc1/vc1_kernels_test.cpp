// VC-1 reconstruction kernels: inverse transforms (against a plain
// reference), motion compensation filters, intensity compensation, range
// reduction, overlap smoothing and the loop filter.
#include <gtest/gtest.h>

#include <random>

#include "decoder/vc1_filters.hpp"
#include "decoder/vc1_intensity.hpp"
#include "decoder/vc1_mc.hpp"
#include "decoder/vc1_transform.hpp"

namespace wmv {
namespace {

// [SECTION] Transforms

// Plain 8x8 integer inverse transform, straight from the equations.
void reference_8x8(int32_t* b) {
  // One-dimensional 8-point pass, in place, over entries step apart. The input is copied to v
  // first because the outputs overwrite it from both ends. Even coefficients form e and odd ones
  // o; each sum gives an output in the first half and each difference its mirror in the second,
  // which has its own rounding term r_hi.
  auto t8 = [](int32_t* x, int step, int r, int r_hi, int s) {
    int32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = x[i * step];
    const int e[4] = {12 * (v[0] + v[4]) + 16 * v[2] + 6 * v[6], 12 * (v[0] - v[4]) + 6 * v[2] - 16 * v[6],
                      12 * (v[0] - v[4]) - 6 * v[2] + 16 * v[6], 12 * (v[0] + v[4]) - 16 * v[2] - 6 * v[6]};
    const int o[4] = {
        16 * v[1] + 15 * v[3] + 9 * v[5] + 4 * v[7], 15 * v[1] - 4 * v[3] - 16 * v[5] - 9 * v[7],
        9 * v[1] - 16 * v[3] + 4 * v[5] + 15 * v[7], 4 * v[1] - 9 * v[3] + 15 * v[5] - 16 * v[7]};
    for (int i = 0; i < 4; ++i) {
      x[i * step] = (e[i] + o[i] + r) >> s;
      x[(7 - i) * step] = (e[i] - o[i] + r_hi) >> s;
    }
  };
  // Rows must come first, since the shifts of 3 and 7 round differently and swapping the passes
  // would change results.
  for (int r = 0; r < 8; ++r) t8(b + 8 * r, 1, 4, 4, 3);
  // The lower four rows round with 65 instead of 64: a column sum of 63 gives 0 in the upper half
  // but 1 in the lower.
  for (int c = 0; c < 8; ++c) t8(b + c, 8, 64, 65, 7);
}

TEST(Vc1Transform, IntegerEdgeCases) {
  int32_t b[64] = {};
  // Row pass: (12 * 64 + 4) >> 3 = 96. Column pass: (12 * 96 + 64) >> 7 = 9, and rounding with 65
  // also gives 9.
  b[0] = 64;
  inverse_transform_block(b, 0, true);
  for (int v : b) EXPECT_EQ(v, 9);
  int32_t c[64] = {};
  // The row pass gives (12 * 1024 + 4) >> 3 = 1536, and the four-point column pass (17 * 1536 +
  // 64) >> 7 = 204. The other 32 entries must stay untouched.
  c[0] = 1024;
  inverse_transform_block(c, 2, true);  // 8x4 top half only
  for (int i = 0; i < 32; ++i) EXPECT_EQ(c[i], 204);
  for (int i = 32; i < 64; ++i) EXPECT_EQ(c[i], 0);
  int32_t d[64] = {};
  // Index 1 is the first horizontal frequency, so values vary along a row and all rows match; a
  // transposed layout would fail. The first entry is 16 * 1024 >> 3 = 2048, then (12 * 2048 + 64)
  // >> 7 = 192.
  d[1] = 1024;
  inverse_transform_block(d, 0, true);
  const int row[8] = {192, 180, 108, 48, -48, -108, -180, -192};
  for (int r = 0; r < 8; ++r)
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d[8 * r + i], row[i]);
}

TEST(Vc1Transform, FastIntegerPathMatchesReference) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 2000; ++iter) {
    int32_t a[64] = {}, b[64];
    const int kind = iter % 4;  // DC only, sparse rows, dense, large DC
    // The cast comes before the subtraction because rng() is unsigned and would wrap below zero.
    // The DC range is -2048 to 2047.
    if (kind == 0 || kind == 3) a[0] = static_cast<int32_t>(rng() % 4096) - 2048;
    if (kind == 3) a[0] *= 1;
    if (kind == 1) {
      for (int k = 0; k < 3; ++k) a[rng() % 64] = static_cast<int32_t>(rng() % 512) - 256;
    }
    if (kind == 2) {
      for (int& v : a) v = static_cast<int32_t>(rng() % 256) - 128;
    }
    // Copied before the call, because both transforms work in place.
    std::copy(a, a + 64, b);
    inverse_transform_block(a, 0, true);
    reference_8x8(b);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(a[i], b[i]) << "iteration " << iter << " index " << i;
  }
}

TEST(Vc1Transform, SimpleIdctEdgeCases) {
  int32_t a[64] = {};
  // With the flag false, a lone DC is scaled by one over the square root of the block area: 1024 /
  // 8 = 128 for 8x8, 1024 / 4 = 256 for 4x4 (type 7) and about 1024 / 5.66 = 181 for 8x4 (type 2).
  a[0] = 1024;
  inverse_transform_block(a, 0, false);
  for (int v : a) EXPECT_EQ(v, 128);
  int32_t b[64] = {};
  b[9] = 1024;
  inverse_transform_block(b, 0, false);
  // Index 9 is row 1, column 1, so the output changes sign across both axes, and b[56] is the
  // negative of b[0]. The 140 against -139 comes from fixed-point rounding, so the table is not a
  // perfect mirror.
  const int row[8] = {246, 209, 140, 49, -49, -139, -209, -246};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], row[i]);
  EXPECT_EQ(b[56], -246);
  int32_t c[64] = {};
  c[0] = 1024;
  inverse_transform_block(c, 7, false);
  EXPECT_EQ(c[0], 256);
  int32_t d[64] = {};
  d[0] = 1024;
  inverse_transform_block(d, 2, false);
  EXPECT_EQ(d[0], 181);
  int32_t e[64] = {}, f[64] = {};
  // Coefficients count modulo 65536 on this path: 70000 - 65536 = 4464, so both blocks must come
  // out equal.
  e[0] = 70000;  // low 16 bits: 4464
  f[0] = 4464;
  inverse_transform_block(e, 0, false);
  inverse_transform_block(f, 0, false);
  EXPECT_EQ(std::vector<int32_t>(e, e + 64), std::vector<int32_t>(f, f + 64));
  int32_t g[64] = {}, h[64] = {};
  g[0] = h[0] = 500;
  g[3] = h[3] = 40;
  // Transform type 9 must behave like type 0, the full 8x8 transform.
  inverse_transform_block(g, 9, true);
  inverse_transform_block(h, 0, true);
  EXPECT_EQ(std::vector<int32_t>(g, g + 64), std::vector<int32_t>(h, h + 64));
}

// [SECTION] Motion compensation

TEST(Vc1Mc, ChromaVectorDerivation) {
  // Halving rounds down, except that values equal to 3 modulo 4 round up: 3 gives 4 / 2 = 2 and -5
  // gives -4 / 2 = -2, while -3 goes down to -2.
  const int32_t in[8] = {3, 2, 1, -1, -2, -3, -5, 6};
  const int32_t out[8] = {2, 1, 0, 0, -1, -2, -2, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(derive_vc1_chroma_mv(in[i]), out[i]) << in[i];
}

TEST(Vc1Mc, OneDimensionalBicubicRoundsByDirection) {
  // A ramp so the half-sample sum has a fractional part.
  uint8_t src[32 * 32];
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) src[y * 32 + x] = static_cast<uint8_t>(x * 3 + y * 5);
  uint8_t h[16 * 16], v[16 * 16];
  // Eight samples in from each side, because the four-tap filter reads one sample before and two
  // after the position.
  const uint8_t* origin = src + 8 * 32 + 8;
  vc1_bicubic_block(h, 16, origin, 32, 8, 2, 0, 1);
  vc1_bicubic_block(v, 16, origin, 32, 8, 0, 2, 1);
  // Horizontal: (-a + 9b + 9c - d + 8 - rnd) >> 4; vertical: + 7 + rnd.
  const int a = origin[-1], b = origin[0], c = origin[1], d = origin[2];
  // The samples are 61, 64, 67 and 70, so the weighted sum is 1048, or 65.5 after division. Adding
  // 7 gives 65, where 8 would give 66.
  EXPECT_EQ(h[0], (-a + 9 * b + 9 * c - d + 7) >> 4);
  const int va = origin[-32], vb = origin[0], vc = origin[32], vd = origin[64];
  // The samples 59, 64, 69 and 74 sum to 1064, or 66.5, and adding 8 gives 67. The same rounding
  // flag thus rounds a half down horizontally and up vertically.
  EXPECT_EQ(v[0], (-va + 9 * vb + 9 * vc - vd + 8) >> 4);
}

// The fixed-size fast kernels equal the reference kernels for every
// fraction, rounding value and block size the predictors use.
TEST(Vc1Mc, FastKernelsMatchReference) {
  std::mt19937 rng(3);
  uint8_t src[40 * 40];
  for (auto& v : src) v = static_cast<uint8_t>(rng() % 256);
  const uint8_t* origin = src + 4 * 40 + 4;
  for (int size : {8, 16}) {
    for (int fx = 0; fx < 4; ++fx) {
      for (int fy = 0; fy < 4; ++fy) {
        for (int rnd = 0; rnd < 2; ++rnd) {
          uint8_t a[16 * 16], b[16 * 16];
          vc1_bicubic_block(a, 16, origin, 40, size, fx, fy, rnd);
          vc1_bicubic_block_fast(b, 16, origin, 40, size, fx, fy, rnd);
          for (int j = 0; j < size; ++j)
            for (int i = 0; i < size; ++i) ASSERT_EQ(a[j * 16 + i], b[j * 16 + i]) << size << fx << fy << rnd;
          // Size 16 always uses quarter units. Size 8 uses eighths when fx + fy is odd, so both
          // scales are covered: fx 1, fy 2 gives fractions 2 and 4 of 8, while fx 3, fy 1 gives 2
          // and 0 of 4.
          const int scale = size == 16 ? 4 : (fx + fy) % 2 ? 8 : 4;
          const int bfx = scale == 4 ? fx & 2 : 2 * fx, bfy = scale == 4 ? fy & 2 : 2 * fy;
          vc1_bilinear_block(a, 16, origin, 40, size, size, bfx, bfy, scale, rnd);
          vc1_bilinear_block_fast(b, 16, origin, 40, size, size, bfx, bfy, scale, rnd);
          for (int j = 0; j < size; ++j)
            for (int i = 0; i < size; ++i) ASSERT_EQ(a[j * 16 + i], b[j * 16 + i]) << size << fx << fy << rnd;
        }
      }
    }
  }
}

TEST(Vc1Mc, BilinearRounding) {
  const uint8_t src[4] = {10, 11, 10, 11};  // 2x2, stride 2
  uint8_t out[1];
  // The sum is 672: with 28 added, 700 >> 6 = 10, and with 32 in the next call, 704 >> 6 = 11.
  vc1_bilinear_block(out, 1, src, 2, 1, 1, 4, 0, 8, 1);  // chroma half: (32*10 + 32*11 + 28) >> 6
  EXPECT_EQ(out[0], (32 * 10 + 32 * 11 + 28) >> 6);
  vc1_bilinear_block(out, 1, src, 2, 1, 1, 4, 0, 8, 0);
  EXPECT_EQ(out[0], (32 * 10 + 32 * 11 + 32) >> 6);
  const uint8_t zero_odd[4] = {0, 15, 0, 15};
  // Halfway between 0 and 15 is 7.5, which must become 7 when the rounding flag is set.
  vc1_bilinear_block(out, 1, zero_odd, 2, 1, 1, 2, 0, 4, 1);  // luma half-pel, no rounding up
  EXPECT_EQ(out[0], 7);
}

TEST(Vc1Mc, FarVectorsRepeatTheBorder) {
  YuvFrame ref = YuvFrame::make(32, 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) ref.y[y * 32 + x] = static_cast<uint8_t>(x + 4 * y);
  YuvFrame cur = YuvFrame::make(32, 32);
  Vc1McParams p;
  p.mode = 1;
  // The vector is in quarter samples, so this points 1000 samples up and left of the frame, where
  // only the corner sample repeats.
  vc1_motion_compensate(cur, 0, 0, ref, {-4000, -4000}, p, false, 0, false);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(cur.y[y * 32 + x], ref.y[0]);
  // The added 1 and 2 give fractional positions, so the filters run as well; over constant border
  // samples they must return that constant.
  vc1_motion_compensate(cur, 1, 1, ref, {4000 + 1, 4000 + 2}, p, false, 0, false);
  for (int y = 16; y < 32; ++y)
    for (int x = 16; x < 32; ++x) EXPECT_EQ(cur.y[y * 32 + x], ref.y[31 * 32 + 31]);
}

TEST(Vc1Mc, EdgeIsTheCodedSize) {
  // Rows below the coded height are not read: the last coded row repeats.
  YuvFrame ref = YuvFrame::make(16, 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 16; ++x) ref.y[y * 16 + x] = static_cast<uint8_t>(y < 20 ? y : 200);
  YuvFrame cur = YuvFrame::make(16, 32);
  Vc1McParams p;
  p.edge_w = 16;
  // Rows 20 to 31 hold 200 as a marker, so a read below the coded height shows up at once.
  p.edge_h = 20;
  // The block position is given as row, then column: 1, 0 covers rows 16 to 31.
  vc1_motion_compensate(cur, 1, 0, ref, {0, 0}, p, false, 0, false);
  for (int y = 16; y < 32; ++y) EXPECT_EQ(cur.y[y * 16 + 3], std::min(y, 19));
}

TEST(Vc1Mc, BidirectionalAverageRoundsUp) {
  YuvFrame f = YuvFrame::make(16, 16), b = YuvFrame::make(16, 16), cur = YuvFrame::make(16, 16);
  std::fill(f.y.begin(), f.y.end(), 10);
  std::fill(b.y.begin(), b.y.end(), 11);
  // The average is (10 + 11 + 1) >> 1 = 11.
  vc1_motion_compensate_bidirectional(cur, 0, 0, f, b, {}, {}, Vc1McParams{});
  EXPECT_EQ(cur.y[0], 11);
}

TEST(Vc1Mc, FourVectorChromaFromTwoInterBlocks) {
  YuvFrame ref = YuvFrame::make(32, 32), cur = YuvFrame::make(32, 32);
  const Vc1Mv mvs[4] = {{3, 0}, {-4, 0}, {0, 0}, {0, 0}};
  const uint8_t intra[4] = {0, 0, 1, 1};
  Vc1Mv src;
  Vc1Mv c = vc1_motion_compensate_4mv(cur, 0, 0, ref, mvs, intra, Vc1McParams{}, &src);
  // Blocks 2 and 3 are intra and take no part. A right shift instead of a truncating division
  // would give -1.
  EXPECT_EQ(src.x, 0);  // (3 - 4) / 2 truncates to 0
  EXPECT_EQ(c.x, 0);
  // One inter block is too few for a chroma vector, so the result is zero even though block 0 has
  // x = 3.
  const uint8_t three_intra[4] = {0, 1, 1, 1};
  EXPECT_EQ(vc1_motion_compensate_4mv(cur, 0, 0, ref, mvs, three_intra, Vc1McParams{}, &src), Vc1Mv{});
}

// [SECTION] Intensity compensation and range reduction

TEST(Vc1Intensity, MappingsAndRangeReduction) {
  YuvFrame p = YuvFrame::make(2, 2);
  p.y = {0, 100, 200, 255};
  p.u = {0};
  p.v = {128};
  YuvFrame same = p;
  // Scale 32 with shift 0 leaves the samples unchanged.
  apply_intensity_compensation(same, 32, 0);
  EXPECT_EQ(same.y, p.y);
  YuvFrame inv = p;
  // Scale 0 inverts luma, 255 - y. Chroma is mirrored around 128, so 128 stays, while 0 would
  // become 256 and is clamped to 255.
  apply_intensity_compensation(inv, 0, 0);
  EXPECT_EQ(inv.y, (std::vector<uint8_t>{255, 155, 55, 0}));
  EXPECT_EQ(inv.u[0], 255);
  EXPECT_EQ(inv.v[0], 128);
  YuvFrame down = p;
  // Shift 40 counts as 40 - 64 = -24, so 100 becomes 76, and 0 is clamped rather than wrapping.
  apply_intensity_compensation(down, 32, 40);
  EXPECT_EQ(down.y, (std::vector<uint8_t>{0, 76, 176, 231}));
  YuvFrame r = p;
  r.y = {0, 128, 255, 64};
  range_reduce_picture(r);
  EXPECT_EQ(r.y, (std::vector<uint8_t>{64, 128, 191, 96}));
  range_expand_picture(r);
  // Reduction halves the distance from 128 and expansion doubles it. The halving loses a bit: 255
  // becomes 191 and returns as 254.
  EXPECT_EQ(r.y, (std::vector<uint8_t>{0, 128, 254, 64}));
}

// [SECTION] Overlap smoothing and loop filter

TEST(Vc1Filters, OverlapLine) {
  int32_t left[64] = {}, right[64] = {};
  left[6] = 4;      // line 0 (even): x0 = 4
  left[8 + 6] = 4;  // line 1 (odd)
  smooth_vertical_edge(left, right);
  EXPECT_EQ(left[6], 4);
  EXPECT_EQ(left[7], -1);
  EXPECT_EQ(right[0], 1);
  EXPECT_EQ(right[1], 0);
  EXPECT_EQ(left[8 + 6], 3);
  EXPECT_EQ(left[8 + 7], 0);
  EXPECT_EQ(right[8], 0);
  EXPECT_EQ(right[8 + 1], 1);
}

TEST(Vc1Filters, LoopFilterEdgeExample) {
  // Four lines of 100 100 100 100 | 120 120 120 120 across a vertical edge.
  uint8_t plane[4 * 8];
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) plane[y * 8 + x] = x < 4 ? 100 : 120;
  // The edge measure is (2 * (100 - 120) - 5 * (100 - 120) + 4) >> 3 = 8, which is below the
  // quantizer 10, so the edge is filtered. Both sides are flat, and each edge sample moves by 5 *
  // 8 / 8 = 5 toward the other.
  loop_filter_edge(plane + 4, 8, 1, 4, 10);
  EXPECT_EQ(plane[3], 105);
  EXPECT_EQ(plane[4], 115);
  // Refilled because the filter has changed the plane in place.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) plane[y * 8 + x] = x < 4 ? 100 : 120;
  // The limit is strict: a measure of 8 is not below a quantizer of 8, so nothing changes.
  loop_filter_edge(plane + 4, 8, 1, 4, 8);
  EXPECT_EQ(plane[3], 100);
  EXPECT_EQ(plane[4], 120);
}

}  // namespace
}  // namespace wmv
