// HZC1 decoding: every pixel kind from writer-made files, frame splitting and
// the decoder's refusals.
#include <gtest/gtest.h>

#include <array>

#include "hzc1_writer.hpp"
#include "subsystem/resources/hzc1/nvsg_texture.hpp"
#include "subsystem/resources/hzc1/tone.hpp"

namespace velk {
namespace {

constexpr std::array kColour{TextureType::Single24Bit, TextureType::Single32Bit};
// Lives at namespace scope because spans over it are kept in default arguments and in the refusal
// cases; those spans do not own the array.
constexpr std::array kAll{TextureType::Single24Bit, TextureType::Single32Bit, TextureType::Multi32Bit,
                          TextureType::Single8Bit, TextureType::Single1Bit};

// Gives predictable bytes that differ between neighbours, so swapped channels or shifted pixels
// show up. Seed 1 starts 13, 20, 27, 34. Different seeds give frames that can be told apart.
std::vector<std::uint8_t> rgba_ramp(int w, int h, int seed) {
  std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) % 256);
  return p;
}

// Accepts every type unless told otherwise, so a test of the type check has to pass a shorter
// list.
Result<NvsgTexture> decode(const std::vector<std::uint8_t>& file,
                           std::span<const TextureType> accepted = kAll) {
  return NvsgTexture::decode("test.hzc1", file, accepted);
}

struct KindCase {
  hzc1tool::Kind kind;
  TextureType type;
  PixelLayout layout;
};

