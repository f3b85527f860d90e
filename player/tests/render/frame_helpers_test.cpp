// Frame-level helpers: the dump list, the target size and the letterbox.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rendering/frame_dump.hpp"
#include "rendering/frame_renderer.hpp"

namespace velk {
namespace {

TEST(FrameDump, ListParsing) {
  const char* list = " 3, +5,x,,-1,99999999999999999999999";
  for (std::uint64_t n = 0; n < 10; ++n) {
    EXPECT_EQ(rendering::dump_frames_list_contains(list, n), n == 3 || n == 5) << n;
  }
  EXPECT_FALSE(rendering::dump_frames_list_contains("", 0));
  EXPECT_TRUE(rendering::dump_frames_list_contains("18446744073709551615", 18446744073709551615ull));
}

TEST(FrameDump, FileNamesHaveAtLeastFiveDigits) {
  EXPECT_EQ(rendering::frame_dump_path("out", 42), "out/frame_00042.png");
  EXPECT_EQ(rendering::frame_dump_path(".", 123456), "./frame_123456.png");
}

// A dump is written aside and renamed: readers polling the folder never load
// half a picture, and nothing else is left behind.
TEST(FrameDump, WritesTheWholePictureUnderItsNameOnly) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("velk_frame_dump_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<std::uint8_t> rgba{10, 20, 30, 255, 40, 50, 60, 255};
  const std::string path = rendering::frame_dump_path(dir.string(), 7);
  ASSERT_TRUE(rendering::write_png_rgba(path, rgba, 2, 1));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"frame_00007.png"});
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + 8), rgba);
  stbi_image_free(data);
  // A folder that cannot be written leaves no file and says so.
  EXPECT_FALSE(rendering::write_png_rgba((dir / "missing" / "frame_00001.png").string(), rgba, 2, 1));
  fs::remove_all(dir);
}

TEST(VirtualTarget, SizeFollowsTheScale) {
  EXPECT_EQ(rendering::virtual_target_size(640, 480, 2.0),
            (std::pair<std::uint32_t, std::uint32_t>{1280, 960}));
  EXPECT_EQ(rendering::virtual_target_size(640, 480, 0.5),
            (std::pair<std::uint32_t, std::uint32_t>{640, 480}));
  EXPECT_EQ(rendering::virtual_target_size(0, 0, 1.0), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(rendering::virtual_target_size(800, 600, 1.25),
            (std::pair<std::uint32_t, std::uint32_t>{1000, 750}));
}

TEST(Letterbox, CentresThePicture) {
  // 1000 x 600 window, 800 x 600 picture: scale 1, 100-pixel bars left and right.
  auto m = rendering::letterbox_matrix(1000, 600, 800, 600);
  auto to_pixels = [&](float x, float y) {
    float cx = m[0] * x + m[4] * y + m[12];
    float cy = m[1] * x + m[5] * y + m[13];
    return std::pair<float, float>{(cx + 1) * 500, (1 - cy) * 300};
  };
  EXPECT_NEAR(to_pixels(0, 0).first, 100, 1e-3);
  EXPECT_NEAR(to_pixels(0, 0).second, 0, 1e-3);
  EXPECT_NEAR(to_pixels(800, 600).first, 900, 1e-3);
  EXPECT_NEAR(to_pixels(800, 600).second, 600, 1e-3);
}

TEST(Thumbnail, TriangleResizeAveragesAndKeepsFlatColour) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {10, 20, 30, 255});
  auto out = rendering::resize_rgba_triangle(rgba, 4, 4, 2, 2);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[15], 255);
}

// The resize without the whole-picture float copy gives the plain resize's
// bytes, down (the thumbnail sizes), up and one-to-one, on noise.
TEST(Thumbnail, TriangleResizeMatchesItsPlainForm) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  const Case cases[] = {{640, 480, 96, 72}, {1280, 720, 200, 150}, {640, 480, 20, 15},
                        {50, 40, 96, 72},   {96, 72, 96, 72},      {7, 300, 3, 11}};
  std::uint32_t seed = 12345;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rgba(std::size_t{c.w} * c.h * 4);
    for (std::uint8_t& b : rgba) {
      seed = seed * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(seed >> 24);
    }
    EXPECT_EQ(rendering::resize_rgba_triangle(rgba, c.w, c.h, c.out_w, c.out_h),
              rendering::resize_rgba_triangle_plain(rgba, c.w, c.h, c.out_w, c.out_h))
        << c.w << "x" << c.h << " -> " << c.out_w << "x" << c.out_h;
  }
}

}  // namespace
}  // namespace velk
