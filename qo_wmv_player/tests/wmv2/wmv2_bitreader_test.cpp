// The WMV2 bit reader and lookup VLC tables: reads past the end, and code
// walks that fail on invalid or cut-off codes.
#include <gtest/gtest.h>

#include <vector>

#include "decoder/wmv2_bitreader.hpp"

namespace {

using wmv::VlcItem;
using wmv::Wmv2BitReader;
using wmv::Wmv2Vlc;

std::vector<uint8_t> padded(std::vector<uint8_t> bytes) {
  bytes.resize(bytes.size() + wmv::kWmv2ReaderPadding, 0);
  return bytes;
}

TEST(Wmv2BitReader, ReadsMsbFirstAndZerosPastTheEnd) {
  auto buf = padded({0b10110000});
  Wmv2BitReader r(buf.data(), 1);
  EXPECT_EQ(r.read(3), 0b101u);
  EXPECT_EQ(r.bits_left(), 5u);
  EXPECT_EQ(r.peek(8), 0b10000000u);
  EXPECT_EQ(r.bits_left(), 5u);
  EXPECT_EQ(r.read(6), 0b100000u);  // the five remaining bits and a zero
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.read(0), 0u);
  EXPECT_EQ(r.read(32), 0u);
}

TEST(Wmv2BitReader, TernaryCodes) {
  auto buf = padded({0b01011000});
  Wmv2BitReader r(buf.data(), 1);
  EXPECT_EQ(r.read_ternary(), 0u);
  EXPECT_EQ(r.read_ternary(), 1u);
  EXPECT_EQ(r.read_ternary(), 2u);
}

TEST(Wmv2BitReader, StartsAtABitOffset) {
  auto buf = padded({0x0F, 0xF0});
  Wmv2BitReader r(buf.data(), 2, 4);
  EXPECT_EQ(r.read(8), 0xFFu);
  EXPECT_EQ(r.bits_left(), 4u);
}

TEST(Wmv2Vlc, ReadsSymbolsAndFailsOnCutOffCodes) {
  // 1 -> 10, 01 -> 11, 00 -> 12.
  const VlcItem items[] = {{1, 1, 10}, {1, 2, 11}, {0, 2, 12}};
  Wmv2Vlc vlc(items);
  auto buf = padded({0b10100000});
  Wmv2BitReader r(buf.data(), 1);
  EXPECT_EQ(vlc.read(r), 10);
  EXPECT_EQ(vlc.read(r), 11);
  EXPECT_EQ(vlc.read(r), 12);
  EXPECT_EQ(vlc.read(r), 12);
  EXPECT_EQ(r.bits_left(), 1u);
  EXPECT_EQ(vlc.read(r), -1);  // a lone 0 at the end
  EXPECT_TRUE(r.at_end());
}

TEST(Wmv2Vlc, InvalidCodeFailsAndLongCodesUseSubTables) {
  // Incomplete table: 1 -> 1 and a 20-bit code 0000 0000 0000 0000 0001 -> 2.
  const VlcItem items[] = {{1, 1, 1}, {1, 20, 2}};
  Wmv2Vlc vlc(items);
  auto buf = padded({0x00, 0x00, 0x1F, 0xFF});
  Wmv2BitReader r(buf.data(), 4);
  EXPECT_EQ(vlc.read(r), 2);
  EXPECT_EQ(r.position(), 20u);
  EXPECT_EQ(vlc.read(r), 1);
  auto zeros = padded({0x00, 0x00, 0x00, 0x00});
  Wmv2BitReader z(zeros.data(), 4);
  EXPECT_EQ(vlc.read(z), -1);
}

}  // namespace