// An empty fixture that only carries the parameter; the suite instantiated below runs the test
// once for each pixel kind.
class Hzc1KindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(Hzc1KindTest, DecodesWriterFileToExpectedPixels) {
  const auto& c = GetParam();
  auto rgba = rgba_ramp(5, 3, 1);
  auto image = hzc1tool::from_rgba_frames(c.kind, 5, 3, {rgba});
  // The four header values are all different, so a decoder that mixed up offset and origin fields
  // would be caught.
  image.offset_x = 7;
  image.offset_y = 8;
  image.origin_x = 9;
  image.origin_y = 10;
  auto texture = decode(hzc1tool::write(image));
  ASSERT_TRUE(texture) << texture.error().message();
  EXPECT_EQ(texture->texture_type, c.type);
  EXPECT_EQ(texture->width, 5);
  EXPECT_EQ(texture->offset_x, 7);
  EXPECT_EQ(texture->origin_y, 10);
  EXPECT_EQ(texture->path, "test.hzc1");
  ASSERT_EQ(texture->frames.size(), 1u);
  auto frame = texture->frame_to_image(0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->layout, c.layout);
  ASSERT_EQ(frame->width, 5u);
  ASSERT_EQ(frame->height, 3u);
  for (std::size_t i = 0; i < 15; ++i) {
    const std::uint8_t* src = &rgba[i * 4];
    if (c.layout == PixelLayout::Rgba8) {
      // The 24-bit format stores no alpha, so the ramp's alpha is lost and each pixel comes back
      // opaque.
      std::uint8_t alpha = c.type == TextureType::Single24Bit ? 255 : src[3];
      EXPECT_EQ(frame->pixels[i * 4 + 0], src[0]);
      EXPECT_EQ(frame->pixels[i * 4 + 1], src[1]);
      EXPECT_EQ(frame->pixels[i * 4 + 2], src[2]);
      EXPECT_EQ(frame->pixels[i * 4 + 3], alpha);
    } else {
      // Mask kinds keep only alpha, with a constant 255 as luminance. The 8-bit kind keeps the
      // value; the 1-bit kind is split at 128, so the ramp's alpha 118 gives 0 and 146 gives 255.
      std::uint8_t alpha = c.type == TextureType::Single8Bit ? src[3] : (src[3] >= 128 ? 255 : 0);
      EXPECT_EQ(frame->pixels[i * 2], 255);
      EXPECT_EQ(frame->pixels[i * 2 + 1], alpha);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, Hzc1KindTest,
    ::testing::Values(KindCase{hzc1tool::Kind::Single24Bit, TextureType::Single24Bit, PixelLayout::Rgba8},
                      KindCase{hzc1tool::Kind::Single32Bit, TextureType::Single32Bit, PixelLayout::Rgba8},
                      KindCase{hzc1tool::Kind::Multi32Bit, TextureType::Multi32Bit, PixelLayout::Rgba8},
                      KindCase{hzc1tool::Kind::Single8Bit, TextureType::Single8Bit, PixelLayout::La8},
                      KindCase{hzc1tool::Kind::Single1Bit, TextureType::Single1Bit, PixelLayout::La8}));

TEST(Hzc1Test, TwentyFourBitPixelBecomesRgbaWithOpaqueAlpha) {
  hzc1tool::Image image;
  image.kind = hzc1tool::Kind::Single24Bit;
  image.width = 1;
  image.height = 1;
  // Stored order is blue, green, red, so the decoded pixel reads 30, 20, 10.
  image.payload = {10, 20, 30};
  auto texture = decode(hzc1tool::write(image));
  ASSERT_TRUE(texture);
  auto frame = texture->frame_to_image(0);
  EXPECT_EQ(frame->pixels, (std::vector<std::uint8_t>{30, 20, 10, 255}));
}

TEST(Hzc1Test, OneBitValuesOneBecome255OthersStay) {
  hzc1tool::Image image;
  image.kind = hzc1tool::Kind::Single1Bit;
  image.width = 3;
  image.height = 1;
  // Only the stored value 1 is widened to 255. The 2 passes through as alpha 2, so the conversion
  // is neither a multiplication nor a test for non-zero.
  image.payload = {1, 0, 2};
  auto texture = decode(hzc1tool::write(image));
  ASSERT_TRUE(texture);
  auto frame = texture->frame_to_image(0);
  EXPECT_EQ(frame->pixels, (std::vector<std::uint8_t>{255, 255, 255, 0, 255, 2}));
}

TEST(Hzc1Test, MultiFrameSplitsAndKeepsOnlyWholeFrames) {
  auto image = hzc1tool::from_rgba_frames(hzc1tool::Kind::Multi32Bit, 2, 2,
                                          {rgba_ramp(2, 2, 1), rgba_ramp(2, 2, 2), rgba_ramp(2, 2, 3)});
  image.payload.resize(image.payload.size() - 8);  // two and a half frames
  auto texture = decode(hzc1tool::write(image));
  ASSERT_TRUE(texture);
  // frame_count repeats the header's claim of 3, while frames holds what the payload really
  // contained: 40 bytes at 16 per frame make 2. Code that walks the frames must go by
  // frames.size(), as index 2 is refused even though it is below frame_count.
  EXPECT_EQ(texture->frame_count, 3u);
  ASSERT_EQ(texture->frames.size(), 2u);
  EXPECT_TRUE(texture->frame_to_image(1));
  auto third = texture->frame_to_image(2);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "Invalid index: 2");
}

TEST(Hzc1Test, FrameCountZeroReadsAsOne) {
  auto image = hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 2, 2, {rgba_ramp(2, 2, 1)});
  image.frame_count = 0;
  auto texture = decode(hzc1tool::write(image));
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->frame_count, 1u);
  EXPECT_EQ(texture->frames.size(), 1u);
}

TEST(Hzc1Test, InnerHeaderLongerThanNvsgMovesThePayload) {
  auto image = hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 2, 1, {rgba_ramp(2, 1, 4)});
  // The outer header takes 12 bytes and the NVSG header 32, so the stream normally starts at byte
  // 44. A length of 40 moves it to 52, and the decoder must follow the field instead of a fixed
  // offset.
  image.inner_header_length = 40;
  auto texture = decode(hzc1tool::write(image));
  ASSERT_TRUE(texture) << texture.error().message();
  // Frames keep the payload's bytes in their stored order; the conversion to an image layout waits
  // until frame_to_image.
  EXPECT_EQ(texture->frames[0], image.payload);
}

