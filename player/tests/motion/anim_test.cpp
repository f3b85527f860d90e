// Animation motions: frame stepping (loop, one-shot, skip mode, pausing), the
// MotionAnim syscalls, and the parts switches' per-frame step.
#include <gtest/gtest.h>

#include <memory>

#include "hzc1_writer.hpp"
#include "motion_fixtures.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/motion_manager/motion_steps.hpp"
#include "subsystem/resources/motion_manager/parts_step.hpp"
#include "subsystem/resources/motion_manager/trace_dump.hpp"
#include "subsystem/world.hpp"

namespace velk::motion_test {
namespace {

Variant I(std::int32_t v) { return Variant::from_int(v); }
Variant Nil() { return Variant(); }

// An animation of prim 1 built from (sprt, time) frames.
AnimList animation(AnimMode mode, std::initializer_list<std::pair<int, int>> frames) {
  AnimList list;
  bool first = true;
  for (auto [sprt, time] : frames) {
    // Only the first frame may go through anim_start: a second call for the same prim replaces the
    // animation, which would leave just the last frame.
    if (first) {
      EXPECT_TRUE(anim_start(list, 1, sprt, time, mode));
    } else {
      EXPECT_TRUE(anim_add_frame(list, 1, sprt, time));
    }
    first = false;
  }
  return list;
}

TEST(Anim, FrameStepping) {
  struct Case {
    const char* name;
    AnimMode mode;
    std::vector<std::int32_t> frames;  // dt of each frame
    // -1 is the sprite of a prim that no step has written to yet.
    std::int16_t want_sprt;
    std::uint64_t want_current;
    std::int32_t want_left;
    bool want_running;
  };
  // The two frames last 100 and 50 ms, so a loop is 150 ms. For 275 ms, one loop leaves 125, which
  // is 25 ms into the second frame with 25 left. Reaching a frame's end exactly already moves on
  // to the next one. A negative dt marks skip mode: a loop advances by its magnitude, so -60
  // leaves 40 of the first 100 ms, while a one-shot ends at once and keeps its last sprite.
  const Case cases[] = {
      {"within the first step", AnimMode::Loop, {60}, 10, 0, 40, true},
      {"one 275 ms frame over 100 + 50", AnimMode::Loop, {275}, 11, 1, 25, true},
      {"exactly at a step's end", AnimMode::Loop, {100}, 11, 1, 50, true},
      {"wraps around", AnimMode::Loop, {150, 30}, 10, 0, 70, true},
      {"many loops at once", AnimMode::Loop, {150 * 1000 + 120}, 11, 1, 30, true},
      {"skip mode advances, not ends", AnimMode::Loop, {-60}, 10, 0, 40, true},
      {"0 ms does nothing", AnimMode::Loop, {0}, -1, 0, 100, true},
      {"once within", AnimMode::Once, {120}, 11, 1, 30, true},
      {"once past the end", AnimMode::Once, {151}, 11, 0, 0, false},
      {"once far past the end", AnimMode::Once, {-100000}, 11, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scene = std::make_unique<MotionManager>();
    hang(*scene, 1);
    AnimList list = animation(c.mode, {{10, 100}, {11, 50}});
    // Several values of dt are separate frames, which checks that time_left carries over: 150
    // wraps to the start, then 30 leaves 70.
    for (std::int32_t dt : c.frames) update_anim_motions(list, scene->prims, dt);
    EXPECT_EQ(prim(*scene, 1).sprt, c.want_sprt);
    EXPECT_EQ(anim_test(list, 1), c.want_running);
    if (c.want_running) {
      // Guards the list[0] accesses below.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].current, c.want_current);
      EXPECT_EQ(list[0].time_left, c.want_left);
    } else {
      EXPECT_TRUE(list.empty());  // gone in the frame it ended
    }
  }
}

TEST(Anim, PausedAncestorHoldsTheAnimation) {
  auto scene = std::make_unique<MotionManager>();
  hang(*scene, 5);
  hang(*scene, 1, 5);
  AnimList list = animation(AnimMode::Loop, {{10, 100}, {11, 50}});
  // The pause is set on the parent, prim 5, and not on the animated prim 1.
  scene->prims.get_mut(5)->paused = 1;
  update_anim_motions(list, scene->prims, 120);
  EXPECT_EQ(list[0].time_left, 100);
  EXPECT_EQ(prim(*scene, 1).sprt, -1);
  scene->prims.get_mut(5)->paused = 0;
  update_anim_motions(list, scene->prims, 120);
  // 120 ms lands in the second frame, sprite 11. Had the paused 120 ms been counted as well, 240
  // ms would have wrapped to 90 ms and shown sprite 10.
  EXPECT_EQ(prim(*scene, 1).sprt, 11);
  EXPECT_TRUE(changed(*scene, 1));
}

// A refused call leaves the list as it was, so the checks can share one list. The prims -1 and
// 4096, sprite 0 and the times 0 and 300001 lie just outside the accepted ranges.
TEST(Anim, RangeChecksAndOperations) {
  AnimList list;
  EXPECT_FALSE(anim_start(list, -1, 2, 10, AnimMode::Loop));
  EXPECT_FALSE(anim_start(list, 4096, 2, 10, AnimMode::Loop));
  EXPECT_FALSE(anim_start(list, 1, 0, 10, AnimMode::Loop));
  EXPECT_FALSE(anim_start(list, 1, 2, 0, AnimMode::Loop));
  EXPECT_FALSE(anim_start(list, 1, 2, 300001, AnimMode::Loop));
  EXPECT_FALSE(anim_add_frame(list, 1, 2, 10));  // no animation to add to
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(anim_start(list, 1, 2, 10, AnimMode::Loop));
  ASSERT_TRUE(anim_start(list, 1, 3, 10, AnimMode::Once));  // replaces it
  // A prim has at most one animation, even when the new one has another mode.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].steps[0].sprt, 3);
  anim_stop(list, 1);
  EXPECT_FALSE(anim_test(list, 1));
}

TEST(Anim, SyscallsAndTraceLines) {
  auto world = std::make_unique<World>();
  hang(world->motion_manager, 7);
  // Results are compared as text; a failed dispatch becomes "<error>", which keeps it apart from a
  // call that succeeds and returns Nil.
  auto call = [&](std::string_view name, std::vector<Variant> args) {
    auto r = dispatch_syscall(*world, name, std::move(args));
    return r ? r->debug() : std::string("<error>");
  };
  // The last argument picks the action: Nil or 3 adds a frame to a running animation, an Int up to
  // 1 starts a loop, and 2 starts a one-shot.
  EXPECT_EQ(call("MotionAnim", {I(7), I(12), I(100), Nil()}), "Nil");  // adds to nothing
  EXPECT_EQ(call("MotionAnimTest", {I(7)}), "Nil");
  EXPECT_EQ(call("MotionAnim", {I(7), I(12), I(100), I(-5)}), "Nil");  // an Int up to 1: Loop
  EXPECT_EQ(call("MotionAnim", {I(7), I(13), I(100), I(3)}), "Nil");   // adds a frame
  EXPECT_EQ(call("MotionAnimTest", {I(7)}), "True");
  const std::string dump = dump_motions(world->motion_manager, 16);
  EXPECT_NE(dump.find("anim=1 snow=0"), std::string::npos) << dump;
  // No time has passed yet, so the first frame still has its full 100 ms.
  EXPECT_NE(dump.find("  [anim] prim=7 mode=Loop current=0 time_left_ms=100 steps=[(12, 100), (13, 100)]\n"),
            std::string::npos)
      << dump;
  EXPECT_EQ(call("MotionAnim", {I(7), I(14), I(50), I(2)}), "Nil");  // Once replaces it
  // 60 ms is more than the one-shot's single 50 ms frame, so the animation is gone afterwards
  // while prim 7 keeps sprite 14.
  update_motions(*world, SceneTime{60, false});
  EXPECT_EQ(call("MotionAnimTest", {I(7)}), "Nil");
  EXPECT_EQ(prim(world->motion_manager, 7).sprt, 14);
  EXPECT_EQ(call("MotionAnim", {I(7), I(14), I(50), I(1)}), "Nil");
  EXPECT_EQ(call("MotionAnimStop", {I(7)}), "Nil");
  EXPECT_EQ(call("MotionAnimTest", {I(7)}), "Nil");
  // An empty entry is enough here, as only the clearing of the list is checked.
  world->motion_manager.anims.push_back({});
  world->motion_manager.reset_motions();  // a load clears the list
  EXPECT_TRUE(world->motion_manager.anims.empty());
}

TEST(PartsStep, DueSwitchesApplyAndFailuresAreLogged) {
  auto scene = std::make_unique<MotionManager>();
  // Each read through this fails, so pixels that are no longer in memory cannot be brought back.
  const PackReader no_packs = [](std::string_view) -> Result<std::vector<std::uint8_t>> {
    return fail(ErrorKind::NotFound, "no packs");
  };
  // Parts item 4: two 2 x 2 frames, red then green, shown in graph 20.
  auto solid = [](std::uint8_t r, std::uint8_t g) {
    std::vector<std::uint8_t> p;
    // Four RGBA pixels make one 2 x 2 frame.
    for (int i = 0; i < 4; ++i) p.insert(p.end(), {r, g, 0, 255});
    return p;
  };
  const auto file = hzc1tool::write(
      hzc1tool::from_rgba_frames(hzc1tool::Kind::Multi32Bit, 2, 2, {solid(255, 0), solid(0, 255)}));
  ASSERT_TRUE(scene->load_graph_from_buff(20, solid(0, 0), 2, 2));
  // Graph 21's pixels were evicted and its file is gone: item 3 cannot be shown.
  ASSERT_TRUE(scene->load_graph_from_buff(21, solid(0, 0), 2, 2));
  scene->graphs[21].path = "graph/gone";
  scene->graphs[21].evicted = 1;
  {
    // The block ends the mutable borrow before update_parts_motions and the later borrow() get to
    // the same parts.
    auto parts = scene->parts.borrow_mut();
    ASSERT_TRUE(parts->load(3, "parts/three", file));
    ASSERT_TRUE(parts->load(4, "parts/four", file));
    parts->assign(3, 21);
    parts->assign(4, 20);
    // Item 3 is due after 100 ms and item 4 after 200 ms, both to entry 1, the green frame.
    parts->start_motion(3, 1, 100);
    parts->start_motion(4, 1, 200);
  }
  // Created after the set-up, so that lines() holds just what the steps below log.
  TargetLog log("velk::subsystem::resources::motion_manager");
  update_parts_motions(*scene, 0, no_packs);  // 0 ms: nothing
  // One millisecond short of the earlier switch, so neither is due.
  update_parts_motions(*scene, 99, no_packs);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(scene->graphs[20].image->pixels[1], 0);
  update_parts_motions(*scene, -1, no_packs);  // skip mode: every switch falls due
  const auto lines = log.lines();
  // Item 3 fails and logs one line, yet item 4, which comes after it, is still applied.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("update_parts_motions: failed to apply parts_id=3 entry_id=1: "))
      << lines[0];
  ASSERT_TRUE(scene->graphs[20].image.has_value());
  EXPECT_EQ(scene->graphs[20].image->pixels[0], 0);
  // Green is now 255, where the graph started out at 0.
  EXPECT_EQ(scene->graphs[20].image->pixels[1], 255);
  // An applied switch is finished and does not stay in the running state.
  EXPECT_FALSE(scene->parts.borrow()->motion_running(4));
}

}  // namespace
}  // namespace velk::motion_test
