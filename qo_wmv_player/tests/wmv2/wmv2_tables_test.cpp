// Pins the generated WMV2 code tables: sizes, completeness and spot values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "wmv2_tables.hpp"

namespace {

using wmv::wmv2_tables::Code;

// Sum of 2^(max - length) over the codes, against 2^max: equal when complete.
template <size_t N>
std::pair<uint64_t, uint64_t> kraft(const std::array<Code, N>& codes) {
  uint64_t sum = 0;
  for (const Code& c : codes)
    if (c.length) sum += uint64_t{1} << (32 - c.length);
  return {sum, uint64_t{1} << 32};
}

template <size_t N>
int longest(const std::array<Code, N>& codes) {
  int m = 0;
  for (const Code& c : codes) m = std::max<int>(m, c.length);
  return m;
}

TEST(Wmv2Tables, AcSetSizesAndCompleteness) {
  using namespace wmv::wmv2_tables;
  const uint16_t codes[6] = {133, 186, 103, 149, 169, 103};
  const uint16_t first_last[6] = {85, 119, 67, 81, 99, 58};
  const uint8_t longest_code[6] = {13, 15, 12, 15, 15, 12};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(kAcSetInfo[i].codes, codes[i]);
    EXPECT_EQ(kAcSetInfo[i].escape_index, codes[i] - 1);
    EXPECT_EQ(kAcSetInfo[i].first_last_index, first_last[i]);
    EXPECT_EQ(kAcSetInfo[i].longest_code, longest_code[i]);
  }
  EXPECT_EQ(kAcCodes0.size(), 133u);
  EXPECT_EQ(kAcCodes1.size(), 186u);
  EXPECT_EQ(kAcRun1.size(), 185u);
  EXPECT_EQ(longest(kAcCodes1), 15);
  // Complete, except the two mid-rate sets whose 9-bit prefix 000000000 is unused.
  EXPECT_EQ(kraft(kAcCodes0).first, kraft(kAcCodes0).second);
  EXPECT_EQ(kraft(kAcCodes1).first, kraft(kAcCodes1).second);
  EXPECT_EQ(kraft(kAcCodes3).first, kraft(kAcCodes3).second);
  EXPECT_EQ(kraft(kAcCodes4).first, kraft(kAcCodes4).second);
  EXPECT_EQ(kraft(kAcCodes2).first * 512, kraft(kAcCodes2).second * 511);
  EXPECT_EQ(kraft(kAcCodes5).first * 512, kraft(kAcCodes5).second * 511);
}

TEST(Wmv2Tables, HighMotionIntraRunLevelSpotValues) {
  using namespace wmv::wmv2_tables;
  // Intra set 1 is the high-motion intra set.
  EXPECT_EQ(kAcRun1[19], 1);
  EXPECT_EQ(kAcLevel1[19], 1);
  EXPECT_EQ(kAcRun1[119], 0);
  EXPECT_EQ(kAcLevel1[119], 1);
  uint8_t max_level[2][65] = {}, max_run[2][65] = {};
  for (int i = 0; i < 185; ++i) {
    int last = i >= 119;
    max_level[last][kAcRun1[i]] = std::max(max_level[last][kAcRun1[i]], kAcLevel1[i]);
    max_run[last][kAcLevel1[i]] = std::max(max_run[last][kAcLevel1[i]], kAcRun1[i]);
  }
  EXPECT_EQ(max_level[0][0], 19);
  EXPECT_EQ(max_level[0][1], 15);
  EXPECT_EQ(max_level[1][0], 6);
  EXPECT_EQ(max_run[0][1], 30);
  EXPECT_EQ(max_run[1][1], 37);
}

TEST(Wmv2Tables, DcAndMacroblockCodes) {
  using namespace wmv::wmv2_tables;
  // Luma table 0 begins 1, 01, 0001; luma table 1 begins 10, 11, 011.
  EXPECT_EQ(kDcCodes[0][0][0].code, 1u);
  EXPECT_EQ(kDcCodes[0][0][0].length, 1);
  EXPECT_EQ(kDcCodes[0][0][1].code, 1u);
  EXPECT_EQ(kDcCodes[0][0][1].length, 2);
  EXPECT_EQ(kDcCodes[0][0][2].code, 1u);
  EXPECT_EQ(kDcCodes[0][0][2].length, 4);
  EXPECT_EQ(kDcCodes[1][0][0].code, 2u);
  EXPECT_EQ(kDcCodes[1][0][0].length, 2);
  EXPECT_EQ(kDcCodes[1][0][1].code, 3u);
  EXPECT_EQ(kDcCodes[1][0][2].code, 3u);
  EXPECT_EQ(kDcCodes[1][0][2].length, 3);
  for (int t = 0; t < 2; ++t)
    for (int p = 0; p < 2; ++p) EXPECT_EQ(kraft(kDcCodes[t][p]).first, kraft(kDcCodes[t][p]).second);
  EXPECT_EQ(kIntraMbCodes[0].code, 1u);
  EXPECT_EQ(kIntraMbCodes[0].length, 1);
  EXPECT_EQ(kraft(kIntraMbCodes).first, kraft(kIntraMbCodes).second);
  const int longest_p[4] = {24, 20, 17, 21};
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(longest(kPMbCodes[t]), longest_p[t]) << t;
    EXPECT_EQ(kraft(kPMbCodes[t]).first, kraft(kPMbCodes[t]).second) << t;
  }
  EXPECT_EQ(kPMbCodes[0][0].code, 167u);
  EXPECT_EQ(kPMbCodes[0][0].length, 14);
}

TEST(Wmv2Tables, MotionVectorListsFillTheCodeSpace) {
  using namespace wmv::wmv2_tables;
  const int min_len[2] = {1, 2}, max_len[2] = {17, 15};
  for (int t = 0; t < 2; ++t) {
    uint64_t counter = 0;
    int lo = 99, hi = 0, escapes = 0;
    for (size_t i = 0; i < 1100; ++i) {
      int len = kMvLengths[t][i];
      ASSERT_GT(len, 0);
      lo = std::min(lo, len);
      hi = std::max(hi, len);
      counter += uint64_t{1} << (32 - len);
      escapes += kMvSymbols[t][i] == 0;
    }
    EXPECT_EQ(counter, uint64_t{1} << 32) << t;
    EXPECT_EQ(lo, min_len[t]);
    EXPECT_EQ(hi, max_len[t]);
    EXPECT_EQ(escapes, 1);
  }
  // The first code of table 0 is the 8-bit escape, then (31, 39) in 12 bits.
  EXPECT_EQ(kMvLengths[0][0], 8);
  EXPECT_EQ(kMvSymbols[0][1], (31 << 8) | 39);
  EXPECT_EQ(kMvLengths[0][1], 12);
}

}  // namespace
