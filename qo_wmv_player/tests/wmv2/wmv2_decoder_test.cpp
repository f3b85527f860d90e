// WMV2 picture layer: codec-private settings, the picture-start probe, and
// the decoder's answers to empty, implausible, truncated and unsupported input.
#include "decoder/wmv2_decoder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using wmv::Wmv2Decoder;
using wmv::WmvError;

// The settings need four bytes. With three, even all ones, every flag stays off and the slice
// height is the given number of macroblock rows, here 9; zero rows still give a height of 1.
TEST(Wmv2Extradata, ShortBytesKeepDefaults) {
  const uint8_t three[3] = {0xff, 0xff, 0xff};
  auto f = wmv::parse_wmv2_extradata(three, 9);
  EXPECT_FALSE(f.mc_filter_allowed);
  EXPECT_FALSE(f.loop_filter);
  EXPECT_FALSE(f.transform_switch_allowed);
  EXPECT_FALSE(f.intra_variant_allowed);
  EXPECT_FALSE(f.mv_choice_allowed);
  EXPECT_FALSE(f.per_mb_tables_allowed);
  EXPECT_EQ(f.slice_height, 9u);
  EXPECT_EQ(wmv::parse_wmv2_extradata({}, 0).slice_height, 1u);
}

TEST(Wmv2Extradata, EncoderSettings) {
  // Microsoft encoder, 720x480: f0 ba ac 80.
  const uint8_t ms[4] = {0xf0, 0xba, 0xac, 0x80};
  // The flags start at the top of the third byte: ac is 10101100, and its first six bits match the
  // six expectations below in order. The next three bits, running into the fourth byte, are the
  // slice count: 00 and 1 give 1, so the height is 30 / 1.
  auto f = wmv::parse_wmv2_extradata(ms, 30);
  EXPECT_TRUE(f.mc_filter_allowed);
  EXPECT_FALSE(f.loop_filter);
  EXPECT_TRUE(f.transform_switch_allowed);
  EXPECT_FALSE(f.intra_variant_allowed);
  EXPECT_TRUE(f.mv_choice_allowed);
  EXPECT_TRUE(f.per_mb_tables_allowed);
  EXPECT_EQ(f.slice_height, 30u);  // one slice
  // a0 ba fd 00: loop filter on, two slices.
  const uint8_t lf[4] = {0xa0, 0xba, 0xfd, 0x00};
  // fd is 11111101, so all six flags are set, and the slice count is 01 followed by 0, which is 2:
  // 10 / 2 = 5 rows per slice.
  auto g = wmv::parse_wmv2_extradata(lf, 10);
  EXPECT_TRUE(g.loop_filter);
  EXPECT_TRUE(g.intra_variant_allowed);
  EXPECT_EQ(g.slice_height, 5u);
  // Seven slices over 3 macroblock rows: slice height 0.
  const uint8_t many[4] = {0, 0, 0x03, 0x80};
  // The count bits are 11 and 1, which is 7, and the integer division 3 / 7 gives 0. The parser
  // returns that height as it is and does not raise it to 1.
  EXPECT_EQ(wmv::parse_wmv2_extradata(many, 3).slice_height, 0u);
}

// Each case is read as a 4 by 4 macroblock picture. In a P header the first byte holds the type
// bit, five bits of qscale and two bits of skip map type, so 0x80 | (7 << 2) is 1, 00111, 00.
TEST(Wmv2Probe, Readings) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool has;
    bool p;
    int qscale;
    bool all_skipped;
  };
  const Case cases[] = {
      {{}, false, false, 0, false},
      {{0x00}, false, false, 0, false},                     // I needs two bytes
      {{0x00, 0x00}, false, false, 0, false},               // qscale 0
      {{0x00, 0x28}, true, false, 5, false},                // I, qscale 5
      {{0x80 | (7 << 2)}, true, true, 7, false},            // P, no skip map
      {{0x80 | (7 << 2) | 2, 0xF0}, true, true, 7, true},   // rows: 4 flags of 1
      {{0x80 | (7 << 2) | 2, 0xE0}, true, true, 7, false},  // a row flag of 0
      {{0x80 | (7 << 2) | 3}, false, true, 7, false},       // column flags cut off
  };
  for (const Case& c : cases) {
    auto r = wmv::scan_wmv2_header_candidates(c.bytes, 4, 4);
    ASSERT_EQ(r.has_value(), c.has) << c.bytes.size();
    // Where no reading is expected, the other fields of the case are not compared; the last case
    // fills them in although they go unused.
    if (!r) continue;
    EXPECT_EQ(r->p_picture, c.p);
    EXPECT_EQ(r->qscale, c.qscale);
    EXPECT_EQ(r->all_skipped, c.all_skipped);
    // The position is the one just after qscale: 1 + 5 = 6 bits for P, and 1 + 7 + 5 = 13 for I,
    // where seven more bits precede qscale. A skip map does not move it.
    EXPECT_EQ(r->bit_position, c.p ? 6u : 13u);
  }
}

