// The WMV2 decoder behind the video dispatch; WMV1 streams are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/decoder.hpp"
#include "asf/asf_demuxer.hpp"
#include "asf/byte_source.hpp"

namespace {

// Packs the first character into the lowest byte, so "WMV2" becomes 0x32564D57. The casts to
// uint8_t keep a negative char from spreading its sign into the higher bytes. The string needs at
// least four characters.
uint32_t fourcc(const char* s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

TEST(Wmv2Dispatch, Wmv2StreamsDecode) {
  // Both spellings of the tag have to reach the same decoder.
  for (const char* tag : {"WMV2", "wmv2"}) {
    wmv::AsfVideoStream s;
    s.fourcc = fourcc(tag);
    s.width = 32;
    s.height = 32;
    auto d = wmv::WmvVideoDecoder::open(s);
    ASSERT_TRUE(d.has_value()) << tag;
    EXPECT_EQ(d->kind(), wmv::VideoKind::Wmv2);
    // A P picture whose two row flags skip both macroblock rows. Two bytes are thus a complete
    // picture, and the test needs no coded macroblocks to show that data gets through the
    // dispatch.
    const uint8_t skipped[2] = {0x80 | (3 << 2) | 2, 0xC0};
    auto r = d->decode(skipped, false, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
  }
}

// The size is an ordinary one, so the refusal comes from the tag, and it has to come at open,
// before any picture data.
TEST(Wmv2Dispatch, Wmv1StreamsAreUnsupported) {
  wmv::AsfVideoStream s;
  s.fourcc = fourcc("WMV1");
  s.width = 64;
  s.height = 48;
  auto d = wmv::WmvVideoDecoder::open(s);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), wmv::WmvError::Kind::Unsupported);
}

TEST(Wmv2Dispatch, Wmv1SampleFileIsUnsupported) {
  // The WMV2 syntax does not decode this WMV1 stream: ffmpeg's WMV1 decode and
  // a WMV2 reading of it differ from the first picture on.
  const std::string path = std::string(VELK_SHARED_DIR) + "/media/asf/wine_wmv1_wmav1.wmv";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared media not found: " << path;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  wmv::MemoryByteSource src(bytes);
  auto demux = wmv::AsfDemuxer::open(src);
  ASSERT_TRUE(demux.has_value());
  // Stops the test before `front()`, which must not be called on an empty list.
  ASSERT_FALSE(demux->header().video_streams.empty());
  auto d = wmv::WmvVideoDecoder::open(demux->header().video_streams.front());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind(), wmv::WmvError::Kind::Unsupported);
}

// The tag is a supported one here, so the size alone causes the refusal. Only the failure is
// checked, not its kind.
TEST(Wmv2Dispatch, OversizedPicturesAreRefused) {
  wmv::AsfVideoStream s;
  s.fourcc = fourcc("WMV2");
  s.width = 100000;
  s.height = 100000;
  EXPECT_FALSE(wmv::WmvVideoDecoder::open(s).has_value());
}

}  // namespace
