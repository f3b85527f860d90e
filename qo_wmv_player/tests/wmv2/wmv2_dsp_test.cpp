// WMV2 reconstruction kernels: transform examples, half-block transforms,
// motion-compensation rounding and the four-tap filter, deblocking.
#include "decoder/wmv2_dsp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

using Block = std::array<int16_t, 64>;

Block dc_block(int16_t v) {
  Block b{};
  b[0] = v;
  return b;
}

TEST(Wmv2Idct, DcOnlyExamples) {
  const struct {
    int16_t dc;
    int16_t out;
  } cases[] = {{64, 8}, {100, 13}, {-100, -12}, {1023, 128}};
  for (const auto& c : cases) {
    Block b = dc_block(c.dc);
    wmv::wmv2_idct8x8(b.data());
    for (int16_t v : b) EXPECT_EQ(v, c.out) << c.dc;
  }
}

TEST(Wmv2Idct, FirstHorizontalFrequency) {
  Block b{};
  b[1] = 100;
  wmv::wmv2_idct8x8(b.data());
  const int16_t row[8] = {17, 15, 10, 3, -3, -10, -15, -17};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b[8 * y + x], row[x]) << x << "," << y;
}

TEST(Wmv2Idct, PutClampsAndAddAccumulates) {
  std::vector<uint8_t> plane(16 * 16, 250);
  Block b = dc_block(1023);  // +128 everywhere
  wmv::wmv2_idct_add(plane.data(), 16, b.data());
  EXPECT_EQ(plane[0], 255);
  EXPECT_EQ(plane[7 * 16 + 7], 255);
  EXPECT_EQ(plane[8], 250);  // outside the block
  Block n = dc_block(-100);
  wmv::wmv2_idct_put(plane.data(), 16, n.data());
  EXPECT_EQ(plane[0], 0);
}

TEST(Wmv2Idct, LargeCoefficientsWrapIn32Bits) {
  Block b{};
  for (int i : {0, 1, 7, 9, 56, 63}) b[static_cast<size_t>(i)] = 32767;
  b[3] = -32768;
  Block again = b;
  wmv::wmv2_idct8x8(b.data());
  wmv::wmv2_idct8x8(again.data());
  EXPECT_EQ(b, again);  // deterministic, no UB trap under sanitizers
}

// Every kernel level the machine has gives the plain transform's results,
// byte for byte: realistic coefficients, full-range ones (the wrapping
// paths), sparse blocks, and the fused put/add on a shared picture.
TEST(Wmv2Idct, FastLevelsMatchThePlainTransform) {
  wmv::Wmv2IdctKernels plain{}, fast{};
  ASSERT_TRUE(wmv::wmv2_idct_kernels(wmv::Wmv2IdctLevel::Plain, plain));
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (auto level : {wmv::Wmv2IdctLevel::Sse2, wmv::Wmv2IdctLevel::Avx2}) {
    if (!wmv::wmv2_idct_kernels(level, fast)) continue;
    for (int n = 0; n < 3000; ++n) {
      Block b{};
      const int kind = n % 3;
      for (auto& v : b) {
        if (kind == 0) v = static_cast<int16_t>(static_cast<int>(next() % 2048) - 1024);
        if (kind == 1) v = static_cast<int16_t>(next());
        if (kind == 2 && next() % 8 == 0) v = static_cast<int16_t>(static_cast<int>(next() % 512) - 256);
      }
      Block want = b, got = b;
      plain.idct(want.data());
      fast.idct(got.data());
      ASSERT_EQ(got, want) << "block " << n;
      std::vector<uint8_t> pw(8 * 24), pg;
      for (auto& p : pw) p = static_cast<uint8_t>(next());
      pg = pw;
      want = b;
      got = b;
      plain.put(pw.data() + 8, 24, want.data());
      fast.put(pg.data() + 8, 24, got.data());
      ASSERT_EQ(pg, pw) << "put, block " << n;
      ASSERT_EQ(got, want) << "put, block " << n;
      want = b;
      got = b;
      plain.add(pw.data() + 4, 24, want.data());
      fast.add(pg.data() + 4, 24, got.data());
      ASSERT_EQ(pg, pw) << "add, block " << n;
    }
  }
}

