// Video decoder behaviour on small hand-made streams: field weaving, display order,
// flush of the last picture, size limits and header errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mpeg_test_support.hpp"
#include "video/idct.hpp"
#include "video/scan.hpp"

namespace {

using mpeg_test::BitWriter;
using qo_mpeg2::MpegDecodeError;

// Every luma sample of the given rows (every `step` rows from `first`) equals `value`.
void expect_rows(const qo_mpeg2::MpegFrame& f, std::uint64_t first, std::uint64_t step, int value) {
  for (std::uint64_t y = first; y < f.height; y += step) {
    for (std::uint64_t x = 0; x < f.width; ++x) {
      ASSERT_EQ(f.y[y * f.y_stride + x], value) << "row " << y << " column " << x;
    }
  }
}

// A 32x32 interlaced sequence (two macroblock rows, one per field).
BitWriter interlaced_sequence() {
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 32);
  mpeg_test::sequence_extension(w, /*progressive=*/false);
  return w;
}

void intra_field(BitWriter& w, unsigned structure, int luma) {
  mpeg_test::picture_header(w, 1);
  mpeg_test::picture_coding_extension(w, structure, /*frame_pred_frame_dct=*/false);
  mpeg_test::intra_slice(w, 1, 2, luma);
}

TEST(VideoFields, TwoIntraFieldsAreWovenIntoOneFrame) {
  BitWriter w = interlaced_sequence();
  intra_field(w, 1, 100);  // top field
  intra_field(w, 2, 200);  // bottom field
  w.start_code(0xB7);
  const auto frames = mpeg_test::decode_video(w.take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->width, 32u);
  EXPECT_EQ(frames[0]->height, 32u);
  expect_rows(*frames[0], 0, 2, 100);
  expect_rows(*frames[0], 1, 2, 200);
}

TEST(VideoFields, SecondPFieldPredictsFromTheFirstField) {
  BitWriter w = interlaced_sequence();
  intra_field(w, 1, 90);
  // Bottom P field: two macroblocks, forward field motion from the top field (field
  // select 0) with a zero vector and no residual.
  mpeg_test::picture_header(w, 2);
  mpeg_test::picture_coding_extension(w, 2, false);
  w.start_code(0x01);
  w.put(1, 5);
  w.put(0, 1);
  for (int mb = 0; mb < 2; ++mb) {
    w.code("1");    // address increment
    w.code("001");  // P macroblock_type: motion forward, not coded
    w.code("01");   // field_motion_type: field
    w.code("0");    // motion_vertical_field_select: top
    w.code("1");    // horizontal motion_code 0
    w.code("1");    // vertical motion_code 0
  }
  w.start_code(0xB7);
  const auto frames = mpeg_test::decode_video(w.take());
  ASSERT_EQ(frames.size(), 1u);
  expect_rows(*frames[0], 0, 1, 90);
}

TEST(VideoFields, LoneFieldIsOutputWithItsOwnLinesOnly) {
  BitWriter w = interlaced_sequence();
  intra_field(w, 2, 150);  // bottom field only
  w.start_code(0xB7);
  const auto frames = mpeg_test::decode_video(w.take());
  ASSERT_EQ(frames.size(), 1u);
  expect_rows(*frames[0], 1, 2, 150);
  expect_rows(*frames[0], 0, 2, 0);
}

TEST(VideoFields, LoneFieldOfAnOddRowedProgressiveSequenceLeavesTheLastRowBlack) {
  // Three macroblock rows: the fields hold one row pair, the frame's last row belongs to neither.
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 48);
  mpeg_test::sequence_extension(w, /*progressive=*/true);
  intra_field(w, 1, 150);
  w.start_code(0xB7);
  const auto frames = mpeg_test::decode_video(w.take());
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0]->height, 48u);
  for (std::uint64_t y = 0; y < 48; ++y) {
    const int expected = y < 32 && y % 2 == 0 ? 150 : 0;
    for (std::uint64_t x = 0; x < 32; ++x)
      ASSERT_EQ(frames[0]->y[y * frames[0]->y_stride + x], expected) << y;
  }
}

