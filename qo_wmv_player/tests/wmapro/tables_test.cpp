// Pins the generated WMA Pro tables: sizes, first and last code-book pairs, completeness,
// longest codes, run/level spot values and the default matrices.
#include "wma/pro/tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace wmv {
namespace {

using namespace wmapro_tables;

// One expected table entry. The tables store their lengths and symbols in narrower integer types,
// which widen to int when compared.
struct Pair {
  int len;
  int sym;
};

// Expected shape of one code book. lens and syms run in parallel: entry i pairs a code length in
// bits with the symbol it decodes to, so the order of entries matters as much as their values.
struct BookCase {
  const char* name;
  std::vector<std::int8_t> lens;
  std::vector<std::uint16_t> syms;
  std::size_t size;
  int longest;
  Pair first[3];
  Pair last[3];
  // True when the symbols are exactly 0 to size - 1, each used once. The vec4 book cannot qualify:
  // it has 127 entries but holds symbols such as 4370.
  bool permutation;
};

std::vector<BookCase> book_cases() {
  // Copies a table of any length into a vector, so books of different sizes share one struct. The
  // parentheses matter: braces would deduce a vector holding the two iterators.
  auto v = [](const auto& a) { return std::vector(a.begin(), a.end()); };
  return {
      {"scale",
       v(kScaleLens),
       v(kScaleSyms),
       121,
       19,
       {{5, 58}, {6, 64}, {7, 66}},
       {{3, 61}, {2, 59}, {1, 60}},
       true},
      {"scale_rl",
       v(kScaleRlLens),
       v(kScaleRlSyms),
       120,
       21,
       {{7, 103}, {11, 80}, {11, 60}},
       {{6, 54}, {6, 13}, {2, 3}},
       true},
      {"coef0",
       v(kCoef0Lens),
       v(kCoef0Syms),
       272,
       21,
       {{2, 2}, {9, 25}, {14, 111}},
       {{3, 4}, {4, 152}, {4, 6}},
       false},
      {"coef1",
       v(kCoef1Lens),
       v(kCoef1Syms),
       244,
       22,
       {{2, 2}, {3, 3}, {3, 102}},
       {{16, 123}, {11, 150}, {7, 1}},
       false},
      {"vec4",
       v(kVec4Lens),
       v(kVec4Syms),
       127,
       14,
       {{1, 0}, {6, 4370}, {8, 275}},
       {{7, 8450}, {7, 8465}, {7, 4115}},
       false},
      {"vec2",
       v(kVec2Lens),
       v(kVec2Syms),
       137,
       12,
       {{5, 19}, {10, 165}, {11, 211}},
       {{8, 57}, {4, 18}, {4, 34}},
       false},
      {"vec1",
       v(kVec1Lens),
       v(kVec1Syms),
       101,
       11,
       {{5, 7}, {8, 32}, {10, 59}},
       {{8, 44}, {6, 24}, {4, 12}},
       true},
  };
}

TEST(WmaProTables, CodeBooksMatchTheirSizesEndsAndAreComplete) {
  for (const BookCase& b : book_cases()) {
    SCOPED_TRACE(b.name);
    // These must stop the test on failure, because the indexing below relies on both vectors
    // having b.size entries.
    ASSERT_EQ(b.lens.size(), b.size);
    ASSERT_EQ(b.syms.size(), b.size);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(b.lens[i], b.first[i].len);
      EXPECT_EQ(b.syms[i], b.first[i].sym);
      // last[] is in table order, so for the 121-entry scale book it covers indices 118, 119 and
      // 120.
      EXPECT_EQ(b.lens[b.size - 3 + i], b.last[i].len);
      EXPECT_EQ(b.syms[b.size - 3 + i], b.last[i].sym);
    }
    EXPECT_EQ(*std::max_element(b.lens.begin(), b.lens.end()), b.longest);
    // Kraft sum: a code of l bits takes up 2^-l of the code space. A total of 1 means no bit
    // pattern is left unassigned, and more than 1 could not be a prefix code. Every term is a
    // power of two and the codes are short, so the double sum is exact and can be compared with
    // ==.
    double kraft = 0;
    for (auto l : b.lens) kraft += std::ldexp(1.0, -l);
    EXPECT_EQ(kraft, 1.0);
    if (b.permutation) {
      std::vector<std::uint16_t> sorted = b.syms;
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
    }
  }
}