TEST(Wmv2Idct, HalfBlockDcRows) {
  // 8x4: a row with only x0 = -1000 gives -8000 across, then the 4-point
  // column pass: (2896 * -8000 + 65536) >> 17 = -177.
  std::vector<uint8_t> plane(8 * 8, 200);
  Block b{};
  b[0] = -1000;
  wmv::wmv2_idct8x4_add(plane.data(), 8, b.data());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(plane[static_cast<size_t>(8 * y + x)], 23) << x << "," << y;
  EXPECT_EQ(plane[32], 200);  // rows 4..7 untouched

  // 4x8: a DC of 64 gives (23170 * 64 + 1024) >> 11 = 724 in each row, then
  // (16383 * 724 * 2 ... ) through the 8-point column kernel.
  std::vector<uint8_t> p2(8 * 8, 100);
  Block c{};
  c[0] = 64;
  wmv::wmv2_idct4x8_add(p2.data(), 8, c.data());
  const int64_t row = (23170 * 64 + 1024) >> 11;
  const int64_t col = (16383 * row + 32 * 16383) >> 20;
  EXPECT_EQ(p2[0], 100 + col);
  EXPECT_EQ(p2[7 * 8 + 3], 100 + col);
  EXPECT_EQ(p2[4], 100);  // columns 4..7 untouched
}

TEST(Wmv2Mc, HalfSampleRoundingModes) {
  const uint8_t src[2 * 3] = {10, 11, 12, 20, 21, 22};
  uint8_t dst[2];
  wmv::interpolate_halfpel_block(dst, 2, src, 3, 1, 0, 2, 1, false);
  EXPECT_EQ(dst[0], 11);  // (10 + 11 + 1) >> 1
  wmv::interpolate_halfpel_block(dst, 2, src, 3, 1, 0, 2, 1, true);
  EXPECT_EQ(dst[0], 10);  // (10 + 11) >> 1
  wmv::interpolate_halfpel_block(dst, 2, src, 3, 1, 1, 1, 1, false);
  EXPECT_EQ(dst[0], 16);  // (10 + 11 + 20 + 21 + 2) >> 2
  wmv::interpolate_halfpel_block(dst, 2, src, 3, 1, 1, 1, 1, true);
  EXPECT_EQ(dst[0], 15);  // (62 + 1) >> 2
  wmv::interpolate_halfpel_block(dst, 2, src, 3, 0, 1, 1, 1, false);
  EXPECT_EQ(dst[0], 15);
}

TEST(Wmv2Mc, FourTapModes) {
  // A 12x12 source with a horizontal ramp s(x, y) = 10 * x + y + 1 around the block.
  const int stride = 12;
  std::vector<uint8_t> src(12 * 12);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      src[static_cast<size_t>(y * stride + x)] = static_cast<uint8_t>(10 * x + y + 1);
  const uint8_t* s = src.data() + stride + 1;  // block origin at (1, 1)
  uint8_t dst[64];
  auto tap = [](int a, int b, int c, int d) { return std::clamp((9 * (b + c) - a - d + 8) >> 4, 0, 255); };
  auto at = [&](int x, int y) { return int{s[y * stride + x]}; };
  wmv::mspel_block(0, dst, 8, s, stride);
  EXPECT_EQ(dst[9], at(1, 1));
  wmv::mspel_block(2, dst, 8, s, stride);
  EXPECT_EQ(dst[0], tap(at(-1, 0), at(0, 0), at(1, 0), at(2, 0)));
  wmv::mspel_block(1, dst, 8, s, stride);
  EXPECT_EQ(dst[0], (tap(at(-1, 0), at(0, 0), at(1, 0), at(2, 0)) + at(0, 0) + 1) >> 1);
  wmv::mspel_block(3, dst, 8, s, stride);
  EXPECT_EQ(dst[0], (tap(at(-1, 0), at(0, 0), at(1, 0), at(2, 0)) + at(1, 0) + 1) >> 1);
  wmv::mspel_block(4, dst, 8, s, stride);
  EXPECT_EQ(dst[8], tap(at(0, 0), at(0, 1), at(0, 2), at(0, 3)));
  wmv::mspel_block(6, dst, 8, s, stride);
  auto h = [&](int x, int y) { return tap(at(x - 1, y), at(x, y), at(x + 1, y), at(x + 2, y)); };
  EXPECT_EQ(dst[0], tap(h(0, -1), h(0, 0), h(0, 1), h(0, 2)));
  wmv::mspel_block(7, dst, 8, s, stride);
  EXPECT_EQ(
      dst[0],
      (tap(at(1, -1), at(1, 0), at(1, 1), at(1, 2)) + tap(h(0, -1), h(0, 0), h(0, 1), h(0, 2)) + 1) >> 1);
}