// Slice of not-coded motion-compensated macroblocks; `mb` writes each macroblock's
// type and motion fields.
template <typename F>
void motion_slice(BitWriter& w, unsigned slice_code, int mb_count, F mb) {
  w.start_code(static_cast<std::uint8_t>(slice_code));
  w.put(1, 5);
  w.put(0, 1);
  for (int i = 0; i < mb_count; ++i) {
    w.code("1");  // address increment
    mb(w);
  }
}

TEST(VideoFields, DualPrimeAndBFieldPicturesPredictFromTheRightFields) {
  BitWriter w = interlaced_sequence();
  intra_field(w, 1, 100);  // I frame: top field 100, bottom field 200
  intra_field(w, 2, 200);
  // P frame picture, dual prime with zero vectors: each field averages both reference
  // fields, (100 + 200 + 1) >> 1 = 150.
  mpeg_test::picture_header(w, 2, 2);
  mpeg_test::picture_coding_extension(w, 3, /*frame_pred_frame_dct=*/false);
  for (unsigned row = 1; row <= 2; ++row) {
    motion_slice(w, row, 2, [](BitWriter& b) {
      b.code("001");  // motion forward, not coded
      b.code("11");   // frame_motion_type: dual prime
      b.code("1");    // horizontal motion_code 0
      b.code("0");    // dmvector 0
      b.code("1");    // vertical motion_code 0
      b.code("0");    // dmvector 0
    });
  }
  // B field pair, bidirectional field prediction with zero vectors:
  // top = I bottom (200) with P top (150) -> 175; bottom = I top (100) with P bottom (150) -> 125.
  for (unsigned structure : {1u, 2u}) {
    mpeg_test::picture_header(w, 3, 1);
    mpeg_test::picture_coding_extension(w, structure, false);
    const char* forward_select = structure == 1 ? "1" : "0";
    const char* backward_select = structure == 1 ? "0" : "1";
    motion_slice(w, 1, 2, [&](BitWriter& b) {
      b.code("10");  // B: forward and backward, not coded
      b.code("01");  // field_motion_type: field
      b.code(forward_select);
      b.code("1");
      b.code("1");
      b.code(backward_select);
      b.code("1");
      b.code("1");
    });
  }
  w.start_code(0xB7);
  const auto frames = mpeg_test::decode_video(w.take());
  ASSERT_EQ(frames.size(), 3u);  // display order I, B, P
  expect_rows(*frames[0], 0, 2, 100);
  expect_rows(*frames[0], 1, 2, 200);
  expect_rows(*frames[1], 0, 2, 175);
  expect_rows(*frames[1], 1, 2, 125);
  expect_rows(*frames[2], 0, 1, 150);
}

// Progressive 32x16 I pictures of the given luma values, without a sequence end code.
std::vector<std::uint8_t> intra_frames(const std::vector<int>& lumas, bool end_code) {
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 16);
  for (std::size_t i = 0; i < lumas.size(); ++i) {
    mpeg_test::picture_header(w, 1, static_cast<unsigned>(i));
    mpeg_test::intra_slice(w, 1, 2, lumas[i]);
  }
  if (end_code) w.start_code(0xB7);
  return w.take();
}

TEST(VideoPictures, LastPictureIsDecodedAtFlushWithoutSequenceEnd) {
  const auto frames = mpeg_test::decode_video(intra_frames({60, 120, 180}, /*end_code=*/false));
  ASSERT_EQ(frames.size(), 3u);
  expect_rows(*frames[0], 0, 1, 60);
  expect_rows(*frames[1], 0, 1, 120);
  expect_rows(*frames[2], 0, 1, 180);  // its slice is the last bytes of the stream
}

