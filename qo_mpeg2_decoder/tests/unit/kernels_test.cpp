// Code tables and the fast kernels against their plain reference versions.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "video/idct.hpp"
#include "video/videodsp.hpp"
#include "video/vlc.hpp"

namespace {

TEST(VlcTables, BuildWithoutCollisionsAndHaveTheirSizes) {
  const auto& t = qo_mpeg2::vlc::tables();
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(qo_mpeg2::vlc::mb_address_increment().size(), 36u);
  EXPECT_EQ(qo_mpeg2::vlc::coded_block_pattern().size(), 64u);
  EXPECT_EQ(qo_mpeg2::vlc::motion_code().size(), 17u);
  EXPECT_EQ(qo_mpeg2::vlc::dct_table_zero().size(), 113u);  // 111 run/level pairs, EOB, escape
  EXPECT_EQ(qo_mpeg2::vlc::dct_table_one().size(), 113u);
}

TEST(VlcTables, DecodeSpotValues) {
  const auto& t = qo_mpeg2::vlc::tables();
  struct Case {
    const qo_mpeg2::vlc::VlcTable* table;
    std::vector<std::uint8_t> bytes;
    int value;
    std::size_t bits;
  };
  const Case cases[] = {
      {&t.mba, {0x80}, 1, 1},          // '1'
      {&t.mba, {0x03, 0x00}, 33, 11},  // '0000 0011 000'
      {&t.mba, {0x01, 0x00}, qo_mpeg2::vlc::kMbaEscape, 11},
      {&t.mba, {0x00, 0x00}, qo_mpeg2::vlc::kMbaEnd, 8},
      {&t.cbp, {0xE0}, 60, 3},            // '111'
      {&t.cbp, {0x00, 0x80}, 0, 9},       // '0000 0000 1'
      {&t.motion, {0x03, 0x00}, 16, 10},  // '0000 0011 00'
      {&t.dct[0], {0x80}, qo_mpeg2::vlc::kDctEob, 2},
      {&t.dct[0], {0x00, 0x10}, (1 << 8) | 18, 16},  // '0000 0000 0001 0000'
      {&t.dct[1], {0x60}, qo_mpeg2::vlc::kDctEob, 4},
      {&t.dct[1], {0xFF}, 15, 8},  // '1111 1111': run 0 level 15
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> b = c.bytes;
    b.resize(b.size() + qo_mpeg2::vlc::kBitReaderPadding, 0);
    qo_mpeg2::vlc::BitReader br(b.data(), c.bytes.size());
    EXPECT_EQ(c.table->decode(br), c.value);
    EXPECT_EQ(br.position(), c.bits);
  }
}

// Every entry of the one-lookup tables gives what the two-level table and the sign bit
// after the code give for the same bits: the signed level and run plus one, end of block,
// or nothing for the escape and the codes longer than the lookup.
TEST(VlcTables, FastDctEntriesAgreeWithTheTwoLevelTables) {
  namespace vlc = qo_mpeg2::vlc;
  const auto& t = vlc::tables();
  for (int k = 0; k < 2; ++k) {
    int short_codes = 0;
    for (std::uint32_t idx = 0; idx < t.dct_fast[k].size(); ++idx) {
      SCOPED_TRACE("table " + std::to_string(k) + " index " + std::to_string(idx));
      // The index bits, then ones: a code the index does not hold is read whole.
      const std::uint32_t bits = idx << (32 - vlc::kDctFastBits) | ((1u << (32 - vlc::kDctFastBits)) - 1);
      std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(bits >> 24),
                                     static_cast<std::uint8_t>(bits >> 16),
                                     static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
      b.resize(b.size() + vlc::kBitReaderPadding, 0);
      vlc::BitReader br(b.data(), 4);
      const int v = t.dct[k].decode(br);
      const vlc::DctEntry d = t.dct_fast[k][idx];
      if (v == vlc::kDctEob) {
        EXPECT_EQ(d.step, vlc::kDctEobStep);
        EXPECT_EQ(d.len, br.position());
      } else if (v >= 0 && br.position() + 1 <= vlc::kDctFastBits) {
        const bool negative = br.get_bit();
        EXPECT_EQ(d.level, negative ? -(v & 0xFF) : (v & 0xFF));
        EXPECT_EQ(d.step, (v >> 8) + 1);
        EXPECT_EQ(d.len, br.position());
        ++short_codes;
      } else {
        EXPECT_EQ(d.len, 0);
      }
    }
    // Every first-level code fits with its sign: most of the index space reads at once.
    EXPECT_GT(short_codes, static_cast<int>(t.dct_fast[k].size()) / 2);
  }
}

TEST(BitReader, ReadsZerosPastTheEnd) {
  std::vector<std::uint8_t> b = {0xA5};
  b.resize(1 + qo_mpeg2::vlc::kBitReaderPadding, 0);
  qo_mpeg2::vlc::BitReader br(b.data(), 1);
  EXPECT_EQ(br.get(4), 0xAu);
  EXPECT_EQ(br.get_signed(4), 5);
  EXPECT_FALSE(br.overrun());
  EXPECT_EQ(br.get(32), 0u);
  br.skip(1000);
  EXPECT_EQ(br.get(17), 0u);
  EXPECT_TRUE(br.overrun());
}

// Every fast form against the reference, on sparse and dense blocks in the coefficient
// range; the AVX2 form also at the 16-bit extremes, where its 32-bit sums wrap as the
// reference's do (the baseline's scalar rows are only defined for decoded coefficients).
TEST(Idct, FastFormsMatchReference) {
  const bool have_avx2 = [] {
    std::int16_t probe[64] = {};
    return qo_mpeg2::idct_avx2(probe);
  }();
  if (!have_avx2) std::printf("no AVX2 on this CPU: the AVX2 IDCT is not compared\n");
  std::mt19937 rng(7);
  for (int iter = 0; iter < 30000; ++iter) {
    alignas(16) std::int16_t a[64] = {}, b[64], c[64], d[64];
    const int mode = iter % 4;
    const int count = mode == 0 ? 1 : mode == 1 ? 3 : mode == 2 ? 10 : 64;
    const int range = iter % 5 == 0 ? 32768 : iter % 3 == 0 ? 2048 : 256;
    for (int k = 0; k < count; ++k) {
      const int pos = mode == 0 ? 0 : static_cast<int>(rng() % 64);
      a[pos] = static_cast<std::int16_t>(static_cast<int>(rng() % (2 * range)) - range);
    }
    std::copy(a, a + 64, b);
    std::copy(a, a + 64, c);
    std::copy(a, a + 64, d);
    const bool in_range = range <= 2048;
    qo_mpeg2::idct_reference(a);
    if (in_range) qo_mpeg2::idct(b);
    if (in_range) qo_mpeg2::idct_baseline(c);
    if (have_avx2) qo_mpeg2::idct_avx2(d);
    for (int i = 0; i < 64; ++i) {
      if (in_range) {
        ASSERT_EQ(a[i], b[i]) << "iteration " << iter << " index " << i;
        ASSERT_EQ(a[i], c[i]) << "baseline, iteration " << iter << " index " << i;
      }
      if (have_avx2) {
        ASSERT_EQ(a[i], d[i]) << "AVX2, iteration " << iter << " index " << i;
      }
    }
  }
}

// The block `a` (row by row) written into random samples by every form -- stored row by
// row and column by column, with and without the row-0 test -- against the reference
// transform and the plain clamped writes.
void expect_writes_match(const std::int16_t (&a)[64], bool add, std::mt19937& rng, const std::string& what) {
  alignas(16) std::int16_t ref[64];
  std::copy(a, a + 64, ref);
  qo_mpeg2::idct_reference(ref);
  std::vector<std::uint8_t> base(12 * 8);
  for (auto& v : base) v = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> want = base;
  if (add) {
    qo_mpeg2::dsp::add_block_reference(ref, want.data() + 3, 12);
  } else {
    qo_mpeg2::dsp::put_block_reference(ref, want.data() + 3, 12);
  }
  for (int form = 0; form < 4; ++form) {
    const bool columns = form & 2, row0_test = form & 1;
    alignas(16) std::int16_t b[64];
    for (int k = 0; k < 64; ++k) b[columns ? 8 * (k & 7) + (k >> 3) : k] = a[k];
    std::vector<std::uint8_t> got = base;
    if (columns) {
      (add ? qo_mpeg2::idct_add_columns : qo_mpeg2::idct_put_columns)(b, got.data() + 3, 12, row0_test);
    } else {
      (add ? qo_mpeg2::idct_add : qo_mpeg2::idct_put)(b, got.data() + 3, 12, row0_test);
    }
    ASSERT_EQ(got, want) << what << (add ? ", add" : ", put") << (columns ? ", by columns" : ", by rows")
                         << (row0_test ? "" : ", no row-0 test");
  }
}

// The transform written into samples, for blocks in the coefficient range.
TEST(Idct, PutAndAddMatchReferenceWrites) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 4000; ++iter) {
    std::int16_t a[64] = {};
    const int count = 1 + iter % 12;
    const int range = iter % 3 == 0 ? 2048 : 300;
    for (int k = 0; k < count; ++k)
      a[rng() % 64] = static_cast<std::int16_t>(static_cast<int>(rng() % (2 * range)) - range);
    expect_writes_match(a, iter & 1, rng, "iteration " + std::to_string(iter));
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Blocks with coefficients in row 0 alone, and the last coefficient 0 or 1 (what mismatch
// control leaves on a DC block), take a short path in the writing forms; blocks just
// outside that form take the full one. Each against the reference transform and writes.
TEST(Idct, RowZeroBlocksWithTheLastCoefficientMatchReferenceWrites) {
  struct Case {
    const char* name;
    int row0_count;  // random coefficients in row 0 (position 0 first)
    int last;        // block[63]
    int extra;       // a coefficient outside row 0 at this position, or -1
  };
  const Case cases[] = {
      {"dc", 1, 0, -1},           {"dc + last", 1, 1, -1},        {"row 0", 8, 0, -1},
      {"row 0 + last", 8, 1, -1}, {"last alone", 0, 1, -1},       {"last -1", 1, -1, -1},
      {"last 2", 3, 2, -1},       {"row 1 coefficient", 2, 1, 9}, {"row 7 coefficient", 1, 1, 62},
  };
  std::mt19937 rng(23);
  for (const Case& c : cases) {
    for (int iter = 0; iter < 3000; ++iter) {
      std::int16_t a[64] = {};
      const int range = iter % 2 ? 2048 : 64;
      for (int k = 0; k < c.row0_count; ++k) {
        const int pos = k == 0 ? 0 : static_cast<int>(rng() % 8);
        a[pos] = static_cast<std::int16_t>(static_cast<int>(rng() % (2 * range)) - range);
      }
      if (c.extra >= 0) a[c.extra] = static_cast<std::int16_t>(1 + rng() % 100);
      a[63] = static_cast<std::int16_t>(c.last);
      expect_writes_match(a, iter & 1, rng, std::string(c.name) + ", iteration " + std::to_string(iter));
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(Idct, DcOnlyFormMatchesReferenceOverTheWholeRange) {
  for (int dc = -32768; dc <= 32767; ++dc) {
    std::int16_t a[64] = {}, b[64] = {};
    a[0] = b[0] = static_cast<std::int16_t>(dc);
    qo_mpeg2::idct_reference(a);
    qo_mpeg2::idct_dc_only(b);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(a[i], b[i]) << "dc " << dc << " index " << i;
    ASSERT_EQ(qo_mpeg2::idct_dc_value(dc), a[0]) << "dc " << dc;
  }
}

TEST(Idct, DcOnlyBlockIsFlat) {
  std::int16_t blk[64] = {};
  blk[0] = 800;  // DC 100 at 8-bit precision
  qo_mpeg2::idct(blk);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(blk[i], 100);
}

// Every form of the prediction against the reference: random samples, and samples at
// the 0 / 255 extremes, where a rounding slip in the four-sample average shows.
TEST(VideoDsp, PredictionMatchesReference) {
  std::mt19937 rng(3);
  const bool have_avx2 = [] {
    std::uint8_t probe[32 * 32] = {};
    return qo_mpeg2::dsp::predict_block_avx2(probe, 32, probe, 32, 16, 2, 0, 0, false);
  }();
  if (!have_avx2) std::printf("no AVX2 on this CPU: the AVX2 prediction is not compared\n");
  for (int fill = 0; fill < 4; ++fill) {
    std::vector<std::uint8_t> src(40 * 40);
    for (auto& v : src)
      v = static_cast<std::uint8_t>(fill == 0 ? rng() : fill == 1 ? (rng() & 1) * 255 : rng() | 0xFC);
    for (int w : {8, 16}) {
      for (int h : {4, 8, 16}) {
        for (int hx = 0; hx < 2; ++hx) {
          for (int hy = 0; hy < 2; ++hy) {
            for (bool avg : {false, true}) {
              std::vector<std::uint8_t> d1(40 * 40), d2, d3, d4, d5;
              for (auto& v : d1) v = static_cast<std::uint8_t>(fill == 3 ? rng() & 3 : rng());
              d2 = d3 = d4 = d5 = d1;
              qo_mpeg2::dsp::predict_kernels()[static_cast<std::size_t>(
                  qo_mpeg2::dsp::predict_index(w, hx, hy, avg))](d5.data() + 41, 40, src.data() + 83, 40, h);
              qo_mpeg2::dsp::predict_block(d1.data() + 41, 40, src.data() + 83, 40, w, h, hx, hy, avg);
              qo_mpeg2::dsp::predict_block_reference(d2.data() + 41, 40, src.data() + 83, 40, w, h, hx, hy,
                                                     avg);
              qo_mpeg2::dsp::predict_block_baseline(d3.data() + 41, 40, src.data() + 83, 40, w, h, hx, hy,
                                                    avg);
              ASSERT_EQ(d1, d2) << w << "x" << h << " " << hx << hy << avg;
              ASSERT_EQ(d3, d2) << "baseline " << w << "x" << h << " " << hx << hy << avg;
              ASSERT_EQ(d5, d2) << "kernel table " << w << "x" << h << " " << hx << hy << avg;
              if (have_avx2) {
                ASSERT_TRUE(qo_mpeg2::dsp::predict_block_avx2(d4.data() + 41, 40, src.data() + 83, 40, w, h,
                                                              hx, hy, avg));
                ASSERT_EQ(d4, d2) << "AVX2 " << w << "x" << h << " " << hx << hy << avg;
              }
            }
          }
        }
      }
    }
  }
}

TEST(VideoDsp, BlockWritesMatchReference) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 200; ++iter) {
    alignas(16) std::int16_t blk[64];
    for (auto& v : blk) v = static_cast<std::int16_t>(static_cast<int>(rng() % 1200) - 600);
    std::vector<std::uint8_t> d1(16 * 8), d2;
    for (auto& v : d1) v = static_cast<std::uint8_t>(rng());
    d2 = d1;
    qo_mpeg2::dsp::add_block(blk, d1.data(), 16);
    qo_mpeg2::dsp::add_block_reference(blk, d2.data(), 16);
    ASSERT_EQ(d1, d2);
    qo_mpeg2::dsp::put_block(blk, d1.data(), 16);
    qo_mpeg2::dsp::put_block_reference(blk, d2.data(), 16);
    ASSERT_EQ(d1, d2);
  }
}

// A flat block written without the block: the bytes of the DC-only transform's block
// through the plain writes, over the whole 16-bit range of the flat value.
TEST(VideoDsp, FlatWritesMatchReference) {
  std::mt19937 rng(13);
  for (int v : {-32768, -4000, -256, -255, -1, 0, 1, 127, 128, 255, 256, 4000, 32767}) {
    alignas(16) std::int16_t blk[64];
    for (auto& x : blk) x = static_cast<std::int16_t>(v);
    std::vector<std::uint8_t> want(12 * 8), got;
    for (auto& x : want) x = static_cast<std::uint8_t>(rng());
    got = want;
    qo_mpeg2::dsp::add_block_reference(blk, want.data() + 3, 12);
    qo_mpeg2::dsp::add_flat(v, got.data() + 3, 12);
    ASSERT_EQ(got, want) << "add " << v;
    qo_mpeg2::dsp::put_block_reference(blk, want.data() + 3, 12);
    qo_mpeg2::dsp::put_flat(v, got.data() + 3, 12);
    ASSERT_EQ(got, want) << "put " << v;
  }
}

TEST(VideoDsp, EdgeExtensionRepeatsBorderSamples) {
  const std::uint8_t plane[4] = {1, 2, 3, 4};  // 2x2
  std::uint8_t buf[9];
  qo_mpeg2::dsp::extend_edges(buf, 3, plane, 2, 2, 2, -40, 1, 3, 3);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(buf[8], 3);
}

}  // namespace