// Eight rows of the same four samples a b | c d around a vertical edge.
std::vector<uint8_t> edge_rows(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::vector<uint8_t> v;
  for (int y = 0; y < 8; ++y) v.insert(v.end(), {a, b, c, d});
  return v;
}

TEST(Wmv2Deblock, SmallStepIsSmoothedLargeStepKept) {
  auto soft = edge_rows(10, 10, 14, 14);
  wmv::wmv2_deblock_vertical_edge(soft.data() + 2, 4, 12);
  // delta = (10 - 14 + 4 * 4) / 8 = 1, below the strength 5: b += 1, c -= 1;
  // d2 = clamp((10 - 14) / 4, -0, 0) = 0.
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(soft[static_cast<size_t>(4 * y + 0)], 10);
    EXPECT_EQ(soft[static_cast<size_t>(4 * y + 1)], 11);
    EXPECT_EQ(soft[static_cast<size_t>(4 * y + 2)], 13);
    EXPECT_EQ(soft[static_cast<size_t>(4 * y + 3)], 14);
  }
  auto hard = edge_rows(0, 0, 200, 200);
  wmv::wmv2_deblock_vertical_edge(hard.data() + 2, 4, 2);  // strength 1: a real edge stays
  EXPECT_EQ(hard, edge_rows(0, 0, 200, 200));
  // delta = -13 / 8 = -1 (truncated toward zero), strength 1: b -= 1, c += 1.
  auto ramp = edge_rows(15, 15, 12, 16);
  wmv::wmv2_deblock_vertical_edge(ramp.data() + 2, 4, 2);
  EXPECT_EQ(ramp[1], 14);
  EXPECT_EQ(ramp[2], 13);
}

// The fast edge filters against the plain ones at every quantiser, on
// edges from flat to steep (every branch of the correction) and noise.
TEST(Wmv2Deblock, FastFiltersMatchThePlainOnes) {
  uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 8);
  };
  for (int n = 0; n < 4000; ++n) {
    const int q = n % 32;
    // 8 x 8 samples around the edge between row/column 3 and 4.
    std::vector<uint8_t> pic(8 * 8);
    const int base = next() % 256, step = next() % 64 - 32, noise = 1 + next() % (n % 5 == 0 ? 256 : 8);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const int v = base + (x >= 4 ? step : 0) + next() % noise - noise / 2;
        pic[static_cast<size_t>(8 * y + x)] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    std::vector<uint8_t> want = pic, got = pic;
    wmv::wmv2_deblock_vertical_edge_reference(want.data() + 4, 8, q);
    wmv::wmv2_deblock_vertical_edge(got.data() + 4, 8, q);
    ASSERT_EQ(got, want) << "vertical, case " << n;
    // The same samples across a horizontal edge (the picture turned).
    std::vector<uint8_t> turned(64);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        turned[static_cast<size_t>(8 * x + y)] = pic[static_cast<size_t>(8 * y + x)];
    want = got = turned;
    wmv::wmv2_deblock_horizontal_edge_reference(want.data() + 32, 8, q);
    wmv::wmv2_deblock_horizontal_edge(got.data() + 32, 8, q);
    ASSERT_EQ(got, want) << "horizontal, case " << n;
  }
}

TEST(Wmv2Deblock, HorizontalEdgeFiltersColumns) {
  std::vector<uint8_t> p(4 * 8);
  for (int x = 0; x < 8; ++x) {
    p[static_cast<size_t>(x)] = 10;
    p[static_cast<size_t>(8 + x)] = 10;
    p[static_cast<size_t>(16 + x)] = 14;
    p[static_cast<size_t>(24 + x)] = 14;
  }
  wmv::wmv2_deblock_horizontal_edge(p.data() + 16, 8, 12);
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(p[static_cast<size_t>(8 + x)], 11);
    EXPECT_EQ(p[static_cast<size_t>(16 + x)], 13);
  }
}

}  // namespace
