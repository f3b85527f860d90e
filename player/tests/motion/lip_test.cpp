// Lip motions: binding, syncing and the mouth frames against the BGM slots'
// playing flags.
#include <gtest/gtest.h>

#include <memory>

#include "motion_fixtures.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/motion_manager/motion_steps.hpp"
#include "subsystem/world.hpp"

namespace velk::motion_test {
namespace {

constexpr BgmPlaying kSlot1Plays{false, true, false, false};
constexpr BgmPlaying kSilent{};

class Lip : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = std::make_unique<MotionManager>();
    hang(*scene_, 5);
    // A 100 ms, B 50 ms (twice), C none: the cycle A, B, B, A with 30 ms for the last.
    lip_bind(lips_, 5, 1, {10, 100}, {11, 50}, {0, 30});
  }
  std::int16_t shown() const { return prim(*scene_, 5).src_id; }
  void step(const BgmPlaying& playing, std::int32_t dt, bool gate = false) {
    update_lip_motions(lips_, scene_->prims, playing, dt, gate);
  }
  std::unique_ptr<MotionManager> scene_;
  LipEntries lips_;
};

TEST_F(Lip, FramesFollowThePlayingSlot) {
  EXPECT_EQ(lips_[0].frames[3].graph, 10);  // C below 1 is A
  step(kSlot1Plays, 16);
  EXPECT_EQ(shown(), 0);  // bound, not syncing: nothing moves
  lip_sync(lips_, scene_->prims, 5, true);
  struct Case {
    BgmPlaying playing;
    std::int32_t dt;
    std::int16_t want_graph;
    std::uint8_t want_frame;
    std::uint32_t want_elapsed;
  };
  const Case cases[] = {
      {kSilent, 16, 0, 0, 0},                      // silent and never started: untouched
      {kSlot1Plays, 60, 10, 0, 60},                // starts from frame 0 (A)
      {kSlot1Plays, 60, 11, 1, 20},                // into B
      {kSlot1Plays, 80, 10, 3, 0},                 // B, B, then A again (frame 3)
      {kSlot1Plays, 30, 10, 0, 0},                 // wraps to frame 0
      {kSlot1Plays, 230 * 1000 + 110, 11, 1, 10},  // whole cycles skipped
      {kSilent, 16, 10, 0, 0},                     // the slot stops: the mouth closes
      {kSlot1Plays, 0, 10, 0, 0},                  // 0 ms: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dt);
    step(c.playing, c.dt);
    EXPECT_EQ(shown(), c.want_graph);
    EXPECT_EQ(lips_[0].frame, c.want_frame);
    EXPECT_EQ(lips_[0].elapsed, c.want_elapsed);
  }
}

TEST_F(Lip, SkipModeGateAndSyncOffCloseMouths) {
  hang(*scene_, 6);
  lip_bind(lips_, 6, 1, {20, 10}, {21, 10}, {22, 10});
  lip_sync(lips_, scene_->prims, 5, true);
  lip_sync(lips_, scene_->prims, 6, true);
  step(kSlot1Plays, 15);
  EXPECT_EQ(shown(), 10);
  EXPECT_EQ(prim(*scene_, 6).src_id, 21);
  step(kSlot1Plays, 100, true);  // gated: nothing
  EXPECT_EQ(prim(*scene_, 6).src_id, 21);
  step(kSlot1Plays, -16);  // skip mode: every mouth closes
  EXPECT_EQ(prim(*scene_, 6).src_id, 20);
  EXPECT_EQ(lips_[1].started, 0);
  step(kSlot1Plays, 15);
  EXPECT_EQ(prim(*scene_, 6).src_id, 21);
  // Sync off on prim 5 closes prim 6's mouth too; 5 is bound again.
  lip_sync(lips_, scene_->prims, 5, false);
  EXPECT_EQ(prim(*scene_, 6).src_id, 20);
  EXPECT_EQ(lips_[0].mode, 1);
  EXPECT_EQ(lips_[1].mode, 2);
}

