// The 1440-picture WVC1 (Advanced profile, with B pictures) sample decodes
// bit-exactly, in display order, against the reference MD5s in data/.
#include <gtest/gtest.h>

#include "vc1/vc1_test_support.hpp"

namespace wmv::test {
namespace {

TEST(Vc1Slow, ElephantsDreamFirstMinuteIsBitExact) {
  const std::string name = "elephants-dream-320x180-first-minute";
  auto bytes = read_file(shared_media(name + ".wmv"));
  if (bytes.empty()) GTEST_SKIP() << "sample file not available: " << shared_media(name + ".wmv");
  auto track = read_video_track(bytes);
  ASSERT_TRUE(track);
  auto expected =
      read_lines(std::string(VELK_SOURCE_DIR) + "/qo_wmv_player/tests/vc1_slow/data/" + name + ".md5");
  ASSERT_EQ(expected.size(), 1440u);
  auto md5s = decode_md5s(*track);
  ASSERT_TRUE(md5s) << md5s.error().message();
  ASSERT_EQ(md5s->size(), expected.size());
  size_t mismatches = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if ((*md5s)[i] != expected[i] && ++mismatches <= 10) ADD_FAILURE() << "frame " << i;
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace wmv::test