TEST(VideoPictures, ElementaryStreamTimesFollowTheFrameRate) {
  qo_mpeg2::MpegVideoDecoder v;
  std::vector<qo_mpeg2::SharedFrame> frames;
  EXPECT_FALSE(v.decode(intra_frames({10, 20, 30, 40}, true), std::nullopt, frames));
  EXPECT_FALSE(v.flush(frames));
  ASSERT_EQ(frames.size(), 4u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i]->pts.has_value());
    EXPECT_EQ(*frames[i]->pts, static_cast<std::int64_t>(i) * 3600);  // 25 frames/s
  }
}

TEST(VideoPictures, TimeStampGoesToThePictureStartingInItsPacket) {
  const auto es = intra_frames({10, 20}, true);
  // Split just after the first picture's slice: the second packet starts the second picture.
  std::size_t second = 0;
  for (std::size_t i = 4, seen = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0 && ++seen == 2) {
      second = i;
      break;
    }
  }
  ASSERT_GT(second, 0u);
  qo_mpeg2::MpegVideoDecoder v;
  std::vector<qo_mpeg2::SharedFrame> frames;
  v.decode(std::span(es).first(second), 90000, frames);
  v.decode(std::span(es).subspan(second), 180000, frames);
  v.flush(frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->pts, 90000);
  EXPECT_EQ(frames[1]->pts, 180000);
}

TEST(VideoErrors, OversizedSequenceIsUnsupported) {
  BitWriter w;
  mpeg_test::sequence_header(w, 4000, 64);
  mpeg_test::sequence_extension(w, true, /*h_ext=*/1);  // 4000 + 4096 columns
  mpeg_test::picture_header(w, 1);
  w.start_code(0xB7);
  qo_mpeg2::MpegVideoDecoder v;
  std::vector<qo_mpeg2::SharedFrame> frames;
  const auto bytes = w.take();
  const auto err = v.decode(bytes, std::nullopt, frames);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, MpegDecodeError::unsupported("sequence size"));
  // The pictures that follow have no usable sequence.
  const auto err2 = v.flush(frames);
  ASSERT_TRUE(err2);
  EXPECT_EQ(*err2, MpegDecodeError::invalid_data("picture before sequence"));
  EXPECT_TRUE(frames.empty());
}

TEST(VideoErrors, HeaderErrorsCarryTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    MpegDecodeError error;
  };
  auto seq = [](unsigned w, unsigned h, bool marker) {
    std::vector<std::uint8_t> b = {0,
                                   0,
                                   1,
                                   0xB3,
                                   static_cast<std::uint8_t>(w >> 4),
                                   static_cast<std::uint8_t>(((w & 15) << 4) | (h >> 8)),
                                   static_cast<std::uint8_t>(h & 0xFF),
                                   0x13,
                                   0xFF,
                                   0xFF,
                                   static_cast<std::uint8_t>(marker ? 0xE0 : 0xC0),
                                   0x00};
    return b;
  };
  auto with_end = [](std::vector<std::uint8_t> b) {
    b.insert(b.end(), {0, 0, 1, 0xB7});
    return b;
  };
  std::vector<std::uint8_t> zero_matrix = seq(32, 16, true);
  zero_matrix.back() = 0x02;  // load_intra_quantiser_matrix with 64 zero values
  zero_matrix.insert(zero_matrix.end(), 64, 0);
  std::vector<std::uint8_t> d_picture = seq(32, 16, true);
  d_picture.insert(d_picture.end(), {0, 0, 1, 0x00, 0x00, 0x20, 0xFF, 0xF8});  // type 4
  const Case cases[] = {
      {"zero width", with_end(seq(0, 16, true)), MpegDecodeError::invalid_data("sequence size")},
      {"no marker", with_end(seq(32, 16, false)), MpegDecodeError::invalid_data("sequence marker")},
      {"zero matrix", with_end(zero_matrix), MpegDecodeError::invalid_data("matrix")},
      {"picture first", with_end({0, 0, 1, 0x00, 0x00, 0x08, 0xFF, 0xF8}),
       MpegDecodeError::invalid_data("picture before sequence")},
      {"D picture", with_end(d_picture), MpegDecodeError::unsupported("picture type")},
      {"empty extension", with_end({0, 0, 1, 0xB5}), MpegDecodeError::invalid_data("extension id")},
  };
  for (const auto& c : cases) {
    std::vector<MpegDecodeError> errors;
    mpeg_test::decode_video(c.bytes, &errors);
    ASSERT_FALSE(errors.empty()) << c.name;
    EXPECT_EQ(errors.front(), c.error) << c.name << ": " << errors.front().display();
  }
}

