// Pins the generated WMA v1/v2 tables by size and spot values, and checks the
// LSP curve against the exact formula.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "wma/lsp.hpp"
#include "wma/tables_v1v2.hpp"
#include "wma/vlc.hpp"

namespace wmv {
namespace {

using namespace wma_tables;

// Expected facts about one coefficient table. The spans only view the library's tables, and each
// pair in first and last holds a code and its length in bits, for the first three and the last two
// symbols.
struct CoefPin {
  std::span<const uint32_t> codes;
  std::span<const uint8_t> lens;
  std::span<const uint16_t> levels;
  size_t n;
  size_t level_count;
  std::array<uint16_t, 4> first_levels;
  int longest;
  std::array<std::pair<uint32_t, int>, 3> first;
  std::array<std::pair<uint32_t, int>, 2> last;
};

TEST(WmaTables, CoefficientTables) {
  const CoefPin pins[] = {
      {kCoef0Codes,
       kCoef0Lens,
       kCoef0Levels,
       666,
       60,
       {317, 92, 62, 60},
       20,
       {{{0x258, 11}, {0x3D, 6}, {0x0, 2}}},
       {{{0xB761, 17}, {0x96C6, 17}}}},
      {kCoef1Codes,
       kCoef1Lens,
       kCoef1Levels,
       555,
       40,
       {311, 91, 61, 28},
       19,
       {{{0x115, 9}, {0x2, 5}, {0x1, 2}}},
       {{{0x7386, 15}, {0x5148, 15}}}},
      {kCoef2Codes,
       kCoef2Lens,
       kCoef2Levels,
       1336,
       340,
       {181, 110, 78, 63},
       22,
       {{{0x3E6, 11}, {0xF6, 9}, {0x0, 2}}},
       {{{0x6A35F, 19}, {0x6A3EB, 19}}}},
      {kCoef3Codes,
       kCoef3Lens,
       kCoef3Levels,
       1072,
       180,
       {351, 122, 76, 61},
       20,
       {{{0x1B2, 9}, {0x69, 7}, {0x0, 2}}},
       {{{0x2C7D3, 18}, {0x1BB74, 17}}}},
      {kCoef4Codes,
       kCoef4Lens,
       kCoef4Levels,
       476,
       70,
       {113, 68, 49, 42},
       21,
       {{{0xF01, 12}, {0x1E, 6}, {0x0, 2}}},
       {{{0x1E0D4, 17}, {0x3896E, 19}}}},
      {kCoef5Codes,
       kCoef5Lens,
       kCoef5Levels,
       435,
       40,
       {214, 72, 42, 40},
       18,
       {{{0x347, 10}, {0xB, 4}, {0x1, 2}}},
       {{{0x1E416, 17}, {0xD8E7, 16}}}},
  };
  for (size_t t = 0; t < 6; ++t) {
    SCOPED_TRACE("table " + std::to_string(t));
    const auto& p = pins[t];
    ASSERT_EQ(p.codes.size(), p.n);
    ASSERT_EQ(p.lens.size(), p.n);
    ASSERT_EQ(p.levels.size(), p.level_count);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p.levels[i], p.first_levels[i]);
    EXPECT_EQ(p.levels[p.level_count - 1], 1);
    EXPECT_EQ(p.levels[p.level_count - 2], 1);
    size_t sum = 0;
    for (auto l : p.levels) sum += l;
    // levels[i] counts the symbols that share one level, one for each run length. Symbols 0 and 1
    // lie outside this scheme, hence n - 2: in the first table the levels must sum to 664 for 666
    // codes.
    EXPECT_EQ(sum, p.n - 2);
    int longest = 0;
    double kraft = 0;
    for (auto l : p.lens) {
      longest = std::max<int>(longest, l);
      kraft += std::ldexp(1.0, -l);
    }
    EXPECT_EQ(longest, p.longest);
    // A sum of exactly 1 means the code is complete: with prefix-free codes, no bit pattern is
    // left without a symbol. Exact comparison works because sums of such powers of two are exact
    // in a double.
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(p.codes[i], p.first[i].first);
      EXPECT_EQ(p.lens[i], p.first[i].second);
    }
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(p.codes[p.n - 2 + i], p.last[i].first);
      EXPECT_EQ(p.lens[p.n - 2 + i], p.last[i].second);
    }
    WmaVlc vlc;
    EXPECT_TRUE(
        build_vlc(vlc, 9, static_cast<int>(p.n), VlcTableRef::of(p.lens), VlcTableRef::of(p.codes), {}, 0));
    EXPECT_LE(vlc.table_size, 32767);
    // Every symbol reads back from its own code.
    for (size_t sym = 0; sym < p.n; ++sym) {
      // Moves the code to the top of a 64-bit word, since the reader takes the highest bit first.
      // Code 0x3D of 6 bits becomes 111101 followed by zeros, so the first byte is 0xF4. Widening
      // before the shift is needed, as a 32-bit value cannot be shifted that far.
      const uint64_t left = uint64_t{p.codes[sym]} << (64 - p.lens[sym]);
      std::vector<uint8_t> bytes(8);
      for (int b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(left >> (56 - 8 * b));
      WmaBitReader r(bytes);
      // Three lookups of 9 bits reach 27 bits, enough for the longest code here, which has 22.
      ASSERT_EQ(read_vlc(r, vlc, 9, 3), static_cast<int32_t>(sym));
      // The position must advance by the length of the code, not by the width of the lookup;
      // otherwise the next symbol would be read from the wrong bit.
      ASSERT_EQ(r.pos(), p.lens[sym]);
    }
  }
}