TEST(Hzc1Test, HugeFrameCountCostsNothingBeyondStoredFrames) {
  auto image = hzc1tool::from_rgba_frames(hzc1tool::Kind::Multi32Bit, 2, 2, {rgba_ramp(2, 2, 1)});
  // The count comes straight from the file and must not decide how much is allocated. The 16
  // payload bytes hold one 2x2 frame, and that is all that gets stored.
  image.frame_count = 0xFFFFFFFF;
  auto texture = decode(hzc1tool::write(image));
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->frames.size(), 1u);
}

std::vector<std::uint8_t> valid_file() {
  return hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 4, 4, {rgba_ramp(4, 4, 1)}));
}

struct RefusalCase {
  const char* name;
  std::vector<std::uint8_t> file;
  std::span<const TextureType> accepted;
  std::string message;
};

// Most cases copy one good file and damage a few bytes. In its layout the decompressed size is at
// bytes 4 to 7, low byte first, the inner header length starts at 8, the NVSG magic is at 12 to
// 15, the type at 18 and the zlib stream at 44. Only messages are compared, so a case that breaks
// two things also fixes the order of the checks.
std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases;
  auto file = valid_file();
  cases.push_back({"three_bytes", {'h', 'z', 'c'}, kAll, "Invalid HZC1 header"});
  // Long enough for both headers, so only the magic can be the reason for the refusal.
  cases.push_back({"wrong_magic", std::vector<std::uint8_t>(64, 0), kAll, "Invalid HZC1 header"});
  // The magic is intact here, and one byte is missing from the 12-byte outer header; the next case
  // is likewise one byte short of the 44 that both headers need.
  cases.push_back({"eleven_bytes", std::vector<std::uint8_t>(file.begin(), file.begin() + 11), kAll,
                   "buffer too small for HZC1 header"});
  cases.push_back({"forty_three_bytes", std::vector<std::uint8_t>(file.begin(), file.begin() + 43), kAll,
                   "buffer too small for NVSG header"});
  {
    auto f = file;
    f[18] = 7;
    f[12] = 0;  // the type is checked before the NVSG magic
    cases.push_back({"type_seven", f, kAll, "Invalid texture type: 7"});
  }
  {
    auto f = file;
    f[12] = f[13] = f[14] = f[15] = 0;
    cases.push_back({"nvsg_magic", f, kAll, "Invalid NVSG header: [0, 0, 0, 0]"});
  }
  {
    auto image = hzc1tool::from_rgba_frames(hzc1tool::Kind::Single8Bit, 4, 4, {rgba_ramp(4, 4, 1)});
    // The type is known and the file is sound; it is refused only because the caller's list does
    // not contain it.
    cases.push_back(
        {"unexpected_type", hzc1tool::write(image), kColour, "Unexpected texture type: Single8Bit"});
  }
  {
    auto f = file;
    f[8] = 0xFF;
    f[9] = 0xFF;
    cases.push_back(
        {"inner_header_past_file", f, kAll,
         fmt::format("HZC1 inner header length 65535 runs past the end of the file ({} bytes)", f.size())});
  }
  {
    auto f = file;
    f[4] = f[5] = f[6] = 0;
    f[7] = 0x80;  // 2 GiB
    cases.push_back(
        {"gigabytes", f, kAll, "HZC1 decompressed size 2147483648 exceeds the limit of 1073741824 bytes"});
  }
  {
    auto f = file;
    f[4] = 0;
    f[5] = 0;
    // The size is far below the 1 GiB limit, so a second check has to catch it: deflate expands at
    // most about 1032 to 1, and 1048576 bytes would need a stream of over 1000 bytes.
    f[6] = 0x10;  // 1 MiB from a few dozen bytes of deflate
    f[7] = 0;
    cases.push_back({"ratio", f, kAll,
                     fmt::format("HZC1 decompressed size 1048576 cannot come from a {}-byte zlib stream",
                                 f.size() - 44)});
  }
  {
    hzc1tool::Image image;
    image.kind = hzc1tool::Kind::Multi32Bit;
    // A frame of width 0 takes no bytes, so the payload's size puts no bound on the number of
    // frames. The count itself has to be refused, or four billion empty frames would pass.
    image.width = 0;
    image.height = 5;
    image.frame_count = 4000000000u;
    cases.push_back({"empty_frames_count", hzc1tool::write(image), kAll,
                     "HZC1 frame count 4000000000 beyond what the payload holds (0x5 frames)"});
  }
  return cases;
}

