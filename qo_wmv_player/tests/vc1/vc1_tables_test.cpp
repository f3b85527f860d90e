// The generated VC-1 code tables: sizes and spot values, and the decoding
// forms built from them.
#include <gtest/gtest.h>

#include <vector>

#include "bit_writer.hpp"
#include "decoder/vc1_block.hpp"
#include "vc1_tables/vc1_code_tables.hpp"
#include "vc1_tables/vc1_vlc_tables.hpp"

namespace wmv {
namespace {

using namespace vc1_tables;

// Checks the raw tables against fixed numbers, then the lookup forms that Vc1VlcTables::get()
// hands out. The last test joins both: it writes symbols with the raw codes and reads them back
// through decode_vc1_ac_symbol, so codes, derived maxima and block layer have to agree. The tests
// share nothing but these constant tables and can run in any order. In an AC set the escape is the
// last code, and symbols from first_last_index on end a block.
TEST(Vc1Tables, AcSetSizesAndIndices) {
  struct Expect {
    size_t codes;
    uint32_t first_last;
    uint32_t longest;
  };
  const Expect expect[8] = {{186, 119, 15}, {169, 99, 15}, {133, 85, 13},  {149, 81, 15},
                            {103, 67, 12},  {103, 58, 12}, {163, 126, 16}, {175, 109, 23}};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kVc1AcSets[i].codes.size(), expect[i].codes);
    EXPECT_EQ(kVc1AcSets[i].escape_index, expect[i].codes - 1);
    EXPECT_EQ(kVc1AcSets[i].first_last_index, expect[i].first_last);
    EXPECT_EQ(kVc1AcSets[i].longest_code, expect[i].longest);
  }
}

// Entries are grouped by run with the level counting up. Run 0 has levels 1 to 56 at indices 0 to
// 55, so index 56 starts run 1. At 126, the set's first_last_index, the run starts again at 0 for
// the symbols that end a block.
TEST(Vc1Tables, HighRateIntraRunLevels) {
  const auto& s = kVc1AcSet6;
  EXPECT_EQ(s[0].run, 0);
  EXPECT_EQ(s[0].level, 1);
  EXPECT_EQ(s[55].run, 0);
  EXPECT_EQ(s[55].level, 56);
  EXPECT_EQ(s[56].run, 1);
  EXPECT_EQ(s[56].level, 1);
  EXPECT_EQ(s[126].run, 0);
  EXPECT_EQ(s[126].level, 1);
}

// The first index of both maxima is the last flag, the second is the run or the level. The values
// tie in with the symbol order: run 0 reaches level 19, filling symbols 0 to 18, so symbol 19 is
// run 1 with level 1. Symbol 119 is the first one with last set.
TEST(Vc1Tables, HighMotionIntraDerivedMaxima) {
  const AcCodingTable& t = Vc1VlcTables::get().ac[0];
  EXPECT_EQ(t.max_level_by_run[0][0], 19);
  EXPECT_EQ(t.max_level_by_run[0][1], 15);
  EXPECT_EQ(t.max_level_by_run[1][0], 6);
  EXPECT_EQ(t.max_run_by_level[0][1], 30);
  EXPECT_EQ(t.max_run_by_level[1][1], 37);
  EXPECT_EQ(t.run_table[19], 1);
  EXPECT_EQ(t.level_table[19], 1);
  EXPECT_EQ(t.run_table[119], 0);
  EXPECT_EQ(t.level_table[119], 1);
}

TEST(Vc1Tables, SpotCodes) {
  EXPECT_EQ(kVc1PCbpcyCodes[0][0].code, 0u);
  EXPECT_EQ(kVc1PCbpcyCodes[0][0].length, 13);
  unsigned longest_mv3 = 0;
  for (const auto& c : kVc1MvdataCodes[3]) longest_mv3 = std::max<unsigned>(longest_mv3, c.length);
  EXPECT_EQ(longest_mv3, 15u);
  // Low-motion luma DC begins 1, 01, 0001; high-motion luma 10, 11, 011.
  EXPECT_EQ(kVc1DcDiffCodes[0][0].code, 1u);
  EXPECT_EQ(kVc1DcDiffCodes[0][0].length, 1);
  EXPECT_EQ(kVc1DcDiffCodes[0][1].code, 1u);
  EXPECT_EQ(kVc1DcDiffCodes[0][1].length, 2);
  EXPECT_EQ(kVc1DcDiffCodes[0][2].code, 1u);
  EXPECT_EQ(kVc1DcDiffCodes[0][2].length, 4);
  EXPECT_EQ(kVc1DcDiffCodes[2][0].code, 2u);
  EXPECT_EQ(kVc1DcDiffCodes[2][1].code, 3u);
  EXPECT_EQ(kVc1DcDiffCodes[2][2].code, 3u);
  EXPECT_EQ(kVc1DcDiffCodes[2][2].length, 3);
  EXPECT_EQ(kVc1ICbpcyCodes[0].length, 1);
}

