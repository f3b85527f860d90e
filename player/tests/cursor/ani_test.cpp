// Animated cursor files: RIFF walk, header checks, frame list, icon decoding,
// hot spots and animation stepping. Files are built with tools/anitool.
#include "utils/ani.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "anitool/ani_writer.hpp"

namespace {

using anitool::Bytes;
using velk::AniErrorKind;

// Builds a square image of one colour, so a test can compare the first pixel with known numbers.
// Rows are packed without padding: pixel (x, y) starts at byte (y * size + x) * 4, in R, G, B, A
// order.
anitool::IconImage solid(uint32_t size, uint8_t r, uint8_t g, uint8_t b, uint8_t a, anitool::ImageKind kind) {
  anitool::IconImage image;
  image.width = image.height = size;
  image.kind = kind;
  image.rgba.resize(size_t(size) * size * 4);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = r;
    image.rgba[i + 1] = g;
    image.rgba[i + 2] = b;
    image.rgba[i + 3] = a;
  }
  return image;
}

// The false asks the writer for an ICO, which has no hot spot of its own; the cursor tests pass
// true to get a CUR.
Bytes icon(uint32_t size = 32, anitool::ImageKind kind = anitool::ImageKind::Dib32) {
  return anitool::write_icon({solid(size, 10, 20, 30, 255, kind)}, false);
}

// The three sizes differ so that each frame can be told by its width: 32, 16, 8 must come back in
// that order.
TEST(AniParse, ThreeFramesInFileOrderWhateverRateAndSeqSay) {
  Bytes file = anitool::write_ani({icon(), icon(16), icon(8)}, 6);
  auto ani = velk::parse_ani(file);
  ASSERT_TRUE(ani) << ani.error().describe();
  EXPECT_EQ(ani->header.display_rate, 6u);
  EXPECT_EQ(ani->header.flags, 1u);
  ASSERT_EQ(ani->frames.size(), 3u);
  EXPECT_EQ(ani->frames[0].entries[0].width, 32u);
  EXPECT_EQ(ani->frames[1].entries[0].width, 16u);
  EXPECT_EQ(ani->frames[2].entries[0].width, 8u);
}

struct ErrorCase {
  const char* name;
  Bytes file;
  AniErrorKind kind;
};

// The cases share one valid frame list, so a failure comes from the part that each case changes.
std::vector<ErrorCase> error_cases() {
  using anitool::anih_chunk;
  using anitool::chunk;
  using anitool::list_chunk;
  using anitool::write_riff;
  auto fram = list_chunk("fram", {chunk("icon", icon())});
  Bytes wave = write_riff("WAVE", {chunk("fmt ", Bytes(16, 0))});
  // The form type stays WAVE here, so the NotRiff result also shows that the RIFF tag is checked
  // before the form type.
  Bytes not_riff = wave;
  std::memcpy(not_riff.data(), "RIFX", 4);
  Bytes truncated = write_riff("ACON", {anih_chunk(1, 6, 1), fram});
  // The sizes written in the headers still claim the ten bytes cut here, so the data ends before
  // the length they give.
  truncated.resize(truncated.size() - 10);
  // An anih body is 36 bytes; 20 cannot hold all its fields.
  Bytes short_anih = write_riff("ACON", {chunk("anih", Bytes(20, 0)), fram});
  Bytes huge_size = write_riff("ACON", {anih_chunk(1, 6, 1), fram});
  // The RIFF tag, its size and ACON take bytes 0 to 11 and the anih tag 12 to 15, so the
  // little-endian size starts at 16. Two 0xFF bytes make it at least 65535, more than this file
  // holds.
  huge_size[16] = 0xFF;  // anih size → far past the end
  huge_size[17] = 0xFF;
  // Flags 4 has neither known bit and is BadFlags, while 2 has the sequence bit without the icon
  // bit and is RawFramesUnsupported. An INFO list ahead of the frames gives MissingFrameList
  // although a good list follows, so the parser does not search past it. Two bytes are too few for
  // a tag, which is Io and not NotRiff.
  return {
      {"not_riff", not_riff, AniErrorKind::NotRiff},
      {"wave", wave, AniErrorKind::NotAcon},
      {"bad_flags", write_riff("ACON", {anih_chunk(1, 6, 4), fram}), AniErrorKind::BadFlags},
      {"no_header", write_riff("ACON", {fram}), AniErrorKind::MissingHeader},
      {"no_list", write_riff("ACON", {anih_chunk(1, 6, 1)}), AniErrorKind::MissingFrameList},
      {"info_list_first",
       write_riff("ACON", {anih_chunk(1, 6, 1), list_chunk("INFO", {chunk("INAM", Bytes(3, 'a'))}), fram}),
       AniErrorKind::MissingFrameList},
      {"unexpected_sub",
       write_riff("ACON", {anih_chunk(1, 6, 1),
                           list_chunk("fram", {chunk("icon", icon()), chunk("junk", Bytes(2))})}),
       AniErrorKind::UnexpectedChunk},
      {"raw_frames", write_riff("ACON", {anih_chunk(1, 6, 2), fram}), AniErrorKind::RawFramesUnsupported},
      {"truncated", truncated, AniErrorKind::Io},
      {"short_anih", short_anih, AniErrorKind::Io},
      {"chunk_size_past_end", huge_size, AniErrorKind::Io},
      {"icon_not_an_icon",
       write_riff("ACON", {anih_chunk(1, 6, 1), list_chunk("fram", {chunk("icon", Bytes(12, 7))})}),
       AniErrorKind::Io},
      {"tiny", Bytes{'R', 'I'}, AniErrorKind::Io},
  };
}

