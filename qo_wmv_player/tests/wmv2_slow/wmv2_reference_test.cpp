// WMV2 decodes compared picture by picture with ffmpeg's bit-exact decode:
// two Microsoft-encoded files and streams made at test time by ffmpeg's WMV2
// encoder at several sizes and quantisers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "wmv2_movie.hpp"

namespace {

namespace fs = std::filesystem;

// Frames of `movie` against the reference; returns the indices that differ.
std::vector<size_t> differing_frames(const wmv2_test::DecodedMovie& movie,
                                     const std::vector<uint8_t>& reference) {
  std::vector<size_t> bad;
  const size_t frame_size = static_cast<size_t>(movie.width) * movie.height +
                            2 * static_cast<size_t>(movie.width / 2) * (movie.height / 2);
  EXPECT_EQ(reference.size(), frame_size * movie.frames.size());
  for (size_t i = 0; i < movie.frames.size(); ++i) {
    if ((i + 1) * frame_size > reference.size()) break;
    if (!std::equal(movie.frames[i].begin(), movie.frames[i].end(),
                    reference.begin() + static_cast<ptrdiff_t>(i * frame_size)))
      bad.push_back(i);
  }
  return bad;
}

std::string shared_media(const char* name) { return std::string(VELK_SHARED_DIR) + "/media/asf/" + name; }

TEST(Wmv2Reference, MicrosoftEncoder720x480) {
  const std::string path = shared_media("timecode-short-wmv8.wmv");
  if (!fs::exists(path)) GTEST_SKIP() << "shared media not found: " << path;
  if (!wmv2_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  auto movie = wmv2_test::decode_movie(wmv2_test::read_file(path));
  ASSERT_FALSE(movie.error) << movie.error->message();
  EXPECT_EQ(movie.frames.size(), 61u);
  EXPECT_TRUE(differing_frames(movie, wmv2_test::ffmpeg_yuv(path)).empty());
}

TEST(Wmv2Reference, MicrosoftEncoderWithLoopFilter) {
  const std::string path = shared_media("timecode-short.wmv");
  if (!fs::exists(path)) GTEST_SKIP() << "shared media not found: " << path;
  if (!wmv2_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  auto movie = wmv2_test::decode_movie(wmv2_test::read_file(path));
  ASSERT_FALSE(movie.error) << movie.error->message();
  ASSERT_EQ(movie.frames.size(), 41u);
  // The last picture is the stream's second I picture. ffmpeg deblocks it
  // with the skip flags left over from an earlier P picture and so leaves
  // most of its edges unfiltered; every block of an I picture is coded, so
  // velk filters them all (as ffmpeg does for the first I picture).
  auto bad = differing_frames(movie, wmv2_test::ffmpeg_yuv(path));
  EXPECT_EQ(bad, std::vector<size_t>{40});
}

struct Generated {
  int width, height, qscale;
};

class Wmv2Generated : public testing::TestWithParam<Generated> {};

TEST_P(Wmv2Generated, MatchesFfmpegEveryFrame) {
  if (!wmv2_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const Generated g = GetParam();
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "wmv2_media";
  fs::create_directories(dir);
  const std::string size = std::to_string(g.width) + "x" + std::to_string(g.height);
  const fs::path file = dir / ("testsrc2_" + size + "_q" + std::to_string(g.qscale) + ".wmv");
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                          ":rate=25 -t 2 -c:v wmv2 -g 12 -qscale:v " + std::to_string(g.qscale) +
                          " '" + file.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto movie = wmv2_test::decode_movie(wmv2_test::read_file(file.string()));
  ASSERT_FALSE(movie.error) << movie.error->message();
  EXPECT_EQ(movie.frames.size(), 50u);
  EXPECT_TRUE(differing_frames(movie, wmv2_test::ffmpeg_yuv(file.string())).empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, Wmv2Generated,
                         testing::Values(Generated{176, 144, 2}, Generated{208, 120, 5},
                                         Generated{100, 76, 10}, Generated{64, 48, 16},
                                         Generated{320, 240, 31}),
                         [](const testing::TestParamInfo<Generated>& i) {
                           return std::to_string(i.param.width) + "x" + std::to_string(i.param.height) +
                                  "_q" + std::to_string(i.param.qscale);
                         });

}  // namespace
