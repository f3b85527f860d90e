// The easing curves at chosen (duration, elapsed) pairs, and their guards.
#include "subsystem/resources/motion_manager/easing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velk {
namespace {

// Feeds ease() and alpha_ease() fixed inputs and compares exact integers, so a change in rounding
// fails just as a wrong curve does. Each Case row holds one call and its result; the loop after
// the table runs the rows and prints the curve, both ends, the duration and the elapsed time of a
// failing one. Further tests take the full 32-bit span, the alpha curves and the type names. They
// share no state and need no scene.
struct Case {
  MotionType type;
  std::int64_t src, dst;
  std::int32_t duration, elapsed;
  std::int64_t want;
};

TEST(Easing, CurvesAtChosenPoints) {
  const Case cases[] = {
      // The worked Rebound example.
      {MotionType::Rebound, 0, 100, 1000, 250, 12},
      {MotionType::Rebound, 0, 100, 1000, 500, 50},
      {MotionType::Rebound, 0, 100, 1000, 750, 88},
      {MotionType::Linear, 0, 100, 1000, 333, 33},
      {MotionType::Linear, 100, 0, 3, 1, 67},  // truncation toward zero on a falling curve
      {MotionType::Linear, 0, 100, 1000, 0, 0},
      {MotionType::Decelerate, 0, 100, 1000, 500, 75},
      {MotionType::Accelerate, 0, 100, 1000, 500, 25},
      {MotionType::Accelerate, 0, 100, 1000, 999, 99},
      {MotionType::Bounce, 0, 100, 1000, 250, 38},
      {MotionType::Bounce, 0, 100, 1000, 500, 50},
      {MotionType::Bounce, 0, 100, 1000, 750, 62},
      // D = 5, h = 2: the first half covers e = 0..2.
      {MotionType::Rebound, 0, 100, 5, 2, 50},
      {MotionType::Rebound, 0, 100, 5, 3, 100 - (50 * 4) / 9},
      {MotionType::Bounce, 0, 100, 5, 1, 50 - (50 * 1) / 4},
      // Falling and negative values.
      {MotionType::Decelerate, 50, -50, 100, 10, -50 - (-100 * 90 * 90) / 10000},
      {MotionType::Rebound, 10, -90, 1000, 250, 10 + (-50 * 62500) / 250000},
      // Rebound and Bounce of 1 ms at elapsed 0 show the source.
      {MotionType::Rebound, 7, 100, 1, 0, 7},
      {MotionType::Bounce, 7, 100, 1, 0, 7},
      // Duration 0 or elapsed past the end: the destination.
      {MotionType::Linear, 0, 100, 0, 0, 100},
      {MotionType::Bounce, 0, 100, 10, 11, 100},
      {MotionType::None, 5, 100, 10, 3, 5},
  };
  for (const Case& c : cases) {
    // ease() takes elapsed before duration, the reverse of the Case fields.
    EXPECT_EQ(ease(static_cast<std::uint8_t>(c.type), c.src, c.dst, c.elapsed, c.duration), c.want)
        << motion_type_name(static_cast<std::uint8_t>(c.type)) << " " << c.src << "->" << c.dst
        << " D=" << c.duration << " e=" << c.elapsed;
  }
}

TEST(Easing, FarApartCoordinatesDoNotOverflow) {
  // The span is 4294967295; times 300000 squared it comes to about 3.9e20, beyond the 9.2e18 an
  // int64 holds. A curve that squares the time cannot form that product in 64 bits, and the bounds
  // catch a wrapped result.
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  for (std::uint8_t type = 1; type <= 5; ++type) {
    for (std::int32_t e : {1, 150000, 299999}) {
      const std::int64_t v = ease(type, lo, hi, e, 300000);
      EXPECT_GE(v, lo) << int(type) << " " << e;
      EXPECT_LE(v, hi) << int(type) << " " << e;
    }
  }
  // Half-way on the linear curve: -2147483648 + 2147483647 = -1.
  EXPECT_EQ(ease(1, lo, hi, 150000, 300000), lo + (hi - lo) / 2);
}

TEST(Easing, AlphaCurves) {
  // 255 * 500 / 1000 is 127.5, cut to 127.
  EXPECT_EQ(alpha_ease(0, 0, 255, 500, 1000), 127);
  EXPECT_EQ(alpha_ease(0, 255, 0, 1, 3), 170);
  // Type 1 holds the source through 999 ms and jumps at 1000.
  EXPECT_EQ(alpha_ease(1, 0, 255, 999, 1000), 0);
  EXPECT_EQ(alpha_ease(1, 0, 255, 1000, 1000), 255);
  EXPECT_EQ(alpha_ease(0, 0, 255, 0, 0), 255);
}

TEST(Easing, Names) {
  const char* names[] = {"None", "Linear", "Accelerate", "Decelerate", "Rebound", "Bounce"};
  // The index is the stored type value, so this order pins the numbering.
  for (std::uint8_t t = 0; t < 6; ++t) EXPECT_EQ(motion_type_name(t), names[t]);
  EXPECT_EQ(alpha_motion_type_name(0), "Linear");
  EXPECT_EQ(alpha_motion_type_name(1), "Immediate");
}

}  // namespace
}  // namespace velk
