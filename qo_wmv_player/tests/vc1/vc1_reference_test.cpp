// Bit-exact decoding of the VC-1 sample files: every picture's MD5 and the
// picture count and order match the reference decode stored in data/:
//   ffmpeg -cpuflags 0 -i FILE -map 0:v -fps_mode passthrough -f framemd5 -pix_fmt yuv420p -
// The plain (-cpuflags 0) reference is the exact one: its SIMD build rounds
// the no-rounding half-sample average up when one sample is 0 (e.g. 0 and 15
// give 8, not 7), which changes a handful of samples of timecode-short-wmv9
// and timecode-short-vc1-adv.
#include <gtest/gtest.h>

#include "vc1_test_support.hpp"

namespace wmv::test {
namespace {

struct ReferenceCase {
  const char* file;
};

class Vc1Reference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(Vc1Reference, EveryFrameMatches) {
  const std::string name = GetParam().file;
  auto bytes = read_file(shared_media(name + ".wmv"));
  if (bytes.empty()) GTEST_SKIP() << "sample file not available: " << shared_media(name + ".wmv");
  auto track = read_video_track(bytes);
  ASSERT_TRUE(track);
  auto expected = read_lines(std::string(VELK_SOURCE_DIR) + "/qo_wmv_player/tests/vc1/data/" + name + ".md5");
  ASSERT_FALSE(expected.empty());
  auto md5s = decode_md5s(*track);
  ASSERT_TRUE(md5s) << md5s.error().message();
  ASSERT_EQ(md5s->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*md5s)[i], expected[i]) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Samples, Vc1Reference,
                         ::testing::Values(ReferenceCase{"timecode-short-vc1-simple"},
                                           ReferenceCase{"timecode-short-vc1-main"},
                                           ReferenceCase{"timecode-short-wmv9"},
                                           ReferenceCase{"timecode-short-vc1-adv"}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace wmv::test