TEST(WmaTables, ExponentCode) {
  ASSERT_EQ(kExpCodes.size(), 121u);
  EXPECT_EQ(kExpCodes[0], 0x3FFE8u);
  EXPECT_EQ(kExpLens[0], 18);
  EXPECT_EQ(kExpCodes[2], 0x3FFE7u);
  EXPECT_EQ(kExpCodes[120], 0x7FFF3u);
  EXPECT_EQ(kExpLens[120], 19);
  // Index 60 is the middle of the 121 symbols and has the shortest code, a single 0 bit. Codes at
  // both ends take 18 or 19 bits.
  EXPECT_EQ(kExpCodes[60], 0u);
  EXPECT_EQ(kExpLens[60], 1);
  double kraft = 0;
  for (auto l : kExpLens) kraft += std::ldexp(1.0, -l);
  EXPECT_DOUBLE_EQ(kraft, 1.0);
}

TEST(WmaTables, HighBandGainCodeAndBands) {
  ASSERT_EQ(kHgainSymLen.size(), 74u);
  EXPECT_EQ(kHgainSymLen[0], 25);
  EXPECT_EQ(kHgainSymLen[1], 10);
  EXPECT_EQ(kHgainSymLen[72], 17);
  EXPECT_EQ(kHgainSymLen[73], 3);
  WmaVlc vlc;
  std::span<const uint8_t> bytes(kHgainSymLen.data(), kHgainSymLen.size());
  // The table interleaves symbol and length bytes, so 74 bytes describe 37 codes: lengths start at
  // offset 1 and symbols at offset 0, both with step 2. Codes are assigned in table order from the
  // lengths alone, and -18 is added to each stored symbol.
  ASSERT_TRUE(build_vlc_from_lengths(vlc, 9, 37, VlcTableRef::bytes(bytes, 1, 2),
                                     VlcTableRef::bytes(bytes, 0, 2, 1), -18, 0));
  // The first code (ten zero bits) is symbol 25 - 18.
  std::vector<uint8_t> zeros(4, 0);
  WmaBitReader r(zeros);
  EXPECT_EQ(read_vlc(r, vlc, 9, 2), 7);
  EXPECT_EQ(r.pos(), 10u);

  // Entry 0 of a row is the number of bands and the widths follow it. The 44100 Hz row 0 therefore
  // has 12 bands, and index 17 of row 2 is the last width of its 17 bands.
  EXPECT_EQ(kExponentBands44100[0][0], 12);
  EXPECT_EQ(kExponentBands44100[2][17], 152);
  EXPECT_EQ(kExponentBands32000[0][11], 4);
  EXPECT_EQ(kExponentBands22050[2][0], 23);
  EXPECT_EQ(kExponentBands22050[2][23], 72);
}

