#include "api/yuv_frame.hpp"

#include <gtest/gtest.h>

#include "api/error.hpp"

namespace wmv {
namespace {

TEST(YuvFrame, OddSizeIsBlackWithShortChroma) {
  YuvFrame f = YuvFrame::make(5, 3);
  EXPECT_EQ(f.y, std::vector<uint8_t>(15, 16));
  EXPECT_EQ(f.u, std::vector<uint8_t>(3, 128));
  EXPECT_EQ(f.v, std::vector<uint8_t>(3, 128));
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
