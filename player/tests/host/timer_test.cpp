/*
 * Tests the script timers: timer_set, timer_get and timer_suspend check their arguments and act on
 * a TimerManager, whose tick moves running timers forward by a frame's milliseconds. A timer is
 * started with a limit, counts up, and stops once a tick takes it past that limit. Reads give
 * either the raw milliseconds or the progress on a scale chosen by the caller. The tests drive
 * tick by hand, so no real time passes.
 */
#include <gtest/gtest.h>

#include "subsystem/resources/timer_manager.hpp"

namespace velk {
namespace {

// The 2 is the argument count of a script call with an id and a scale. An error fails the test and
// then reads as nullopt.
std::optional<std::int32_t> get(const TimerManager& timers, std::int32_t id, IntArg scale = std::nullopt) {
  auto r = timer_get(timers, 2, id, scale);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}

TEST(Timers, StartState) {
  TimerManager timers;
  for (const Timer& t : timers.timers()) EXPECT_EQ(t, (Timer{0, 0, false}));
  EXPECT_FALSE(timers.suspended());
  // A never-set timer reads 0 unscaled and the full scale scaled.
  EXPECT_EQ(get(timers, 5), 0);
  EXPECT_EQ(get(timers, 5, 250), 250);
}

TEST(Timers, ClampAfterTheLimit) {
  TimerManager timers;
  ASSERT_TRUE(timer_set(timers, 2, 3, 100));
  struct Frame {
    std::uint64_t ms;
    std::int32_t raw, scaled;
    bool active;
  };
  // 40 ms frames against a 100 ms limit: the third frame passes the limit, clamps and stops.
  const Frame frames[] = {
      {40, 40, 400, true}, {40, 80, 800, true}, {40, 0, 1000, false}, {40, 0, 1000, false}};
  for (const Frame& f : frames) {
    timers.tick(f.ms);
    EXPECT_EQ(get(timers, 3), f.raw);
    EXPECT_EQ(get(timers, 3, 1000), f.scaled);
    EXPECT_EQ(timers.timer(3).active, f.active);
  }
  EXPECT_EQ(timers.timer(3).elapsed, 100u);  // a stopped timer keeps elapsed = limit
}

TEST(Timers, ReachingTheLimitExactlyStaysActiveOneMoreTick) {
  TimerManager timers;
  ASSERT_TRUE(timer_set(timers, 2, 0, 100));
  // Elapsed now equals the limit without passing it, so the timer still runs and reads 100 raw;
  // one more millisecond stops it.
  timers.tick(100);
  EXPECT_TRUE(timers.timer(0).active);
  EXPECT_EQ(get(timers, 0), 100);
  EXPECT_EQ(get(timers, 0, 100), 100);
  timers.tick(0);  // a frame without time changes nothing
  EXPECT_TRUE(timers.timer(0).active);
  timers.tick(1);
  EXPECT_FALSE(timers.timer(0).active);
  EXPECT_EQ(get(timers, 0), 0);
}

TEST(Timers, HugeFramesSaturate) {
  TimerManager timers;
  ASSERT_TRUE(timer_set(timers, 2, 1, 100000));
  // The low 32 bits of 2^40 are all zero, so a frame narrowed too early would count as no time at
  // all. The timer must end at its limit instead.
  timers.tick(std::uint64_t{1} << 40);
  EXPECT_EQ(timers.timer(1), (Timer{100000, 100000, false}));
}

TEST(Timers, SetRestartsARunningTimer) {
  TimerManager timers;
  ASSERT_TRUE(timer_set(timers, 2, 2, 100));
  timers.tick(60);
  ASSERT_TRUE(timer_set(timers, 2, 2, 500));
  // The 60 ms already counted are dropped, and the new limit replaces the old one.
  EXPECT_EQ(timers.timer(2), (Timer{0, 500, true}));
}

TEST(Timers, SuspendFreezesTicksOnly) {
  TimerManager timers;
  ASSERT_TRUE(timer_set(timers, 2, 0, 1000));
  timers.tick(10);
  ASSERT_TRUE(timer_suspend(timers, 1, /*flag_is_true=*/false));  // Int 1, Nil, ... all suspend
  EXPECT_TRUE(timers.suspended());
  // These 500 ms are lost for good, not made up on resuming: 10 ms before and 5 ms after give 15.
  timers.tick(500);
  EXPECT_EQ(get(timers, 0), 10);
  ASSERT_TRUE(timer_set(timers, 2, 1, 50));  // TimerSet still works while suspended
  EXPECT_EQ(get(timers, 1), 0);
  ASSERT_TRUE(timer_suspend(timers, 1, /*flag_is_true=*/true));
  timers.tick(5);
  EXPECT_EQ(get(timers, 0), 15);
}

TEST(Timers, ScaleOutsideItsRangeIsNilWithoutMessage) {
  TimerManager timers;
  // A bad scale is a successful call with an empty value, unlike a bad id or argument count, which
  // is an error.
  for (std::int32_t scale : {0, -1, 10001}) {
    auto r = timer_get(timers, 2, 0, scale);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt) << scale;
  }
  // A timer that was never set reads as the full scale, so the two ends of the allowed range come
  // back unchanged.
  EXPECT_EQ(*timer_get(timers, 2, 0, 10000), 10000);
  EXPECT_EQ(*timer_get(timers, 2, 0, 1), 1);
}

TEST(Timers, ArgumentErrors) {
  TimerManager timers;
  struct Case {
    const char* what;
    Result<void> result;
    const char* message;
  };
  // The calls run while this table is built, all on the same timers, so the check after the loop
  // covers them together. In the messages the id range leaves out its upper end, as 16 is refused,
  // while a resolution of 100000 is accepted.
  const Case cases[] = {
      {"set, one argument", timer_set(timers, 1, 0, std::nullopt), "timer_set: invalid number of arguments"},
      {"set, id not Int", timer_set(timers, 2, std::nullopt, 10), "timer_set: invalid id type"},
      {"set, id 16", timer_set(timers, 2, 16, 10), "timer_set: id should be in range 0..16"},
      {"set, id -1", timer_set(timers, 2, -1, 10), "timer_set: id should be in range 0..16"},
      {"set, id range before resolution type", timer_set(timers, 2, 16, std::nullopt),
       "timer_set: id should be in range 0..16"},
      {"set, resolution not Int", timer_set(timers, 2, 0, std::nullopt),
       "timer_set: invalid resolution type"},
      {"set, resolution 0", timer_set(timers, 2, 0, 0), "timer_set: resolution should be in range 1..100000"},
      {"set, resolution 100001", timer_set(timers, 2, 0, 100001),
       "timer_set: resolution should be in range 1..100000"},
      {"suspend, no argument", timer_suspend(timers, 0, true), "timer_suspend: invalid number of arguments"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  for (const Timer& t : timers.timers()) EXPECT_EQ(t, (Timer{0, 0, false}));  // nothing changed
  EXPECT_FALSE(timers.suspended());

  struct GetCase {
    std::size_t argc;
    IntArg id;
    const char* message;
  };
  // The scale passed below is valid, so the error can only come from the argument count or the id.
  // Exactly two arguments are accepted: one and three both fail.
  for (GetCase c : {GetCase{1, 0, "timer_get: invalid number of arguments"},
                    GetCase{3, 0, "timer_get: invalid number of arguments"},
                    GetCase{2, std::nullopt, "timer_get: invalid id type"},
                    GetCase{2, 16, "timer_get: id should be in range 0..16"},
                    GetCase{2, -5, "timer_get: id should be in range 0..16"}}) {
    auto r = timer_get(timers, c.argc, c.id, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace velk