TEST(VideoErrors, SliceErrorsAreLoggedAndDecodingGoesOn) {
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 16);
  mpeg_test::picture_header(w, 1);
  // First macroblock_address_increment 3 in a picture 2 macroblocks wide.
  w.start_code(0x01);
  w.put(1, 5);
  w.put(0, 1);
  w.code("010");
  mpeg_test::picture_header(w, 1, 1);
  mpeg_test::intra_slice(w, 1, 2, 77);
  w.start_code(0xB7);
  qo_mpeg2::MpegVideoDecoder v;
  std::vector<std::string> log;
  v.set_log_sink([&](std::string_view target, std::string_view msg) {
    EXPECT_EQ(target, "qo_mpeg2_decoder::video::decoder");
    log.emplace_back(msg);
  });
  std::vector<qo_mpeg2::SharedFrame> frames;
  EXPECT_FALSE(v.decode(w.take(), std::nullopt, frames));
  EXPECT_FALSE(v.flush(frames));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Video slice decode error (row=0 pict_type=1): invalid data: initial mb_x overflow");
  ASSERT_EQ(frames.size(), 2u);
  expect_rows(*frames[0], 0, 1, 0);  // nothing decoded: black
  expect_rows(*frames[1], 0, 1, 77);
}

TEST(VideoErrors, SliceRowBeyondThePictureReachesTheCaller) {
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 16);
  mpeg_test::picture_header(w, 1);
  mpeg_test::intra_slice(w, 2, 2, 50);  // row 1 of a one-row picture
  w.start_code(0xB7);
  std::vector<MpegDecodeError> errors;
  mpeg_test::decode_video(w.take(), &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], MpegDecodeError::invalid_data("slice mb_y overflow"));
}

TEST(VideoErrors, DecodingResumesAfterAFailingUnit) {
  // I picture, a D picture (refused), then another I picture.
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 16);
  mpeg_test::picture_header(w, 1, 0);
  mpeg_test::intra_slice(w, 1, 2, 40);
  w.start_code(0x00);
  w.put(1, 10);
  w.put(4, 3);  // D picture
  w.put(0xFFFF, 16);
  mpeg_test::intra_slice(w, 1, 2, 99);  // belongs to the refused picture: ignored
  mpeg_test::picture_header(w, 1, 2);
  mpeg_test::intra_slice(w, 1, 2, 160);
  w.start_code(0xB7);
  const auto bytes = w.take();
  qo_mpeg2::MpegVideoDecoder v;
  v.set_log_sink({});
  std::vector<qo_mpeg2::SharedFrame> frames;
  const auto err = v.decode(bytes, std::nullopt, frames);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, MpegDecodeError::unsupported("picture type"));
  // The picture finished by the refused header was delivered with the error.
  ASSERT_EQ(frames.size(), 0u);  // I pictures wait for the next reference picture
  EXPECT_FALSE(v.decode({}, std::nullopt, frames));
  EXPECT_FALSE(v.flush(frames));
  ASSERT_EQ(frames.size(), 2u);
  expect_rows(*frames[0], 0, 1, 40);
  expect_rows(*frames[1], 0, 1, 160);
}