TEST(AniParse, ErrorTable) {
  for (const auto& c : error_cases()) {
    auto ani = velk::parse_ani(c.file);
    // Stops the test when a file parses, since there is then no error to read below.
    ASSERT_FALSE(ani) << c.name;
    EXPECT_EQ(ani.error().kind, c.kind) << c.name << ": " << ani.error().describe();
  }
}

// Flags 3 is the icon bit plus the sequence bit, and the file loads though it has no sequence
// chunk. The odd chunk takes 8 bytes of header, 7 of data and 1 of padding; a reader that forgot
// the padding would look for the next tag one byte early.
TEST(AniParse, Flags3LoadsAndOddChunkIsPadded) {
  using anitool::chunk;
  // An odd-size (7) chunk before the header: the header is found 16 bytes later.
  Bytes file = anitool::write_riff("ACON", {chunk("odd ", Bytes(7, 1)), anitool::anih_chunk(1, 3, 3),
                                            anitool::list_chunk("fram", {chunk("icon", icon())})});
  auto ani = velk::parse_ani(file);
  ASSERT_TRUE(ani) << ani.error().describe();
  EXPECT_EQ(ani->header.display_rate, 3u);
  EXPECT_EQ(ani->frames.size(), 1u);
}

// An empty list is a success with no frames, unlike an absent one, which is MissingFrameList.
TEST(AniParse, EmptyFrameListParsesWithoutFrames) {
  Bytes file = anitool::write_riff("ACON", {anitool::anih_chunk(0, 6, 1), anitool::list_chunk("fram", {})});
  auto ani = velk::parse_ani(file);
  ASSERT_TRUE(ani);
  EXPECT_TRUE(ani->frames.empty());
}

TEST(AniFrames, IcoHotSpotIsCentreCurHotSpotIsItsOwn) {
  auto ico = velk::parse_icon_file(icon(32));
  ASSERT_TRUE(ico);
  auto image = velk::AniCursor::build_frames(*ico);
  ASSERT_TRUE(image) << image.error().alternate();
  // Half of the 32-pixel side.
  EXPECT_EQ(image->hotspot_x, 16);
  EXPECT_EQ(image->hotspot_y, 16);

  auto cur_image = solid(32, 1, 2, 3, 255, anitool::ImageKind::Dib32);
  cur_image.hotspot_x = 3;
  cur_image.hotspot_y = 5;
  auto cur = velk::parse_icon_file(anitool::write_icon({cur_image}, true));
  ASSERT_TRUE(cur);
  image = velk::AniCursor::build_frames(*cur);
  ASSERT_TRUE(image) << image.error().alternate();
  EXPECT_EQ(image->hotspot_x, 3);
  EXPECT_EQ(image->hotspot_y, 5);

  // Columns run from 0 to 31, so 40 must make build_frames fail rather than be clamped.
  cur_image.hotspot_x = 40;  // outside the image
  cur = velk::parse_icon_file(anitool::write_icon({cur_image}, true));
  EXPECT_FALSE(velk::AniCursor::build_frames(*cur));
}

