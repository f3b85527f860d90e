// Vc1Decoder behaviour: opening limits, pictures without references,
// refused features, access-unit splitting and display order.
#include "decoder/vc1_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bit_writer.hpp"
#include "vc1_test_support.hpp"

namespace wmv {
namespace {

using test::BitWriter;

// STRUCT_C: Main profile, RES_FASTTX, RES_RTM_FLAG; `multires` optional.
std::vector<uint8_t> main_struct_c(bool multires = false, unsigned maxb = 0) {
  BitWriter w;
  w.put(1, 2).put(0, 2).put(0, 3).put(0, 5).put(0, 1).put(0, 1).put(multires, 1).put(1, 1);
  w.put(0, 1).put(0, 1).put(0, 2).put(0, 1).put(0, 1).put(0, 1).put(0, 1).put(0, 1).put(maxb, 3);
  w.put(0, 2).put(0, 1).put(1, 1);
  return w.bytes();
}

TEST(Vc1Decoder, OpenLimits) {
  auto priv = main_struct_c();
  EXPECT_EQ(Vc1Decoder::open_wmv3(0xFFFFFFF1u, 16, priv).error().text(), "WMV3 width overflow");
  EXPECT_EQ(Vc1Decoder::open_wmv3(16, 0xFFFFFFF1u, priv).error().text(), "WMV3 height overflow");
  EXPECT_EQ(Vc1Decoder::open_wmv3(8193, 16, priv).error().kind(), WmvError::Kind::Unsupported);
  EXPECT_EQ(Vc1Decoder::open_wmv3(16, 0, priv).error().kind(), WmvError::Kind::Unsupported);
  EXPECT_TRUE(Vc1Decoder::open_wmv3(8192, 16, priv));
  const std::vector<uint8_t> extradata{0x25, 0x00, 0x00, 0x01, 0x0f, 0xc3, 0x82, 0x09, 0xf0, 0x59, 0x8a,
                                       0x09, 0xf8, 0x16, 0x68, 0x04, 0x50, 0x80, 0x06, 0x1a, 0x3d, 0x08,
                                       0xc0, 0x00, 0x00, 0x01, 0x0e, 0x5a, 0x47, 0xf8, 0x40};
  EXPECT_EQ(Vc1Decoder::open_wvc1(336, 180, extradata).error().text(),
            "WVC1 ASF width 336 exceeds coded width 320");
  auto d = Vc1Decoder::open_wvc1(0, 0, extradata);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sequence().display_width, 320u);
}

TEST(Vc1Decoder, PictureWithoutReferenceYieldsNothing) {
  auto dec = Vc1Decoder::open_wmv3(32, 32, main_struct_c());
  ASSERT_TRUE(dec);
  BitWriter p;  // FRMCNT, PTYPE P, PQINDEX 5, HALFQP, MVMODE, ...
  p.bits("00 1 00101 0 1").put(0, 32);
  auto r = dec->decode(p.bytes(), false, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  auto empty = dec->decode({}, false, 0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_FALSE(dec->flush());
}

TEST(Vc1Decoder, MultiresolutionPicturesAreRefused) {
  auto dec = Vc1Decoder::open_wmv3(32, 32, main_struct_c(true));
  ASSERT_TRUE(dec);
  BitWriter i;  // FRMCNT, PTYPE I, BF, PQINDEX 10, RESPIC 01
  i.bits("00 0").put(0, 7).put(10, 5).bits("01").put(0, 32);
  auto r = dec->decode(i.bytes(), true, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WmvError::Kind::Unsupported);
}

// STRUCT_C: Main profile, RES_FASTTX, RANGERED, RES_RTM_FLAG, MAXBFRAMES.
std::vector<uint8_t> rangered_struct_c(unsigned maxb = 0) {
  BitWriter w;
  w.put(1, 2).put(0, 2).put(0, 3).put(0, 5).put(0, 1).put(0, 1).put(0, 1).put(1, 1);
  w.put(0, 1).put(0, 1).put(0, 2).put(0, 1).put(0, 1).put(0, 1).put(0, 1).put(1, 1).put(maxb, 3);
  w.put(0, 2).put(0, 1).put(1, 1);
  return w.bytes();
}

// A one-macroblock I picture: no coded AC, block 0 with DC differential +2
// (`dot`) or 0. With B pictures allowed (`maxb`) PTYPE I is 01.
std::vector<uint8_t> tiny_i_picture(bool rangeredfrm, bool dot = true, bool maxb = false) {
  BitWriter w;
  w.bits("00").put(rangeredfrm, 1).bits(maxb ? "01" : "0").put(0, 7).put(5, 5).bits("0").bits("0 0 0");
  w.bits("1").bits("0");                                       // CBPCY 0, ACPRED 0
  w.bits(dot ? "0001 0" : "1").bits("1").bits("1").bits("1");  // luma DC: +2 or 0, then 0, 0, 0
  w.bits("00").bits("00");                                     // chroma DC 0, 0
  w.put(0, 16);
  return w.bytes();
}

// A one-macroblock P picture whose macroblock is skipped (zero vector).
std::vector<uint8_t> tiny_skipped_p_picture(bool rangeredfrm) {
  BitWriter w;
  w.bits("00").put(rangeredfrm, 1).bits("1").put(5, 5).bits("0").bits("1");  // PQINDEX 5, HALFQP 0, MVMODE
                                                                             // 1MV
  w.bits("0 0000").bits("00 00").bits("0").bits("0");  // raw SKIPMB, MVTAB, CBPTAB, TRANSACFRM, DCTAB
  w.bits("1");                                         // SKIPMB bit
  w.put(0, 16);
  return w.bytes();
}

// Range reduction (RANGEREDFRM) covers the whole picture: a reduced picture
// is output expanded, and a full-range picture predicting from it scales
// that reference back up by the reference's own flag.
TEST(Vc1Decoder, RangeReductionAppliesToWholePicturesAndReferences) {
  auto full = Vc1Decoder::open_wmv3(16, 16, rangered_struct_c());
  auto reduced = Vc1Decoder::open_wmv3(16, 16, rangered_struct_c());
  ASSERT_TRUE(full && reduced);
  auto a = full->decode(tiny_i_picture(false), true, 0);
  auto b = reduced->decode(tiny_i_picture(true), true, 0);
  ASSERT_TRUE(a && *a) << (a ? "" : a.error().message());
  ASSERT_TRUE(b && *b) << (b ? "" : b.error().message());
  const YuvFrame& fa = **a;
  const YuvFrame& fb = **b;
  bool any_change = false;
  for (size_t i = 0; i < fa.y.size(); ++i) {
    EXPECT_EQ(fb.y[i], std::clamp(2 * fa.y[i] - 128, 0, 255)) << i;
    any_change = any_change || fa.y[i] != 128;
  }
  EXPECT_TRUE(any_change);
  // The full-range P picture copies its (expanded) reference.
  auto pb = reduced->decode(tiny_skipped_p_picture(false), false, 0);
  ASSERT_TRUE(pb && *pb) << (pb ? "" : pb.error().message());
  EXPECT_EQ((*pb)->y, fb.y);
  // A reduced P picture predicting from a reduced reference keeps its samples.
  auto pr = reduced->decode(tiny_skipped_p_picture(true), false, 0);
  ASSERT_TRUE(pr && *pr);
  auto pa = full->decode(tiny_skipped_p_picture(false), false, 0);
  ASSERT_TRUE(pa && *pa);
  EXPECT_EQ((*pa)->y, fa.y);
}

// A skipped macroblock with a zero vector shows its reference's samples
// however many pictures repeated them before and whatever picture changed
// them last: runs of skipped pictures after alternating I pictures, with
// two working pictures (no B pictures) and with three (B pictures allowed,
// display order one picture late).
TEST(Vc1Decoder, SkippedPicturesShowTheNewestIntraPicture) {
  for (bool maxb : {false, true}) {
    const std::string order = "IpppJppIpppppJpI";  // I, J: the two I pictures; p: skipped P
    std::vector<uint8_t> expected;                 // luma sample 0 of each picture
    std::vector<uint8_t> got;
    auto dec = Vc1Decoder::open_wmv3(16, 16, rangered_struct_c(maxb ? 1 : 0));
    ASSERT_TRUE(dec);
    for (char kind : order) {
      const bool intra = kind != 'p';
      auto r = dec->decode(intra ? tiny_i_picture(false, kind == 'I', maxb) : tiny_skipped_p_picture(false),
                           intra, 0);
      ASSERT_TRUE(r) << r.error().message();
      if (*r) got.push_back((*r)->y[0]);
    }
    if (auto last = dec->flush()) got.push_back(last->y[0]);
    auto plain = [&](bool dot) {
      auto d = Vc1Decoder::open_wmv3(16, 16, rangered_struct_c());
      auto r = d->decode(tiny_i_picture(false, dot), true, 0);
      return r && *r ? (*r)->y[0] : uint8_t{0};
    };
    const uint8_t i = plain(true), j = plain(false);
    ASSERT_NE(i, j);
    uint8_t shown = 0;
    for (char kind : order) {
      if (kind != 'p') shown = kind == 'I' ? i : j;
      expected.push_back(shown);
    }
    EXPECT_EQ(got, expected) << (maxb ? "with" : "without") << " B pictures";
  }
}

// A 16x48 I picture (one macroblock per row) whose macroblocks repeat
// tiny_i_picture's; `cut` stops it inside the third macroblock.
std::vector<uint8_t> column_i_picture(bool cut) {
  BitWriter w;
  w.bits("00").put(0, 1).bits("0").put(0, 7).put(5, 5).bits("0").bits("0 0 0");
  for (int mb = 0; mb < 2; ++mb) w.bits("1 0").bits("0001 0 1 1 1").bits("00 00");
  if (cut) return w.bits("1 0 0001").bytes();
  w.bits("1 0").bits("0001 0 1 1 1").bits("00 00").put(0, 16);
  return w.bytes();
}

// A media object the file ends inside: flagged, it gives the picture as far
// as its data reaches (decoding lags one row behind, so the row before the
// cut is lost with it); unflagged, the same bytes are a data error.
TEST(Vc1Decoder, TruncatedObjectDecodesAsFarAsItsData) {
  auto whole = Vc1Decoder::open_wmv3(16, 48, rangered_struct_c());
  auto cut = Vc1Decoder::open_wmv3(16, 48, rangered_struct_c());
  auto strict = Vc1Decoder::open_wmv3(16, 48, rangered_struct_c());
  ASSERT_TRUE(whole && cut && strict);
  std::vector<std::string> warnings;
  cut->set_log_sink([&](const WmvLogRecord& r) {
    if (r.level == WmvLogLevel::Warn) warnings.emplace_back(r.message);
  });

  auto full = whole->decode(column_i_picture(false), true, 0);
  ASSERT_TRUE(full && *full) << (full ? "" : full.error().message());
  auto refused = strict->decode(column_i_picture(true), true, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), WmvError::Kind::InvalidData);

  auto partial = cut->decode(column_i_picture(true), true, 0, /*truncated=*/true);
  ASSERT_TRUE(partial && *partial) << (partial ? "" : partial.error().message());
  const YuvFrame& f = **full;
  const YuvFrame& p = **partial;
  ASSERT_EQ(p.y.size(), f.y.size());
  EXPECT_NE(f.y[0], 128);
  for (size_t i = 0; i < 16 * 16; ++i) ASSERT_EQ(p.y[i], f.y[i]) << i;  // row 0
  for (size_t i = 16 * 16; i < p.y.size(); ++i) ASSERT_EQ(p.y[i], 128) << i;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("media object cut short: I picture"), std::string::npos) << warnings[0];
}

class Vc1Sample : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = test::read_file(test::shared_media("elephants-dream-320x180-first-minute.wmv"));
    if (bytes_.empty()) GTEST_SKIP() << "sample file not available";
    auto t = test::read_video_track(bytes_);
    ASSERT_TRUE(t);
    track_ = std::move(*t);
    expected_ =
        test::read_lines(std::string(VELK_SOURCE_DIR) +
                         "/qo_wmv_player/tests/vc1_slow/data/elephants-dream-320x180-first-minute.md5");
  }
  std::vector<uint8_t> bytes_;
  test::VideoTrack track_;
  std::vector<std::string> expected_;
};

