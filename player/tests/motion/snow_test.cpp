// The snow effect: set-up, the per-frame step with a fixed seed, the area
// bounds, the Snow syscalls' refusals and the trace lines.
#include <gtest/gtest.h>

#include <memory>

#include "motion_fixtures.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/motion_manager/motion_steps.hpp"
#include "subsystem/resources/motion_manager/trace_dump.hpp"
#include "subsystem/world.hpp"

namespace velk::motion_test {
namespace {

// Runs the snow effect through a World the way a script does: Snow sets an instance up, SnowStart
// lets it run, and update_motions() moves its flakes frame by frame. The random numbers come from
// the World's generator, so a test that needs repeatable flakes seeds it first. Others pin single
// arguments or place a flake by hand to make the movement predictable. Refused calls also return
// Nil, so those tests read the log and the instance's parameters instead.
constexpr const char* kTarget = "velk::subsystem::components::syscalls::other_anm";

Variant I(std::int32_t v) { return Variant::from_int(v); }

// Instance 0 over a 320 x 240 area: 200 flakes, periods 500..2000, falling 100
// px/s with wind 20 and jitter 5.
std::vector<Variant> snow_args(std::int32_t id = 0) {
  // Tests override entries by index: 6 is the number of variants, 7 and 8 the period bounds, 9 the
  // flake count, 11 the wind and 13 the jitter.
  return {I(id),  I(320), I(240), I(20), I(8), I(8),   I(3),   I(500),  I(2000),
          I(200), I(100), I(20),  I(0),  I(5), I(255), I(100), I(1000), I(200)};
}

class Snow : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<World>();
    world_->window_size = {640, 480};
    world_->scale_factor = 1.0;
  }
  // "<error>" means the dispatch itself failed. A syscall that refuses its arguments still gives
  // "Nil".
  std::string call(std::string_view name, std::vector<Variant> args) {
    auto r = dispatch_syscall(*world_, name, std::move(args));
    return r ? r->debug() : "<error>";
  }
  const SnowInstance& snow(std::size_t id = 0) const { return world_->motion_manager.snow[id]; }
  std::unique_ptr<World> world_;
};

// The flakes after set-up and 300 frames of 16 ms with the given seed.
std::vector<SnowFlake> run_seeded(World& world, std::uint32_t seed) {
  // Seeding precedes Snow, so set-up and all 300 frames draw from the same sequence.
  world.snow_rng.seed(seed);
  EXPECT_EQ(dispatch_syscall(world, "Snow", snow_args())->debug(), "Nil");
  EXPECT_EQ(dispatch_syscall(world, "SnowStart", {I(0)})->debug(), "Nil");
  for (int frame = 0; frame < 300; ++frame) update_motions(world, SceneTime{16, false});
  const SnowInstance& s = world.motion_manager.snow[0];
  // Returns a copy, since the next run sets up the same instance again. 200 is the flake count in
  // snow_args().
  return {s.flakes.begin(), s.flakes.begin() + 200};
}

TEST_F(Snow, AFixedSeedGivesTheSameFlakesTwiceAndTheyStayInTheArea) {
  const auto first = run_seeded(*world_, 7);
  // The same World is used again, so equal flakes also show that Snow leaves nothing of the first
  // run behind.
  const auto second = run_seeded(*world_, 7);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].x, second[i].x) << i;
    EXPECT_EQ(first[i].y, second[i].y) << i;
    EXPECT_EQ(first[i].period, second[i].period) << i;
    EXPECT_EQ(first[i].var, second[i].var) << i;
  }
  const auto other = run_seeded(*world_, 8);
  EXPECT_NE(first[0].x, other[0].x);
  // Inside the area widened by the largest margin (scale 2 at period 500, plus
  // the 13 ms step back and the jitter).
  for (const SnowFlake& f : first) {
    // The bounds come to -21 and 341 across, and -21 and 261 down.
    EXPECT_GE(f.x, -8.0f * 2 - 5) << f.x;
    EXPECT_LE(f.x, 320.0f + 8.0f * 2 + 5) << f.x;
    EXPECT_GE(f.y, -8.0f * 2 - 5) << f.y;
    EXPECT_LE(f.y, 240.0f + 8.0f * 2 + 5) << f.y;
    EXPECT_GE(f.period, 500.0f);
    // The upper period bound is exclusive, as is the variant count: 3 variants give 0, 1 and 2.
    EXPECT_LT(f.period, 2000.0f);
    EXPECT_GE(f.var, 0);
    EXPECT_LT(f.var, 3);
  }
  // Drawn nearest first: the order is sorted by period.
  const SnowInstance& s = snow();
  // order holds indices into flakes; the flakes themselves stay unsorted. A shorter period means a
  // nearer flake.
  for (std::size_t k = 1; k < 200; ++k)
    EXPECT_LE(s.flakes[s.order[k - 1]].period, s.flakes[s.order[k]].period);
}

TEST_F(Snow, PeriodsAndVariantsOfNewFlakes) {
  auto args = snow_args();
  // With the bounds crossed, the minimum wins and the periods fall in [500, 501).
  args[7] = I(500);  // period_min above period_max
  args[8] = I(400);
  args[6] = I(1);
  ASSERT_EQ(call("Snow", args), "Nil");
  for (std::size_t i = 0; i < 200; ++i) {
    EXPECT_GE(snow().flakes[i].period, 500.0f);
    EXPECT_LT(snow().flakes[i].period, 501.0f);
    EXPECT_EQ(snow().flakes[i].var, 0);
  }
  // Snow alone sets up the flakes; they wait for SnowStart.
  EXPECT_EQ(snow().running, 0);
}

