// WMV2 decodes compared picture by picture with ffmpeg's bit-exact decode:
// two Microsoft-encoded files and streams made at test time by ffmpeg's WMV2
// encoder at several sizes and quantisers.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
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

// Samples of two yuv420p pictures that differ away from the two rows and
// columns on each side of the 8x8 block edges (the deblocking footprint).
size_t differences_off_block_edges(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width,
                                   int height) {
  auto near_edge = [](int i) { return i % 8 <= 1 || i % 8 >= 6; };
  size_t count = 0, offset = 0;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 ? width : width / 2, h = plane == 0 ? height : height / 2;
    for (int yy = 0; yy < h; ++yy)
      for (int xx = 0; xx < w; ++xx, ++offset)
        if (a[offset] != b[offset] && !near_edge(xx) && !near_edge(yy)) ++count;
  }
  return count;
}

// 208x160, loop filter on, 39 P pictures with row and column skip maps, and
// a second I picture as the last picture (40). ffmpeg deblocks an I picture
// that follows P pictures with the skip flags of the P picture decoded three
// pictures before it (picture 37 here; Wmv2Crafted.LoopFilteredIPicturesAfterSkipMaps
// shows the same on random skip maps), so it filters only the edges touching
// the five macroblocks that picture 37 coded. Nothing in the stream ties an I
// picture to an earlier picture's skip map, and every macroblock of an I
// picture is coded, so velk filters all its edges, as ffmpeg does for the
// first I picture.
TEST(Wmv2Reference, MicrosoftEncoderWithLoopFilter) {
  const std::string path = shared_media("timecode-short.wmv");
  if (!fs::exists(path)) GTEST_SKIP() << "shared media not found: " << path;
  if (!wmv2_test::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::vector<uint8_t> bytes = wmv2_test::read_file(path);
  auto movie = wmv2_test::decode_movie(bytes);
  ASSERT_FALSE(movie.error) << movie.error->message();
  ASSERT_EQ(movie.frames.size(), 41u);
  const std::vector<uint8_t> reference = wmv2_test::ffmpeg_yuv(path);
  EXPECT_EQ(differing_frames(movie, reference), std::vector<size_t>{40});

  // An I picture depends on no earlier picture: decoding the stream with the
  // loop-filter bit (bit 17 of the settings) cleared gives picture 40 before
  // deblocking.
  auto unfiltered = wmv2_test::decode_movie(bytes, [](std::vector<uint8_t>& settings) {
    ASSERT_GE(settings.size(), 4u);
    settings[2] &= 0xBF;
  });
  ASSERT_FALSE(unfiltered.error) << unfiltered.error->message();
  ASSERT_EQ(unfiltered.frames.size(), 41u);
  const int w = 208, h = 160, qscale = 2;  // picture 40's quantiser
  const std::vector<uint8_t>& ours = movie.frames[40];
  const std::vector<uint8_t>& before = unfiltered.frames[40];
  const size_t frame_size = ours.size();
  ASSERT_EQ(reference.size(), 41 * frame_size);
  const std::vector<uint8_t> ffmpeg(reference.end() - static_cast<ptrdiff_t>(frame_size), reference.end());

  EXPECT_NE(before, ffmpeg);
  EXPECT_EQ(differences_off_block_edges(ours, ffmpeg, w, h), 0u);
  EXPECT_EQ(ours, wmv2_test::deblock(before, w, h, qscale, [](int, int) { return true; }));
  const std::set<std::pair<int, int>> coded_in_picture_37 = {{11, 3}, {10, 4}, {11, 4}, {10, 5}, {11, 5}};
  EXPECT_EQ(ffmpeg, wmv2_test::deblock(before, w, h, qscale, [&](int x, int y) {
              return coded_in_picture_37.contains({x, y});
            }));
  // Not the skip map of the last P picture (39), which also codes (10, 3).
  const std::set<std::pair<int, int>> coded_in_picture_39 = {{10, 3}, {11, 3}, {10, 4},
                                                             {11, 4}, {10, 5}, {11, 5}};
  EXPECT_NE(ffmpeg, wmv2_test::deblock(before, w, h, qscale, [&](int x, int y) {
              return coded_in_picture_39.contains({x, y});
            }));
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
                          ":rate=25 -t 2 -c:v wmv2 -g 12 -qscale:v " + std::to_string(g.qscale) + " '" +
                          file.string() + "'";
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