TEST_F(Lip, FourEntriesAtMostAndUnbinding) {
  for (std::int16_t p = 6; p <= 8; ++p) lip_bind(lips_, p, 0, {1, 1}, {2, 1}, {3, 1});
  lip_bind(lips_, 9, 0, {1, 1}, {2, 1}, {3, 1});  // a fifth prim: nothing
  for (const LipMotion& lip : lips_) EXPECT_NE(lip.prim_id, 9);
  lip_bind(lips_, 7, 2, {4, 1}, {5, 1}, {6, 1});  // rebinding keeps its entry
  EXPECT_EQ(lips_[2].channel, 2);
  lip_unbind(lips_, 7);
  EXPECT_EQ(lips_[2].prim_id, -1);
  EXPECT_EQ(lips_[2].mode, 0);
  lip_bind(lips_, 9, 0, {1, 1}, {2, 1}, {3, 1});  // takes the freed entry
  EXPECT_EQ(lips_[2].prim_id, 9);
}

}  // namespace
}  // namespace velk::motion_test

namespace velk::motion_test {
namespace {

Variant LI(std::int32_t v) { return Variant::from_int(v); }

TEST(LipSyscalls, BindSyncAndRefusals) {
  auto world = std::make_unique<World>();
  hang(world->motion_manager, 5);
  auto call = [&](std::string_view name, std::vector<Variant> args) {
    auto r = dispatch_syscall(*world, name, std::move(args));
    return r ? r->debug() : std::string("<error>");
  };
  const LipEntries& lips = world->motion_manager.lips;
  struct Case {
    const char* name;
    std::vector<Variant> args;
    const char* message;
  };
  const Variant nil;
  const Case cases[] = {
      {"LipAnim", {LI(0), LI(1)}, "lip_anim: invalid id: 0"},
      {"LipAnim", {Variant::from_float(5), LI(1)}, "lip_anim: invalid id: Float(5.0)"},
      {"LipAnim", {LI(5), LI(4)}, "lip_anim: invalid typ: Int(4)"},
      {"LipAnim", {LI(5), LI(1), LI(4096)}, "lip_anim: invalid id2: 4096"},
      {"LipAnim", {LI(5), LI(1), LI(10), LI(0)}, "lip_anim: invalid duration: 0"},
      {"LipAnim", {LI(5), LI(1), LI(10), LI(100), nil}, "lip_anim: invalid id3: Nil"},
      {"LipAnim", {LI(5), LI(1), LI(10), LI(100), LI(11), LI(300001)}, "lip_anim: invalid duration2: 300001"},
      {"LipAnim",
       {LI(5), LI(1), LI(10), LI(100), LI(11), LI(50), LI(-1), LI(30)},
       "lip_anim: invalid id4: -1"},
      {"LipAnim",
       {LI(5), LI(1), LI(10), LI(100), LI(11), LI(50), nil, nil},
       "lip_anim: invalid duration3: Nil"},
      {"LipSync", {LI(4096), LI(1)}, "lip_sync: invalid id: 4096"},
      {"LipSync", {LI(5), LI(1), Variant::from_float(1)}, nullptr},
      {"LipSync", {LI(5), Variant::from_float(1)}, "lip_sync: invalid sync flag: Float(1.0)"},
  };
  for (const Case& c : cases) {
    TargetLog log("velk::subsystem::components::syscalls::other_anm");
    EXPECT_EQ(call(c.name, c.args), "Nil") << c.name;
    if (c.message) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(lips[0].prim_id, -1) << c.name;
  }
  EXPECT_EQ(call("LipAnim", {LI(5), LI(1), LI(10), LI(100), LI(11), LI(50), nil, LI(30)}), "Nil");
  EXPECT_EQ(lips[0].prim_id, 5);
  EXPECT_EQ(lips[0].frames[3].graph, 10);
  EXPECT_EQ(call("LipSync", {LI(5), Variant::truth()}), "Nil");
  EXPECT_EQ(lips[0].mode, 2);
  EXPECT_EQ(call("LipSync", {LI(5), LI(0)}), "Nil");
  EXPECT_EQ(lips[0].mode, 1);
  EXPECT_EQ(prim(world->motion_manager, 5).src_id, 10);  // closing shows frame 0
  EXPECT_EQ(call("LipAnim", {LI(5)}), "Nil");            // a Nil channel unbinds
  EXPECT_EQ(lips[0].prim_id, -1);
  // The scene update asks the BGM player: nothing plays, the mouth stays shut.
  EXPECT_EQ(call("LipAnim", {LI(5), LI(1), LI(12), LI(100), LI(13), LI(50), LI(14), LI(30)}), "Nil");
  EXPECT_EQ(call("LipSync", {LI(5), LI(1)}), "Nil");
  update_motions(*world, SceneTime{500, false});
  EXPECT_EQ(lips[0].started, 0);
}

}  // namespace
}  // namespace velk::motion_test