// Every table builds; all but the two mid-rate AC sets fill their code space.
TEST(Vc1Tables, EveryTableBuildsAndMidRateSetsAreIncomplete) {
  const Vc1VlcTables& t = Vc1VlcTables::get();
  for (const auto& ac : t.ac) EXPECT_TRUE(ac.vlc.valid());
  for (const auto& v : t.p_cbpcy) EXPECT_TRUE(v.valid());
  for (const auto& v : t.mvdata) EXPECT_TRUE(v.valid());
  for (const auto& v : t.ttmb) EXPECT_TRUE(v.valid());
  for (const auto& v : t.ttblk) EXPECT_TRUE(v.valid());
  for (const auto& v : t.subblkpat) EXPECT_TRUE(v.valid());
  for (const auto& v : t.dc) EXPECT_TRUE(v.valid());
  EXPECT_TRUE(t.i_cbpcy.valid());
  // Sums the share of the code space each code takes, 1/2^length. A prefix code that leaves no bit
  // pattern unused adds up to exactly 1.
  auto kraft = [](std::span<const Vc1AcCode> codes) {
    double sum = 0;
    for (const auto& c : codes) sum += 1.0 / double(uint64_t{1} << c.length);
    return sum;
  };
  EXPECT_DOUBLE_EQ(kraft(kVc1AcSet0), 1.0);
  // The missing 1/512 is the share of a single 9-bit code.
  EXPECT_DOUBLE_EQ(kraft(kVc1AcSet4), 511.0 / 512.0);
  EXPECT_DOUBLE_EQ(kraft(kVc1AcSet5), 511.0 / 512.0);
  // The unused mid-rate prefix 000000000 decodes as no code.
  const std::vector<uint8_t> zeros(4, 0);
  VideoBitReader br(zeros);
  EXPECT_EQ(t.ac[4].vlc.read(br), Vlc::kInvalid);
}

// AC symbols as the block layer reads them: a plain code and its sign, the
// two escape modes that offset a code's level or run, and an escape nested in
// an escape, which is an error.
TEST(Vc1Tables, AcSymbolsPlainAndEscaped) {
  const Vc1VlcTables& t = Vc1VlcTables::get();
  Vc1BlockParams params;
  params.tables = &t;
  enum class Mode { Plain, LevelEscape, RunEscape, Nested };
  struct Case {
    int set;
    uint32_t symbol;
    bool negative;
    Mode mode;
  };
  const Case cases[] = {
      {0, 0, false, Mode::Plain},         {0, 5, true, Mode::Plain},      {0, 130, false, Mode::Plain},
      {7, 3, true, Mode::Plain},          {7, 120, true, Mode::Plain},    {0, 2, true, Mode::LevelEscape},
      {7, 110, false, Mode::LevelEscape}, {3, 1, false, Mode::RunEscape}, {3, 90, true, Mode::RunEscape},
      {0, 0, false, Mode::Nested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.set << " symbol " << c.symbol << " mode "
                                    << static_cast<int>(c.mode));
    const Vc1AcSetInfo& info = kVc1AcSets[c.set];
    const Vc1AcCode& esc = info.codes[info.escape_index];
    // A nested case ignores its symbol and puts the escape code here a second time, after the
    // level-escape mode bit.
    const Vc1AcCode& code = info.codes[c.mode == Mode::Nested ? info.escape_index : c.symbol];
    test::BitWriter w;
    // The order on the wire is escape code, mode bits ("1" for level, "01" for run), the inner
    // code, then its sign. A plain symbol has neither of the first two.
    if (c.mode != Mode::Plain) w.put(esc.code, esc.length);
    if (c.mode == Mode::LevelEscape || c.mode == Mode::Nested) w.bits("1");
    if (c.mode == Mode::RunEscape) w.bits("01");
    // The eight bits after the sign are filler. They let the position check below notice a reader
    // that takes too much, and that check subtracts the same 8.
    w.put(code.code, code.length).put(c.negative ? 1 : 0, 1).put(0x5A, 8);
    const std::vector<uint8_t> data = w.bytes();
    VideoBitReader br(data);
    Vc1WorkArrays work;
    auto sym = decode_vc1_ac_symbol(work, br, params, c.set);
    if (c.mode == Mode::Nested) {
      ASSERT_FALSE(sym);
      EXPECT_NE(sym.error().message().find("nested WMV3 AC escape"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(sym) << sym.error().message();
    // The last flag has no bit of its own; it follows from where the symbol sits in its set.
    const bool last = c.symbol >= info.first_last_index;
    uint32_t run = code.run;
    int32_t level = code.level;
    // Levels start at 1, so adding the largest plain level for that run gives the first level out
    // of reach. With set 0, last clear and run 0, a coded level of 3 becomes 3 + 19 = 22.
    if (c.mode == Mode::LevelEscape) level += t.ac[c.set].max_level_by_run[last][run];
    // Runs start at 0, so one more is added to get past the largest plain run. With set 0, last
    // clear and level 1, a coded run of 2 becomes 2 + 30 + 1 = 33.
    if (c.mode == Mode::RunEscape) run += t.ac[c.set].max_run_by_level[last][code.level] + 1u;
    EXPECT_EQ(sym->run, run);
    EXPECT_EQ(sym->level, c.negative ? -level : level);
    EXPECT_EQ(sym->last, last);
    // Everything up to the sign bit is consumed, nothing after it.
    EXPECT_EQ(br.bit_position(), w.bit_count() - 8);
  }
}

}  // namespace
}  // namespace wmv
