// VideoBitReader, Vlc and VlcTree behaviour.
#include "vlc.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "vlc_tree.hpp"

namespace wmv {
namespace {

// Pins down what the bit reader and the two code readers do at the edges of their data. The reader
// counts bits from the top of each byte, gives zeros past the end and records that it ran over.
// Vlc looks codes up in tables, with a lenient read that accepts those zeros and a checked read
// that refuses a code cut off by the end. VlcTree decodes the same kind of codes and also fails on
// a cut-off one. Code entries are written as code, length, symbol.
TEST(VideoBitReader, ReadsMsbFirstAndStopsAtEnd) {
  const std::vector<uint8_t> data{0b10110000};
  VideoBitReader br(data);
  EXPECT_EQ(br.read_bits(3), 0b101u);
  EXPECT_EQ(br.bits_left(), 5u);
  EXPECT_FALSE(br.overrun());
  EXPECT_EQ(br.try_read_bits(6), std::nullopt);
  EXPECT_TRUE(br.at_end());
  EXPECT_TRUE(br.overrun());
  EXPECT_EQ(br.read_bits(0), 0u);
  EXPECT_EQ(br.read_bits(7), 0u);  // zeros past the end
}

// Starting at bit 13 of 16 leaves three ones, and five zeros fill up the rest. Unlike a read, a
// peek this far does not set the overrun flag.
TEST(VideoBitReader, PeekPastEndGivesZerosAndDoesNotMove) {
  const std::vector<uint8_t> data{0xFF, 0xFF};
  VideoBitReader br(data, 13);
  EXPECT_EQ(br.peek_bits(8), 0b11100000u);
  EXPECT_EQ(br.bit_position(), 13u);
  EXPECT_FALSE(br.overrun());
}

TEST(VideoBitReader, ReadsAcrossBytesAndLongFields) {
  const std::vector<uint8_t> data{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22};
  VideoBitReader br(data, 4);
  // From bit 4, a 32-bit field touches five bytes, more than a single 32-bit load would cover.
  EXPECT_EQ(br.read_bits(32), 0x23456789u);
  EXPECT_EQ(br.read_bits(16), 0xABCDu);
  EXPECT_EQ(br.read_sbits(4), -2);  // 0xE
  EXPECT_EQ(br.read_bits(20), 0xF0112u);
  // The reads take 32 + 16 + 4 + 20 = 72 bits after the 4 skipped, leaving 4 of the 80.
  EXPECT_EQ(br.bits_left(), 4u);
}

TEST(VideoBitReader, PeekMatchesBitByBitAtEveryOffset) {
  // Offsets far from the end take the one-load path, the last eight bytes the
  // byte-wise one; both must give the same bits, zeros past the end.
  std::vector<uint8_t> data(19);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x9E * (i + 1) ^ (i << 5));
  auto bit_at = [&](uint64_t pos) -> uint32_t {
    return pos < data.size() * 8 ? (data[pos >> 3] >> (7 - (pos & 7))) & 1 : 0;
  };
  // The range includes the end position itself, where all 32 bits have to be zero.
  for (uint64_t offset = 0; offset <= data.size() * 8; ++offset) {
    uint32_t expected = 0;
    for (unsigned k = 0; k < 32; ++k) expected = (expected << 1) | bit_at(offset + k);
    VideoBitReader br(data, offset);
    ASSERT_EQ(br.peek32(), expected) << "offset " << offset;
    // The top 13 of the 32 expected bits remain after a shift by 19.
    ASSERT_EQ(br.peek_bits(13), expected >> 19) << "offset " << offset;
  }
}

TEST(Vlc, DecodesPrefixCodeAndRejectsUnusedSpace) {
  // 1 -> 10, 01 -> 11, 001 -> 12; 000 unused (incomplete code).
  const std::vector<VlcCode> codes{{1, 1, 10}, {1, 2, 11}, {1, 3, 12}};
  // The first lookup is 2 bits wide, so the 3-bit code needs a second step.
  Vlc vlc = Vlc::build(codes, 2);
  ASSERT_TRUE(vlc.valid());
  const std::vector<uint8_t> data{0b10100100, 0b00000000};
  VideoBitReader br(data);
  EXPECT_EQ(vlc.read(br), 10);
  EXPECT_EQ(vlc.read(br), 11);
  EXPECT_EQ(vlc.read(br), 12);
  EXPECT_EQ(br.bit_position(), 6u);
  // No code starts with 000, and the failed read leaves the position at 6.
  EXPECT_EQ(vlc.read(br), Vlc::kInvalid);
  EXPECT_EQ(br.bit_position(), 6u);
}

TEST(Vlc, LongCodesUseSubTables) {
  // A 23-bit code path: 22 zeros then a 1, plus the all-zero 23-bit code and
  // short codes to complete the space.
  std::vector<VlcCode> codes;
  for (unsigned len = 1; len <= 22; ++len)
    codes.push_back({1, static_cast<uint8_t>(len), static_cast<int32_t>(len)});
  codes.push_back({1, 23, 100});
  codes.push_back({0, 23, 101});
  Vlc vlc = Vlc::build(codes, 9);
  ASSERT_TRUE(vlc.valid());
  EXPECT_EQ(vlc.max_length(), 23u);
  // Bits 0 to 22 hold the first code, as 0x02 puts its one at bit 22. The next 23 zeros end at bit
  // 46, and the two zeros left in that byte join the 01 of 0x40 to make 0001.
  const std::vector<uint8_t> data{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
  VideoBitReader br(data);
  EXPECT_EQ(vlc.read(br), 100);  // 22 zeros, 1
  EXPECT_EQ(vlc.read(br), 101);  // 23 zeros
  EXPECT_EQ(br.bit_position(), 46u);
  EXPECT_EQ(vlc.read(br), 4);  // 0001 -> 4
}

// The first set fails because 1 is also the start of 11. The second fails because the value 4
// needs three bits but is given a length of 2.
TEST(Vlc, RejectsNonPrefixSets) {
  const std::vector<VlcCode> codes{{1, 1, 0}, {3, 2, 1}};
  EXPECT_FALSE(Vlc::build(codes).valid());
  const std::vector<VlcCode> too_wide{{4, 2, 0}};
  EXPECT_FALSE(Vlc::build(too_wide).valid());
}

TEST(Vlc, CodeRunningPastEndIsAcceptedAndFlagsOverrun) {
  const std::vector<VlcCode> codes{{1, 1, 1}, {1, 4, 2}, {0, 4, 3}, {1, 3, 4}, {1, 2, 5}};
  Vlc vlc = Vlc::build(codes);
  const std::vector<uint8_t> data{0b00000001};
  VideoBitReader br(data, 6);  // "01" then end: reads 01 -> 5
  EXPECT_EQ(vlc.read(br), 5);
  EXPECT_FALSE(br.overrun());
  VideoBitReader br2(data, 7);  // "1"
  EXPECT_EQ(vlc.read(br2), 1);
  // The reader is already at the end, so all four bits of 0000 are made up, and the overrun flag
  // is the sole sign of it.
  EXPECT_EQ(vlc.read(br2), 3);  // all zeros past the end
  EXPECT_TRUE(br2.overrun());
}

TEST(Vlc, CheckedReadFailsOnCodesCutOffByTheEnd) {
  // 1 -> 10, 01 -> 11, 00 -> 12: the bits 1 01 00 00 then a lone 0.
  const std::vector<VlcCode> codes{{1, 1, 10}, {1, 2, 11}, {0, 2, 12}};
  Vlc vlc = Vlc::build(codes);
  const std::vector<uint8_t> data{0b10100000};
  VideoBitReader br(data);
  EXPECT_EQ(vlc.read_checked(br), 10);
  EXPECT_EQ(vlc.read_checked(br), 11);
  EXPECT_EQ(vlc.read_checked(br), 12);
  EXPECT_EQ(vlc.read_checked(br), 12);
  EXPECT_EQ(br.bits_left(), 1u);
  EXPECT_FALSE(br.overrun());
  // A failed checked read moves to the end, so a loop that runs until the data is used up can't
  // get stuck on the same bits.
  EXPECT_EQ(vlc.read_checked(br), Vlc::kInvalid);  // "0" needs a second bit
  EXPECT_TRUE(br.at_end());
  EXPECT_TRUE(br.overrun());
  // The lenient read takes the missing bit as zero.
  VideoBitReader lenient(data, 7);
  EXPECT_EQ(vlc.read(lenient), 12);
}

TEST(Vlc, CheckedReadOfAnInvalidCodeGivesUpOnTheData) {
  // Incomplete table: 1 -> 1 and one 20-bit code 0000 0000 0000 0000 0001 -> 2.
  const std::vector<VlcCode> codes{{1, 1, 1}, {1, 20, 2}};
  Vlc vlc = Vlc::build(codes);
  // Sixteen zeros and the 0001 at the top of 0x1F make the 20-bit code; the next bit is the plain
  // 1.
  const std::vector<uint8_t> data{0x00, 0x00, 0x1F, 0xFF};
  VideoBitReader br(data);
  EXPECT_EQ(vlc.read_checked(br), 2);
  EXPECT_EQ(br.bit_position(), 20u);
  EXPECT_EQ(vlc.read_checked(br), 1);
  const std::vector<uint8_t> zeros(4, 0);
  VideoBitReader z(zeros);
  EXPECT_EQ(vlc.read_checked(z), Vlc::kInvalid);
  EXPECT_TRUE(z.at_end());
  VideoBitReader lenient(zeros);
  EXPECT_EQ(vlc.read(lenient), Vlc::kInvalid);  // the lenient read consumes nothing
  EXPECT_EQ(lenient.bit_position(), 0u);
}

// The byte splits into 1, 01 and 00. A walk that starts at its last bit stops halfway down the
// tree and gives no symbol, as no zero is supplied past the end.
TEST(VlcTree, ReadsCodesAndFailsAtEnd) {
  VlcTree tree;
  tree.insert(1, 1, 'A');
  tree.insert(1, 2, 'B');
  tree.insert(0, 2, 'C');
  const std::vector<uint8_t> data{0b10100000};
  VideoBitReader br(data);
  EXPECT_EQ(read_vlc_tree_symbol(tree, br), uint32_t{'A'});
  EXPECT_EQ(read_vlc_tree_symbol(tree, br), uint32_t{'B'});
  EXPECT_EQ(read_vlc_tree_symbol(tree, br), uint32_t{'C'});
  VideoBitReader end(data, 7);  // a lone 0 then the end
  EXPECT_EQ(read_vlc_tree_symbol(tree, end), std::nullopt);
}

}  // namespace
}  // namespace wmv