TEST(WmaProTables, AllZeroVectorIsStoredAsOneWithAFiveBitCode) {
  // Symbol 0 already belongs to the book's first entry, the one-bit code pinned above.
  const auto it = std::find(kVec4Syms.begin(), kVec4Syms.end(), 1);
  ASSERT_NE(it, kVec4Syms.end());
  EXPECT_EQ(kVec4Lens[std::size_t(it - kVec4Syms.begin())], 5);
}

TEST(WmaProTables, RunLevelSpotValues) {
  // Scale-factor run-level.
  EXPECT_EQ(kScaleRlRun[2], 0);
  EXPECT_EQ(kScaleRlLevel[2], 1);
  EXPECT_EQ(kScaleRlRun[27], 24);
  EXPECT_EQ(kScaleRlLevel[27], 2);
  EXPECT_EQ(kScaleRlRun[113], 10);
  EXPECT_EQ(kScaleRlLevel[113], 6);
  EXPECT_EQ(kScaleRlRun[119], 1);
  EXPECT_EQ(kScaleRlLevel[119], 9);
  // Coefficient book 0.
  EXPECT_EQ(kCoef0Run[151], 149);
  EXPECT_EQ(kCoef0Level[151], 1.0f);
  EXPECT_EQ(kCoef0Run[226], 4);
  EXPECT_EQ(kCoef0Level[226], 5.0f);
  EXPECT_EQ(kCoef0Run[228], 1);
  EXPECT_EQ(kCoef0Level[228], 6.0f);
  EXPECT_EQ(kCoef0Run[271], 0);
  EXPECT_EQ(kCoef0Level[271], 28.0f);
  // Coefficient book 1.
  EXPECT_EQ(kCoef1Run[101], 99);
  EXPECT_EQ(kCoef1Level[156], 7.0f);
  EXPECT_EQ(kCoef1Run[240], 1);
  EXPECT_EQ(kCoef1Level[240], 49.0f);
  EXPECT_EQ(kCoef1Level[243], 52.0f);
  // Indices 0 and 1 carry no level of their own. In the coefficient books, the synthetic streams
  // write 0 ahead of an escaped coefficient and 1 to end the block.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(kScaleRlLevel[i], 0);
    EXPECT_EQ(kCoef0Level[i], 0.0f);
    EXPECT_EQ(kCoef1Level[i], 0.0f);
  }
}

TEST(WmaProTables, DefaultMatricesAreNearlyOrthonormal) {
  EXPECT_EQ(kDefaultMatrices[0], 1.0f);
  EXPECT_EQ(kDefaultMatrices[5], 0.578125f);
  EXPECT_EQ(kDefaultMatrices[13], -0.816406f);
  EXPECT_EQ(kDefaultMatrices[90], -0.148438f);
  for (int n = 1; n <= 6; ++n) {
    // The offset table is indexed by the channel count itself, and each n x n matrix is stored row
    // by row.
    const float* m = &kDefaultMatrices[std::size_t(kDefaultMatrixOffset[std::size_t(n)])];
    for (int r = 0; r < n; ++r) {
      double norm = 0;
      for (int c = 0; c < n; ++c) norm += double(m[r * n + c]) * m[r * n + c];
      // The entries are rounded, so a row's sum of squares is only close to 1: three entries of
      // 0.578125 give about 1.0027.
      EXPECT_NEAR(norm, 1.0, 0.01) << "n=" << n << " row=" << r;
    }
  }
}

}  // namespace
}  // namespace wmv