TEST(VideoPictures, StreamStartingWithPPictureKeepsBlackMacroblocks) {
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 16);
  mpeg_test::picture_header(w, 2);
  w.start_code(0x01);
  w.put(1, 5);
  w.put(0, 1);
  for (int mb = 0; mb < 2; ++mb) {
    w.code("1");    // address increment
    w.code("001");  // motion forward, not coded
    w.code("1");    // motion codes 0
    w.code("1");
  }
  mpeg_test::picture_header(w, 1, 1);
  mpeg_test::intra_slice(w, 1, 2, 200);
  w.start_code(0xB7);
  const auto frames = mpeg_test::decode_video(w.take());
  ASSERT_EQ(frames.size(), 2u);
  expect_rows(*frames[0], 0, 1, 0);
  expect_rows(*frames[1], 0, 1, 200);
}

// Leading B pictures of a group: coded I(2) B(0) B(1) I(5) B(3) B(4), B pictures without
// slices (blank, luma 0), I pictures flat at `first` and `second`.
void group_with_leading_b(BitWriter& w, int first, int second) {
  mpeg_test::picture_header(w, 1, 2);
  mpeg_test::intra_slice(w, 1, 2, first);
  mpeg_test::picture_header(w, 3, 0);
  mpeg_test::picture_header(w, 3, 1);
  mpeg_test::picture_header(w, 1, 5);
  mpeg_test::intra_slice(w, 1, 2, second);
  mpeg_test::picture_header(w, 3, 3);
  mpeg_test::picture_header(w, 3, 4);
}

struct LeadingBCase {
  const char* name;
  bool earlier_group;  // a closed group of two I pictures (luma 50, 60) comes first
  bool group_header, closed_gop, broken_link;
  std::vector<int> shown;  // first luma sample of each picture, in display order
};

void PrintTo(const LeadingBCase& c, std::ostream* os) { *os << c.name; }

class LeadingBPictures : public ::testing::TestWithParam<LeadingBCase> {};

