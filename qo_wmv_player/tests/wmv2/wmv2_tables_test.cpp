// Pins the WMV2 code tables: sizes, completeness and spot values, and the
// VC-1 AC coding sets that serve as the WMV2 ones.
#include "wmv2_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vc1_tables/vc1_vlc_tables.hpp"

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

// The WMV2 AC coding sets are VC-1 sets; the decoder reads them from the VC-1 tables.
TEST(Wmv2Tables, AcSetsAreTheVc1Sets) {
  using namespace wmv::wmv2_tables;
  const auto& shared = wmv::Vc1VlcTables::get();
  const uint32_t codes[6] = {133, 186, 103, 149, 169, 103};
  const uint32_t first_last[6] = {85, 119, 67, 81, 99, 58};
  const unsigned longest_code[6] = {13, 15, 12, 15, 15, 12};
  for (size_t i = 0; i < 6; ++i) {
    const wmv::AcCodingTable& set = shared.ac[kAcSetInVc1[i]];
    EXPECT_EQ(set.escape_index, codes[i] - 1) << i;
    EXPECT_EQ(set.first_last_index, first_last[i]) << i;
    EXPECT_EQ(set.vlc.max_length(), longest_code[i]) << i;
  }
  // Intra set 1 is the high-motion intra set.
  const wmv::AcCodingTable& high_motion = shared.ac[kAcSetInVc1[1]];
  EXPECT_EQ(high_motion.run_table[19], 1);
  EXPECT_EQ(high_motion.level_table[19], 1);
  EXPECT_EQ(high_motion.run_table[119], 0);
  EXPECT_EQ(high_motion.level_table[119], 1);
  EXPECT_EQ(high_motion.max_level_by_run[0][0], 19);
  EXPECT_EQ(high_motion.max_level_by_run[0][1], 15);
  EXPECT_EQ(high_motion.max_level_by_run[1][0], 6);
  EXPECT_EQ(high_motion.max_run_by_level[0][1], 30);
  EXPECT_EQ(high_motion.max_run_by_level[1][1], 37);
}

TEST(Wmv2Tables, MacroblockCodes) {
  using namespace wmv::wmv2_tables;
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