TEST(Hzc1Test, RefusesBadFilesWithClearMessages) {
  for (const auto& c : refusal_cases()) {
    auto texture = decode(c.file, c.accepted);
    ASSERT_FALSE(texture) << c.name;
    EXPECT_EQ(texture.error().message(), c.message) << c.name;
  }
}

TEST(Hzc1Test, ShortAndCorruptStreamsFail) {
  auto image = hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 4, 4, {rgba_ramp(4, 4, 1)});
  // The stream ends after 64 bytes while 65 are asked for, which is reported as an end of file
  // rather than as a short image.
  image.decompressed_size = 4 * 4 * 4 + 1;  // one byte more than the stream yields
  auto texture = decode(hzc1tool::write(image));
  ASSERT_FALSE(texture);
  EXPECT_EQ(texture.error().kind(), ErrorKind::EndOfFile);

  auto file = valid_file();
  // More than the 4-byte zlib checksum at the end is removed, so compressed data is lost too.
  file.resize(file.size() - 20);  // cut inside the deflate data
  EXPECT_FALSE(decode(file));

  file = valid_file();
  // Bytes 44 and 45 are the zlib header, so 46 and 47 are the first bytes of compressed data.
  file[46] ^= 0xFF;  // damage inside the deflate data
  file[47] ^= 0xFF;
  EXPECT_FALSE(decode(file));
}

TEST(Hzc1Test, StreamLongerThanDeclaredSizeIsCut) {
  auto image = hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 2, 2, {rgba_ramp(2, 2, 1)});
  // The size matches the 2x1 image set below, 2 * 1 * 4 = 8, while the stream still yields 16
  // bytes. The surplus is dropped without an error, unlike a stream that is too short.
  image.decompressed_size = 8;  // only the first two pixels are wanted
  image.width = 2;
  image.height = 1;
  auto texture = decode(hzc1tool::write(image));
  ASSERT_TRUE(texture) << texture.error().message();
  EXPECT_EQ(texture->frames[0], std::vector<std::uint8_t>(image.payload.begin(), image.payload.begin() + 8));
}

TEST(Hzc1Test, StreamingAndWholeBufferInflateAgree) {
  auto rgba = rgba_ramp(300, 200, 3);
  auto file = hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 300, 200, {rgba}));
  // Skips both headers, 12 + 32 bytes, to hand the bare zlib stream to each inflate function. The
  // 240000-byte output makes them work over far more data than the other tests do, and the results
  // are compared with each other.
  auto payload = std::span<const std::uint8_t>(file).subspan(44);
  std::vector<std::uint8_t> a(300 * 200 * 4);
  std::vector<std::uint8_t> b(a.size());
  ASSERT_TRUE(inflate_zlib_exact(payload, a));
  ASSERT_TRUE(inflate_payload(payload, b));
  EXPECT_EQ(a, b);
}

// The arguments are channel, alpha and tone. Below 100 the channel is scaled by tone / 100,
// rounding down: 201 at 50 gives 100. Above 100 it gains (tone - 100) * alpha / 255. The tone is
// first held to 0..200, and the result never exceeds alpha, even at the neutral 100.
TEST(ToneTest, RuleMatchesWorkedExamples) {
  EXPECT_EQ(tone_channel(100, 128, 200), 128);  // min(100 + 100*128/255, 128)
  EXPECT_EQ(tone_channel(201, 255, 50), 100);
  EXPECT_EQ(tone_channel(200, 150, 100), 150);  // kept, but limited to alpha
  EXPECT_EQ(tone_channel(50, 255, 250), 150);   // 250 acts as 200
  EXPECT_EQ(tone_channel(50, 255, -5), 0);
  EXPECT_EQ(tone_channel(10, 255, 150), 10 + 50 * 255 / 255);
}

}  // namespace
}  // namespace velk