TEST_P(LeadingBPictures, AreShownOnlyWhenTheirReferencesAreInTheStream) {
  const LeadingBCase& c = GetParam();
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 16);
  if (c.earlier_group) {
    mpeg_test::group_header(w, /*closed_gop=*/true, /*broken_link=*/false);
    mpeg_test::picture_header(w, 1, 0);
    mpeg_test::intra_slice(w, 1, 2, 50);
    mpeg_test::picture_header(w, 1, 1);
    mpeg_test::intra_slice(w, 1, 2, 60);
  }
  if (c.group_header) mpeg_test::group_header(w, c.closed_gop, c.broken_link);
  group_with_leading_b(w, 100, 200);
  w.start_code(0xB7);
  const auto frames = mpeg_test::decode_video(w.take());
  std::vector<int> shown;
  for (const auto& f : frames) shown.push_back(f->y[0]);
  EXPECT_EQ(shown, c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    VideoPictures, LeadingBPictures,
    ::testing::Values(
        LeadingBCase{"OpenGroupAtStart", false, true, false, false, {100, 0, 0, 200}},
        LeadingBCase{"NoGroupHeaderAtStart", false, false, false, false, {100, 0, 0, 200}},
        LeadingBCase{"ClosedGroupAtStart", false, true, true, false, {0, 0, 100, 0, 0, 200}},
        LeadingBCase{"OpenGroupAfterReferences", true, true, false, false, {50, 60, 0, 0, 100, 0, 0, 200}},
        LeadingBCase{"BrokenLinkAfterReferences", true, true, false, true, {50, 60, 100, 0, 0, 200}},
        LeadingBCase{"ClosedGroupWithBrokenLink", true, true, true, true, {50, 60, 0, 0, 100, 0, 0, 200}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoPictures, InterlacedSequenceHeightRoundsToWholeFieldRows) {
  BitWriter w;
  mpeg_test::sequence_header(w, 32, 40);  // 40 lines: 20 per field -> 2 field rows -> 64 lines
  mpeg_test::sequence_extension(w, false);
  w.start_code(0xB7);
  qo_mpeg2::MpegVideoDecoder v;
  std::vector<qo_mpeg2::SharedFrame> frames;
  EXPECT_FALSE(v.decode(w.take(), std::nullopt, frames));
  EXPECT_EQ(v.mb_height(), 4u);
  EXPECT_EQ(v.mb_width(), 2u);
}

// AC coefficients of one intra block in an MPEG-1 picture: escapes (with the 8-bit level
// and both 16-bit forms), long codes, and runs of them long enough that some are read
// from the decoder's bit window and some after it runs out.
struct AcCase {
  const char* name;
  std::function<void(BitWriter&, std::vector<std::pair<int, int>>&)>
      codes;  // writes codes, lists (pos, level)
};

// An escape; `long_form` writes the level as 0 or -128 and 8 more bits, as MPEG-1 codes
// levels past 127 (the decoder takes that form for any level).
void escape(BitWriter& w, std::vector<std::pair<int, int>>& c, int& pos, int run, int level,
            bool long_form = false) {
  w.code("0000 01");
  w.put(static_cast<std::uint32_t>(run), 6);
  if (long_form) {
    w.put(level < 0 ? 0x80 : 0x00, 8);
    w.put(static_cast<std::uint32_t>(level < 0 ? level + 256 : level), 8);
  } else {
    w.put(static_cast<std::uint32_t>(level) & 0xFF, 8);
  }
  pos += run + 1;
  c.push_back({pos, level});
}

void code(BitWriter& w, std::vector<std::pair<int, int>>& c, int& pos, const char* bits, int run, int level) {
  w.code(bits);
  w.put(level < 0 ? 1 : 0, 1);
  pos += run + 1;
  c.push_back({pos, level});
}

const AcCase kAcCases[] = {
    {"escape_8bit_level",
     [](BitWriter& w, auto& c) {
       int pos = 0;
       escape(w, c, pos, 2, -5);
       code(w, c, pos, "11", 0, 1);
     }},
    {"escape_level_after_zero",
     [](BitWriter& w, auto& c) {
       int pos = 0;
       escape(w, c, pos, 0, 200, true);
       escape(w, c, pos, 1, 21, true);
     }},
    {"escape_level_after_minus_128",
     [](BitWriter& w, auto& c) {
       int pos = 0;
       escape(w, c, pos, 4, -200, true);
       escape(w, c, pos, 0, -19, true);
     }},
    {"long_codes",
     [](BitWriter& w, auto& c) {
       int pos = 0;
       code(w, c, pos, "0000 0000 0111 11", 0, -16);
       code(w, c, pos, "0000 0001 1100", 3, 3);
       code(w, c, pos, "0000 0000 0001 0011", 1, 15);
     }},
    {"runs_across_windows",
     [](BitWriter& w, auto& c) {
       int pos = 0;
       for (int k = 0; k < 20; ++k) {
         escape(w, c, pos, 0, (k & 1) ? -(k % 7 + 1) : k % 5 + 2, k % 4 == 0);
         if (k % 3 == 0) {
           code(w, c, pos, "0000 0000 0111 10", 0, k & 2 ? 17 : -17);
         } else {
           code(w, c, pos, "011", 1, k & 2 ? -1 : 1);
         }
       }
     }},
};

// An MPEG-1 sequence header (no extension) with a flat intra matrix of 16.
void flat_intra_sequence_header(BitWriter& w) {
  w.start_code(0xB3);
  w.put(16, 12);
  w.put(16, 12);
  w.put(1, 4);
  w.put(3, 4);
  w.put(0x3FFFF, 18);
  w.put(1, 1);
  w.put(112, 10);
  w.put(0, 1);
  w.put(1, 1);  // load_intra_quantiser_matrix
  for (int i = 0; i < 64; ++i) w.put(16, 8);
  w.put(0, 1);
}

class AcCodes : public ::testing::TestWithParam<AcCase> {};

TEST_P(AcCodes, AreDequantisedIntoTheirScanPositions) {
  BitWriter w;
  flat_intra_sequence_header(w);
  mpeg_test::picture_header(w, 1);
  w.start_code(1);
  w.put(4, 5);  // quantiser_scale_code 4: scale 8
  w.put(0, 1);
  w.code("1");  // macroblock_address_increment 1
  w.code("1");  // intra
  std::vector<std::pair<int, int>> coeffs;
  for (int b = 0; b < 6; ++b) {
    mpeg_test::dc_differential(w, b < 4, 0);
    if (b == 0) GetParam().codes(w, coeffs);
    w.code("10");
  }
  w.start_code(0xB7);
  std::vector<qo_mpeg2::MpegDecodeError> errors;
  const auto frames = mpeg_test::decode_video(w.take(), &errors);
  ASSERT_TRUE(errors.empty()) << errors.front().display();
  ASSERT_EQ(frames.size(), 1u);

  // Level x scale 8 x 16 / 16, made odd toward zero (MPEG-1), clamped.
  std::int16_t blk[64] = {1024};
  for (const auto& [pos, level] : coeffs) {
    ASSERT_LE(pos, 63);
    const int mag = 8 * std::abs(level) - 1;
    blk[qo_mpeg2::scan::kZigzag[pos]] =
        static_cast<std::int16_t>(std::clamp(level < 0 ? -mag : mag, -2048, 2047));
  }
  qo_mpeg2::idct_reference(blk);
  const qo_mpeg2::MpegFrame& f = *frames[0];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(f.y[static_cast<std::size_t>(y) * f.y_stride + static_cast<std::size_t>(x)],
                std::clamp<int>(blk[8 * y + x], 0, 255))
          << "row " << y << " column " << x;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Video, AcCodes, ::testing::ValuesIn(kAcCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A macroblock's quantiser_scale_code of 0 scales every AC coefficient to 0,
// also right after new matrices, when the products of the scale before them
// are still at hand.
TEST(VideoPictures, MacroblockScaleZeroAfterNewMatricesGivesNoAcCoefficients) {
  BitWriter w;
  // One intra picture of one macroblock whose first block carries AC codes.
  auto picture = [&w](bool macroblock_scale_zero) {
    mpeg_test::picture_header(w, 1);
    w.start_code(1);
    w.put(4, 5);  // quantiser_scale_code 4: scale 8
    w.put(0, 1);
    w.code("1");  // macroblock_address_increment 1
    if (macroblock_scale_zero) {
      w.code("01");  // intra with quantiser_scale_code
      w.put(0, 5);
    } else {
      w.code("1");  // intra
    }
    for (int b = 0; b < 6; ++b) {
      mpeg_test::dc_differential(w, b < 4, 0);
      if (b == 0) {
        w.code("11");  // run 0, level 1
        w.put(0, 1);
        w.code("011");  // run 1, level 1
        w.put(1, 1);
      }
      w.code("10");
    }
  };
  flat_intra_sequence_header(w);
  picture(false);
  flat_intra_sequence_header(w);
  picture(true);
  w.start_code(0xB7);
  std::vector<qo_mpeg2::MpegDecodeError> errors;
  const auto frames = mpeg_test::decode_video(w.take(), &errors);
  ASSERT_EQ(frames.size(), 2u);
  // The first picture's AC coefficients show; the second's are scaled to 0.
  const qo_mpeg2::MpegFrame& first = *frames[0];
  EXPECT_NE(first.y[0], first.y[7]);
  const qo_mpeg2::MpegFrame& second = *frames[1];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(second.y[static_cast<std::size_t>(y) * second.y_stride + static_cast<std::size_t>(x)], 128)
          << "row " << y << " column " << x;
    }
  }
}

}  // namespace
