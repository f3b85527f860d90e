// The process-wide plane store: buffers come back by size, the newest first,
// and the store never holds more than its bound.
#include "decoder/plane_pool.hpp"

#include <gtest/gtest.h>

namespace wmv {
namespace {

TEST(PlanePool, GivenBuffersComeBackBySize) {
  std::vector<uint8_t> a(1000, 1), b(1000, 2), c(24, 3);
  const uint8_t* b_data = b.data();
  const size_t before = plane_pool_bytes();
  give_plane(a);
  give_plane(b);
  give_plane(c);
  EXPECT_TRUE(a.empty() && b.empty() && c.empty());
  EXPECT_EQ(plane_pool_bytes(), before + 2024);
  std::vector<uint8_t> got = take_plane(1000);
  EXPECT_EQ(got.data(), b_data);  // the newest of the size
  EXPECT_EQ(got, std::vector<uint8_t>(1000, 2));
  EXPECT_EQ(take_plane(1000), std::vector<uint8_t>(1000, 1));
  EXPECT_EQ(take_plane(24), std::vector<uint8_t>(24, 3));
  EXPECT_EQ(plane_pool_bytes(), before);
  // Nothing of the size kept: a new zeroed buffer.
  EXPECT_EQ(take_plane(1000), std::vector<uint8_t>(1000, 0));
  EXPECT_TRUE(take_plane(0).empty());
}

TEST(PlanePool, StaysWithinItsBound) {
  const size_t piece = kPlanePoolMaxBytes / 3 + 1;  // three do not fit
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> p(piece, static_cast<uint8_t>(i));
    give_plane(p);
    EXPECT_LE(plane_pool_bytes(), kPlanePoolMaxBytes);
  }
  // The oldest went first: the two newest are kept.
  EXPECT_EQ(take_plane(piece)[0], 3);
  EXPECT_EQ(take_plane(piece)[0], 2);
  EXPECT_EQ(take_plane(piece)[0], 0);  // new
  std::vector<uint8_t> huge(kPlanePoolMaxBytes + 1);
  give_plane(huge);
  EXPECT_LE(plane_pool_bytes(), kPlanePoolMaxBytes);
}

}  // namespace
}  // namespace wmv
