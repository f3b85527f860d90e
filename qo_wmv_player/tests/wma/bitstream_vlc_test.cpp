/*
 * Tests the WMA bit reader and the variable-length code tables on small hand-made inputs. Tables
 * are built either from code lengths alone, with codes handed out in order, or from parallel lists
 * of lengths and codes. The resulting table is then read through a fresh WmaBitReader. The caller
 * has to pass read_vlc the same first-lookup width the table was built with, plus a depth that
 * covers its longest code. Builder failures are checked by their exact text, so rewording a
 * message breaks these tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "wma/bitstream.hpp"
#include "wma/vlc.hpp"

namespace wmv {
namespace {

// Asking for 33 bits fails without moving the reader, as the 32-bit read that follows still starts
// at the first bit.
TEST(WmaBitReader, ZeroAndTooManyBits) {
  std::array<uint8_t, 4> d{0xAB, 0xCD, 0xEF, 0x01};
  WmaBitReader r(d);
  EXPECT_EQ(*r.get_bits(0), 0u);
  EXPECT_EQ(r.pos(), 0u);
  auto e = r.get_bits(33);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Invalid data: get_bits > 32");
  EXPECT_EQ(*r.get_bits(32), 0xABCDEF01u);
}

// The length given is 12 bits, so ones stored in the buffer beyond it read as zeros: bits 10 to 13
// give 1100. The position may run past the length, but stops at 20, 8 bits further on. From 14, a
// read of 8 would reach 22 and is held at 20, which leaves 12 - 20 = -8 bits.
TEST(WmaBitReader, ShortBitLengthReadsZerosAndStopsAtLimit) {
  std::array<uint8_t, 2> d{0xFF, 0xFF};
  WmaBitReader r(d, 12);
  r.set_pos(10);
  EXPECT_EQ(r.read_bits(4), 0b1100u);
  EXPECT_EQ(r.pos(), 14u);
  EXPECT_EQ(r.read_bits(8), 0u);
  EXPECT_EQ(r.pos(), 20u);
  EXPECT_EQ(r.read_bits(8), 0u);
  EXPECT_EQ(r.pos(), 20u);
  EXPECT_EQ(r.limit(), 20u);
  EXPECT_EQ(r.bits_left(), -8);
}

// The two fields are 100000 and 011111, the lowest and highest values of six signed bits.
TEST(WmaBitReader, SignedSixBits) {
  std::array<uint8_t, 2> d{0b10000001, 0b11110000};
  WmaBitReader r(d);
  EXPECT_EQ(r.get_sbits6(), -32);
  EXPECT_EQ(r.get_sbits6(), 31);
}

TEST(WmaBitReader, UnalignedWideReadsAcrossTheFastPath) {
  std::vector<uint8_t> d(32);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 37 + 11);
  WmaBitReader r(d);
  // Reference: bit by bit.
  auto bit = [&](uint64_t p) { return (d[p / 8] >> (7 - p % 8)) & 1u; };
  uint64_t p = 0;
  // The widths add up to 218 bits, so these reads stay inside the 256 bits of data while starting
  // at many different bit offsets.
  for (int n : {3, 17, 32, 1, 29, 7, 32, 31, 5, 32, 20, 9}) {
    uint32_t want = 0;
    for (int i = 0; i < n; ++i) want = (want << 1) | (p + i < 256 ? bit(p + i) : 0);
    EXPECT_EQ(r.read_bits(n), want) << "n=" << n << " p=" << p;
    p += n;
  }
}

// With no symbol table given, a code's symbol is its index in the list. Lengths 1, 2, 2 become the
// codes 0, 10 and 11 for symbols 0, 1 and 2.
WmaVlc from_lengths(std::vector<int8_t> lengths) {
  WmaVlc v;
  auto res = build_vlc_from_lengths(v, 2, static_cast<int>(lengths.size()),
                                    VlcTableRef::of(std::span<const int8_t>(lengths)), {}, 0, 0);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  return v;
}

int32_t read_from(const WmaVlc& v, std::vector<uint8_t> bytes, int nb_bits, int depth,
                  uint64_t* pos = nullptr) {
  WmaBitReader r(bytes);
  int32_t s = read_vlc(r, v, nb_bits, depth);
  if (pos) *pos = r.pos();
  return s;
}

TEST(WmaVlc, FromLengthsCompleteAndReserved) {
  WmaVlc v = from_lengths({1, 2, 2});
  EXPECT_EQ(read_from(v, {0x00}, 2, 2), 0);
  EXPECT_EQ(read_from(v, {0x80}, 2, 2), 1);
  EXPECT_EQ(read_from(v, {0xC0}, 2, 2), 2);

  // A negative length sets code space aside without a symbol. Here 10 is reserved and reads as -1,
  // while the entry after it still gets 11 and keeps its index, 2.
  WmaVlc w = from_lengths({1, -2, 2});
  uint64_t pos = 0;
  EXPECT_EQ(read_from(w, {0x80}, 2, 2, &pos), -1);
  EXPECT_EQ(read_from(w, {0xC0}, 2, 2, &pos), 2);
  EXPECT_EQ(pos, 2u);
}

// Two 1-bit codes fill the space, so a third has no place. After the 2-bit code 00, a 1-bit code
// would have to begin at 01, which is not a 1-bit boundary.
TEST(WmaVlc, BuilderErrors) {
  struct Case {
    std::vector<int8_t> lengths;
    const char* text;
  } cases[] = {
      {{1, 1, 1}, "Invalid data: Overdetermined VLC tree"},
      {{2, 1}, "Invalid data: Invalid VLC (length 1)"},
      {{7}, "Invalid data: Invalid VLC (length 7)"},  // longer than 3 * nb_bits
  };
  for (const auto& c : cases) {
    WmaVlc v;
    auto res = build_vlc_from_lengths(v, 2, static_cast<int>(c.lengths.size()),
                                      VlcTableRef::of(std::span<const int8_t>(c.lengths)), {}, 0, 0);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.text);
  }
}

TEST(WmaVlc, ParallelTablesErrors) {
  WmaVlc v;
  // Zero lengths mark symbols without a code and are passed over. The error names index 7, whose
  // value 5 does not fit in 2 bits.
  std::vector<uint8_t> lens{0, 0, 0, 0, 0, 0, 0, 2};
  std::vector<uint32_t> codes{0, 0, 0, 0, 0, 0, 0, 5};
  auto res = build_vlc(v, 4, 8, VlcTableRef::of(std::span<const uint8_t>(lens)),
                       VlcTableRef::of(std::span<const uint32_t>(codes)), {}, 0);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Invalid data: Invalid code 5 for 7");

  std::vector<uint8_t> dup_lens{2, 2};
  std::vector<uint32_t> dup_codes{1, 1};
  res = build_vlc(v, 4, 2, VlcTableRef::of(std::span<const uint8_t>(dup_lens)),
                  VlcTableRef::of(std::span<const uint32_t>(dup_codes)), {}, 0);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Invalid data: incorrect VLC codes");

  // The same code twice is a conflict only if the symbols differ; with both set to 3 the table
  // builds.
  std::vector<uint16_t> same_symbols{3, 3};
  res = build_vlc(v, 4, 2, VlcTableRef::of(std::span<const uint8_t>(dup_lens)),
                  VlcTableRef::of(std::span<const uint32_t>(dup_codes)),
                  VlcTableRef::of(std::span<const uint16_t>(same_symbols)), 0);
  EXPECT_TRUE(res);

  std::vector<uint8_t> one{1};
  std::vector<uint32_t> zero{0};
  res = build_vlc(v, 31, 1, VlcTableRef::of(std::span<const uint8_t>(one)),
                  VlcTableRef::of(std::span<const uint32_t>(zero)), {}, 0);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Invalid data: table_nb_bits > 30");
}

TEST(WmaVlc, ThreeLevelCode) {
  // Codes: "1" (sym 0), "01" (sym 1), 22 zero bits then... a 22-bit code
  // 0000000000000000000001 (sym 2) and 22 zeros (sym 3) and the rest reserved.
  std::vector<uint8_t> lens{1, 2, 22, 22};
  std::vector<uint32_t> codes{1, 1, 1, 0};
  WmaVlc v;
  // With 9-bit lookups a 22-bit code takes three steps, 9 + 9 + 4, hence the depth of 3 in the
  // reads below.
  auto res = build_vlc(v, 9, 4, VlcTableRef::of(std::span<const uint8_t>(lens)),
                       VlcTableRef::of(std::span<const uint32_t>(codes)), {}, 0);
  ASSERT_TRUE(res) << res.error().message();
  uint64_t pos = 0;
  // 22 bits: 0...01 then padding.
  EXPECT_EQ(read_from(v, {0x00, 0x00, 0x04, 0x00}, 9, 3, &pos), 2);
  EXPECT_EQ(pos, 22u);
  EXPECT_EQ(read_from(v, {0x00, 0x00, 0x00, 0x00}, 9, 3, &pos), 3);
  EXPECT_EQ(read_from(v, {0x40}, 9, 3, &pos), 1);
  EXPECT_EQ(pos, 2u);
  WmaBitReader r(std::span<const uint8_t>{});
  std::vector<uint8_t> b{0x00, 0x00, 0x04, 0x00};
  WmaBitReader r2(b);
  EXPECT_EQ(*read_vlc_checked(r2, v, 9, 3), 2);
}

}  // namespace
}  // namespace wmv