// The alpha 0x16 is 22 of 255, and the colour must come back unscaled: premultiplied, the red of
// 200 would be about 17. Three different channel values also expose a swap of red and blue, as DIB
// pixels are stored blue first.
TEST(AniFrames, DecodesPngDib32WithPartialAlphaAndDib1WithMask) {
  auto png = velk::parse_icon_file(
      anitool::write_icon({solid(16, 200, 100, 50, 0x16, anitool::ImageKind::Png)}, false));
  ASSERT_TRUE(png);
  auto image = velk::decode_icon_image(*png, 0);
  ASSERT_TRUE(image) << image.error().alternate();
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ((std::vector<uint8_t>(image->rgba.begin(), image->rgba.begin() + 4)),
            (std::vector<uint8_t>{200, 100, 50, 0x16}));

  auto dib = velk::parse_icon_file(
      anitool::write_icon({solid(8, 200, 100, 50, 0x16, anitool::ImageKind::Dib32)}, false));
  image = velk::decode_icon_image(*dib, 0);
  ASSERT_TRUE(image) << image.error().alternate();
  EXPECT_EQ((std::vector<uint8_t>(image->rgba.begin(), image->rgba.begin() + 4)),
            (std::vector<uint8_t>{200, 100, 50, 0x16}));

  auto mono = solid(8, 255, 255, 255, 255, anitool::ImageKind::Dib1);
  // Clears the alpha bytes 3, 7, up to 31, which are the eight pixels of the top row. DIB rows are
  // stored bottom-up, so a mask read without the flip would clear the last row instead.
  for (size_t i = 3; i < 8 * 4; i += 4) mono.rgba[i] = 0;  // first row transparent
  auto one_bit = velk::parse_icon_file(anitool::write_icon({mono}, false));
  image = velk::decode_icon_image(*one_bit, 0);
  ASSERT_TRUE(image) << image.error().alternate();
  EXPECT_EQ(image->rgba[3], 0);            // row 0: masked out
  EXPECT_EQ(image->rgba[8 * 4 + 3], 255);  // row 1: opaque
  EXPECT_EQ(image->rgba[8 * 4 + 0], 255);  // white from the palette
}

TEST(AniFrames, IconWithoutImagesOrOutOfFileEntryFails) {
  EXPECT_FALSE(velk::AniCursor::build_frames(velk::IconFile{}));
  Bytes bad = icon();
  // The directory header is 6 bytes and the offset is at byte 12 of the first entry. This sets its
  // low byte alone, giving 240 when the others are zero; it is the offset plus the image's length,
  // over 4096 bytes, that passes the end.
  bad[6 + 12] = 0xF0;  // entry offset far past the end
  EXPECT_FALSE(velk::parse_icon_file(bad));
}

// The rate counts sixtieths of a second, so 6 is 100 ms. current_frame changes the cursor's state,
// so the calls below depend on their order.
TEST(AniCursorAnimation, StepsAtMostOneFramePerCallAtDisplayRate) {
  velk::AniCursor cursor;
  cursor.header.display_rate = 6;  // 0.1 s
  cursor.images.resize(3);
  auto t0 = velk::AniCursor::Clock::time_point{} + std::chrono::seconds(10);
  cursor.restart(t0);
  using std::chrono::milliseconds;
  EXPECT_EQ(cursor.current_frame(t0 + milliseconds(50)), 0u);
  // Exactly 100 ms is enough to step.
  EXPECT_EQ(cursor.current_frame(t0 + milliseconds(100)), 1u);
  // 900 ms after the last step is time for nine frames, yet the index goes from 1 to 2.
  EXPECT_EQ(cursor.current_frame(t0 + milliseconds(1000)), 2u);  // one step only
  EXPECT_EQ(cursor.current_frame(t0 + milliseconds(1100)), 0u);  // wraps

  cursor.header.display_rate = 0;  // every call steps
  // No time has passed since the previous call, but a rate of 0 makes the wait zero, so it steps
  // from 0 to 1.
  EXPECT_EQ(cursor.current_frame(t0 + milliseconds(1100)), 1u);
  EXPECT_EQ(cursor.current_frame(t0 + milliseconds(1100)), 2u);
}

}  // namespace
