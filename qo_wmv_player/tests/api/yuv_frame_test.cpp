#include "api/yuv_frame.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "api/error.hpp"

namespace wmv {
namespace {

TEST(YuvFrame, OddSizeIsBlackWithShortChroma) {
  YuvFrame f = YuvFrame::make(5, 3);
  EXPECT_EQ(f.y, std::vector<uint8_t>(15, 16));
  EXPECT_EQ(f.u, std::vector<uint8_t>(3, 128));
  EXPECT_EQ(f.v, std::vector<uint8_t>(3, 128));
}

// A view into a working picture (rows wider than the visible size) packs into
// the decoder-output layout: visible rows only, chroma width/2 x height/2,
// chroma planes a quarter of the luma area with a 128 tail for odd sizes.
TEST(YuvView, PacksVisibleRowsIntoOutputLayout) {
  for (auto [w, h] : {std::pair{4u, 2u}, std::pair{5u, 3u}, std::pair{7u, 6u}, std::pair{16u, 16u}}) {
    YuvFrame work = YuvFrame::make(16, 16);
    for (size_t i = 0; i < work.y.size(); ++i) work.y[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < work.u.size(); ++i) {
      work.u[i] = static_cast<uint8_t>(200 + i % 50);
      work.v[i] = static_cast<uint8_t>(i % 50);
    }
    const YuvView view{work.y.data(), work.u.data(), work.v.data(), 16, 8, w, h};
    const YuvFrame f = view.to_frame();
    ASSERT_EQ(f.width, w);
    ASSERT_EQ(f.height, h);
    ASSERT_EQ(f.y.size(), size_t{w} * h);
    ASSERT_EQ(f.u.size(), size_t{w} * h / 4);
    ASSERT_EQ(f.v.size(), f.u.size());
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) EXPECT_EQ(f.y[r * w + c], work.y[r * 16 + c]) << w << "x" << h;
    const size_t cw = w / 2, packed = cw * (h / 2);
    for (size_t i = 0; i < f.u.size(); ++i) {
      const bool inside = i < packed;
      EXPECT_EQ(f.u[i], inside ? work.u[(i / cw) * 8 + i % cw] : 128) << w << "x" << h << " " << i;
      EXPECT_EQ(f.v[i], inside ? work.v[(i / cw) * 8 + i % cw] : 128) << w << "x" << h << " " << i;
    }
    // A packed picture seen through its view packs to itself.
    const YuvFrame again = f.view().to_frame();
    EXPECT_EQ(again.y, f.y);
    EXPECT_EQ(again.u, f.u);
    EXPECT_EQ(again.v, f.v);
  }
}

TEST(WmvError, MessagesAndNames) {
  struct Case {
    WmvError error;
    const char* message;
    const char* name;
  } cases[] = {
      {WmvError::io("disk"), "I/O error: disk", "Io"},
      {WmvError::invalid_data("bad"), "Invalid data: bad", "InvalidData"},
      {WmvError::unsupported("x"), "Unsupported feature: x", "Unsupported"},
      {WmvError::end_of_stream(), "End of stream", "EndOfStream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_STREQ(c.error.diagnostic_name(), c.name);
  }
}

}  // namespace
}  // namespace wmv