// The limit is inclusive: a side of exactly `kWmv2MaxDimension` opens, one more does not, and
// neither does a zero side.
TEST(Wmv2Decoder, RefusesOversizedPictures) {
  EXPECT_FALSE(Wmv2Decoder::open(0, 16, {}).has_value());
  EXPECT_FALSE(Wmv2Decoder::open(16, wmv::kWmv2MaxDimension + 1, {}).has_value());
  EXPECT_TRUE(Wmv2Decoder::open(wmv::kWmv2MaxDimension, 16, {}).has_value());
}

// The result has two levels: the outer one tells whether decoding failed, the inner one whether
// there is a picture. Empty input and input without a plausible header both count as success
// without a picture.
TEST(Wmv2Decoder, NoPictureWithoutAReading) {
  auto d = Wmv2Decoder::open(64, 48, {});
  ASSERT_TRUE(d.has_value());
  auto empty = d->decode({}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  // qscale 0 at every candidate offset.
  std::vector<uint8_t> zeros(40, 0);
  auto none = d->decode(zeros, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Wmv2Decoder, AllSkippedPictureRepeatsTheBlackStart) {
  auto d = Wmv2Decoder::open(32, 32, {});
  ASSERT_TRUE(d.has_value());
  const uint8_t skipped[2] = {0x80 | (3 << 2) | 2, 0xC0};  // two row flags of 1
  // 32x32 is two macroblock rows, so the two flags in 0xC0 skip the whole picture. No picture came
  // before it, so the copy shows the decoder's initial reference: luma 16 and chroma 128, which is
  // black in video range.
  auto r = d->decode(skipped, false);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->width, 32u);
  EXPECT_EQ((*r)->y[0], 16);
  EXPECT_EQ((*r)->u[0], 128);
}

TEST(Wmv2Decoder, IntraX8PicturesAreUnsupported) {
  const uint8_t extradata[4] = {0, 0, 0x10, 0x00};  // intra_variant allowed
  auto d = Wmv2Decoder::open(32, 32, extradata);
  ASSERT_TRUE(d.has_value());
  // 0x2C is 00101, 1, 00: qscale 5, then the variant bit. That bit is in the header only because
  // the extradata allows it; without the flag, the same place holds the first coding-set ternary.
  const uint8_t intra_x8[3] = {0x00, 0x2C, 0x00};  // I, qscale 5, intra_variant 1
  auto r = d->decode(intra_x8, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WmvError::Kind::Unsupported);
}

TEST(Wmv2Decoder, TruncatedIntraMacroblockCodeIsInvalid) {
  auto d = Wmv2Decoder::open(32, 32, {});
  ASSERT_TRUE(d.has_value());
  // I, qscale 5, both coding-set ternaries 0, DC table 0, then the bits
  // 00000001 that end inside a macroblock code.
  const uint8_t bytes[3] = {0x00, 0x28, 0x01};
  // 0x28 is 00101 followed by three zero bits, which are used up by the two ternaries and the DC
  // table. The macroblock code therefore starts exactly at the last byte and runs out of data
  // there.
  auto r = d->decode(bytes, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WmvError::Kind::InvalidData);
  EXPECT_EQ(r.error().text(), "WMV2: I MB header VLC underrun");
}

TEST(Wmv2Decoder, PictureHeaderErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // 64x64: 16 macroblocks.
  const Case cases[] = {
      {{0x80 | (5 << 2) | 1, 0xFF}, "WMV2: skip map truncated"},
      {{0x80 | (5 << 2) | 0, 0x00}, "WMV2: coded MB count exceeds remaining bits"},
  };
  // Both headers use up the first byte, which leaves 8 bits. Skip type 1 wants one flag for each
  // of the 16 macroblocks, and type 0 has no map, so 16 coded macroblocks would have to fit in
  // those 8 bits. A new decoder per case keeps one error from affecting the next.
  for (const Case& c : cases) {
    auto d = Wmv2Decoder::open(64, 64, {});
    ASSERT_TRUE(d.has_value());
    auto r = d->decode(c.bytes, false);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().kind(), WmvError::Kind::InvalidData);
  }
}

// The same decoder object gets a truncated skip map and then a picture with all four row flags
// set. The second call must return a picture, so the failed one may not leave state behind that
// blocks it.
TEST(Wmv2Decoder, StaysUsableAfterAnError) {
  auto d = Wmv2Decoder::open(64, 64, {});
  ASSERT_TRUE(d.has_value());
  const uint8_t bad[2] = {0x80 | (5 << 2) | 1, 0xFF};
  EXPECT_FALSE(d->decode(bad, false).has_value());
  const uint8_t skipped[2] = {0x80 | (5 << 2) | 2, 0xF0};
  auto r = d->decode(skipped, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

}  // namespace