// Rows 0, 8 and 9 are indexed with three bits and have 8 values; the rows between use four bits
// and have 16. The spot checks take both ends of row 1 for that reason.
TEST(WmaTables, LspCodebook) {
  const float row0[8] = {1.987329f, 1.979445f, 1.971791f, 1.962605f,
                         1.950384f, 1.933361f, 1.907192f, 1.861914f};
  const float row9[8] = {-1.56145f, -1.65944f,  -1.726897f, -1.778577f,
                         -1.82203f, -1.862201f, -1.90284f,  -1.948205f};
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(kLspCodebook[0][i], row0[i], 1e-6f);
    EXPECT_NEAR(kLspCodebook[9][i], row9[i], 1e-6f);
  }
  EXPECT_NEAR(kLspCodebook[8][0], -0.38602f, 1e-6f);
  EXPECT_NEAR(kLspCodebook[8][7], -1.03695f, 1e-6f);
  EXPECT_NEAR(kLspCodebook[1][0], 1.9726f, 1e-6f);
  EXPECT_NEAR(kLspCodebook[1][1], 1.960832f, 1e-6f);
  EXPECT_NEAR(kLspCodebook[1][14], 1.508296f, 1e-6f);
  EXPECT_NEAR(kLspCodebook[1][15], 1.331203f, 1e-6f);
}

TEST(WmaLspCurve, MatchesExactQuarterPowerCurve) {
  const int frame_len = 2048;
  WmaLspCurve curve(frame_len);
  // Covers almost thirteen decades, with an error limit relative to the result, because the values
  // themselves range from about 32 down to 0.02.
  for (float v : {1e-6f, 0.01f, 0.7f, 1.0f, 3.5f, 1234.5f, 9e6f})
    EXPECT_NEAR(curve.pow_m1_4(v), std::pow(v, -0.25f), std::pow(v, -0.25f) * 1e-4f) << v;

  std::array<float, 10> lsp;
  // Takes a value near the middle of each row, index 3 where the row has 8 entries and index 7
  // where it has 16.
  for (int i = 0; i < 10; ++i) lsp[i] = kLspCodebook[i][i == 0 || i >= 8 ? 3 : 7];
  for (int block_len : {2048, 256}) {
    std::vector<float> out(block_len);
    float max = curve.curve(lsp, block_len, out.data());
    float want_max = 0;
    for (int i = 0; i < block_len; ++i) {
      // The angle step depends on the frame length, not on the block length. A 256-sample block
      // thus gets the first 256 points of the long curve, not a shortened copy of the whole.
      double w = 2 * std::cos(i * std::numbers::pi / frame_len);
      double e = 0.5, o = 0.5;
      for (int k = 0; k < 10; k += 2) {
        e *= w - lsp[k];
        o *= w - lsp[k + 1];
      }
      // Even and odd coefficients form separate products. At i = 0, w is 2 and the odd term
      // vanishes, leaving (4 * e * e)^-0.25.
      double want = std::pow((w + 2) * e * e + (2 - w) * o * o, -0.25);
      ASSERT_NEAR(out[i], want, want * 2e-4) << "i=" << i;
      want_max = std::max(want_max, out[i]);
    }
    // The returned maximum must be the largest value actually written, so it is compared exactly
    // with the output and not with the formula.
    EXPECT_EQ(max, want_max);
  }
}

}  // namespace
}  // namespace wmv