// The first 40 media objects come out in display order: anchors one picture
// late, B pictures at once, the held anchor released by flush.
TEST_F(Vc1Sample, DisplayOrderWithFlush) {
  auto dec = test::open_vc1(track_.stream);
  ASSERT_TRUE(dec);
  std::vector<std::string> got;
  for (size_t i = 0; i < 40; ++i) {
    auto r = dec->decode(track_.objects[i].data, track_.objects[i].key_frame, track_.objects[i].pts_ms);
    ASSERT_TRUE(r) << r.error().message();
    if (*r) got.push_back(test::frame_md5(**r));
  }
  EXPECT_EQ(got.size(), 39u);
  auto last = dec->flush();
  ASSERT_TRUE(last);
  got.push_back(test::frame_md5(*last));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected_[i]) << "picture " << i;
}

// Joining the stream after its I picture: the P, skipped and B pictures that
// follow have no references and give no picture (and no error).
TEST_F(Vc1Sample, PicturesWithoutReferencesYieldNothing) {
  auto dec = test::open_vc1(track_.stream);
  ASSERT_TRUE(dec);
  size_t produced = 0;
  for (size_t i = 1; i < 6; ++i) {
    auto r = dec->decode(track_.objects[i].data, false, 0);
    if (r && *r) ++produced;
  }
  EXPECT_EQ(produced, 0u);
}