TEST_F(Snow, AFallingFlakeLeavesOnlyAtTheBottom) {
  auto args = snow_args();
  args[11] = I(0);  // no wind
  args[13] = I(0);  // no jitter
  // Equal bounds fix the period, so the distance per frame can be worked out.
  args[7] = I(1000);
  args[8] = I(1000);
  args[9] = I(1);
  ASSERT_EQ(call("Snow", args), "Nil");
  ASSERT_EQ(call("SnowStart", {I(0)}), "Nil");
  // A reference into the live instance: writing to it places the flake, and each update shows
  // through it.
  SnowFlake& f = world_->motion_manager.snow[0].flakes[0];
  f.x = -100.0f;  // far left: not tested against the side edges
  f.y = 100.0f;
  update_motions(*world_, SceneTime{100, false});
  EXPECT_FLOAT_EQ(f.x, -100.0f);
  // 100 px/s over 100 ms is 10 px, from 100 to 110.
  EXPECT_FLOAT_EQ(f.y, 110.0f);
  // Another 10 px leads to 253, past the bottom edge. If skip mode moved the flake backwards it
  // would stop at 233 and keep x at -100, which fails the check on x.
  f.y = 243.0f;
  update_motions(*world_, SceneTime{100, true});  // skip mode moves by |dt|
  EXPECT_GE(f.x, -4.0f);                          // left at the bottom: a new flake
  EXPECT_LE(f.y, 244.0f);
}

TEST_F(Snow, RefusalsAreWarningsAndChangeNothing) {
  struct Case {
    std::size_t index;
    Variant value;
    const char* message;
  };
  const Case cases[] = {
      {0, I(2), "snow: id should be in range 0..1"},
      {0, Variant(), "snow: invalid id type"},
      {1, I(4097), "snow: width should be in range 0..4096"},
      {5, Variant::from_float(2), "snow: invalid speed type"},
      {5, I(1), "snow: arg5 should be in range 2..64"},
      {11, I(-4097), "snow: arg11 should be in range -4096..4096"},
      {9, I(0), "snow: arg9 should be in range 1..1024"},
      {16, I(9), "snow: arg16 should be in range 10..10000"},
  };
  // Each round spoils a single argument of a valid call, so exactly one warning is expected.
  for (const Case& c : cases) {
    auto args = snow_args();
    args[c.index] = c.value;
    std::vector<std::pair<LogLevel, std::string>> lines;
    {
      // TargetLog keeps only the text; this capture also records the level, to check that a
      // refusal is a warning.
      ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
        if (target == kTarget) lines.emplace_back(level, std::string(message));
      });
      EXPECT_EQ(call("Snow", args), "Nil");
    }
    EXPECT_EQ(lines, (std::vector<std::pair<LogLevel, std::string>>{{LogLevel::Warn, c.message}}));
    // No valid call has been made on this World yet, so a count of 0 shows that the refused one
    // stored nothing.
    EXPECT_EQ(snow().params.flake_count, 0) << c.message;
  }
  {
    auto args = snow_args();
    // A missing argument is refused with the same message as one of the wrong type.
    args.pop_back();  // 17 arguments
    TargetLog log(kTarget);
    call("Snow", args);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"snow: invalid arg17 type"});
  }
  auto wind = snow_args();
  // Wind may be negative, down to -4096.
  wind[11] = I(-100);
  EXPECT_EQ(call("Snow", wind), "Nil");
  EXPECT_EQ(snow().params.wind, -100);
  TargetLog log(kTarget);
  // Two instances exist, 0 and 1, so 2 is the first id out of range.
  call("SnowStart", {I(2)});
  call("SnowStop", {Variant()});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"snow_start: id should be in range 0..1",
                                                   "snow_stop: invalid id type"}));
}

TEST_F(Snow, SnowStopsARunningInstanceAndALoadResetsIt) {
  ASSERT_EQ(call("Snow", snow_args(1)), "Nil");
  ASSERT_EQ(call("SnowStart", {I(1)}), "Nil");
  const std::string dump = dump_motions(world_->motion_manager, 16);
  EXPECT_NE(dump.find("snow=1\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("  [snow:1] flake_count=200 color=(255, 100, 200) period=(500, 2000)\n    flake["),
            std::string::npos)
      << dump;
  const SnowFlake placed = snow(1).flakes[0];
  ASSERT_EQ(call("Snow", snow_args(1)), "Nil");  // stops it
  // Setting up a running instance again clears its running flag, so it needs another SnowStart.
  EXPECT_EQ(snow(1).running, 0);
  world_->motion_manager.reset_motions();
  // With no flakes set up, SnowStart still returns Nil and the update has nothing to move, so x
  // stays at the 0 the reset left.
  EXPECT_EQ(snow(1).params.flake_count, 0);
  ASSERT_EQ(call("SnowStart", {I(1)}), "Nil");
  update_motions(*world_, SceneTime{16, false});  // moves and draws nothing
  EXPECT_EQ(snow(1).flakes[0].x, 0.0f);
  (void)placed;
}

}  // namespace
}  // namespace velk::motion_test