TEST_F(Vc1Sample, AccessUnitStartCodes) {
  auto dec = test::open_vc1(track_.stream);
  ASSERT_TRUE(dec);
  const std::vector<uint8_t> slice{0x00, 0x00, 0x01, 0x0B, 0x12, 0x34};
  EXPECT_EQ(dec->decode(slice, false, 0).error().kind(), WmvError::Kind::Unsupported);
  const std::vector<uint8_t> seq{0x00, 0x00, 0x01, 0x0F, 0x12, 0x34};
  EXPECT_EQ(dec->decode(seq, false, 0).error().kind(), WmvError::Kind::Unsupported);
  const std::vector<uint8_t> entry_only{0x00, 0x00, 0x01, 0x0E, 0x5a, 0x47, 0xf8, 0x40};
  EXPECT_EQ(dec->decode(entry_only, false, 0).error().text(),
            "WVC1 access unit has no VC-1 frame start code");
  // A frame followed by an end-of-sequence code decodes the frame.
  std::vector<uint8_t> with_eos = track_.objects[0].data;
  with_eos.insert(with_eos.end(), {0x00, 0x00, 0x01, 0x0A});
  auto r = dec->decode(with_eos, true, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);  // held for display order
  auto held = dec->flush();
  ASSERT_TRUE(held);
  EXPECT_EQ(test::frame_md5(*held), expected_[0]);
}

}  // namespace
}  // namespace wmv
