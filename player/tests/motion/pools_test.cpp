// The five pools and their per-frame steps: slot rules, high-water marks, the
// end of a motion, skip mode and reverse, pausing, the gate, and the V3D camera.
#include <gtest/gtest.h>

#include <memory>

#include "motion_fixtures.hpp"
#include "subsystem/resources/motion_manager/easing.hpp"

namespace velk::motion_test {
namespace {

// Drives the motion pools directly on a small scene, without a World. The fixture hangs eight
// sprites under the root, start_all() puts one motion of each kind on its own prim, and step()
// passes one frame time and gate flag to every update function. The tests then read the prims'
// fields and the pools' slots. A negative frame time stands for skip mode, and elapsed time adds
// up over steps, so the order and size of the steps in a test decide the expected numbers.
constexpr auto kLinear = static_cast<std::uint8_t>(MotionType::Linear);

class Pools : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = std::make_unique<MotionManager>();
    for (std::int32_t id = 1; id <= 8; ++id) hang(*scene_, id);
  }
  // A motion that should hold still has to do so although its update runs, since each step calls
  // all the updates.
  void step(std::int32_t dt, bool gate = false) {
    MotionManager& s = *scene_;
    update_alpha_motions(s.alpha_motions, s.prims, gate, dt);
    update_normal_move_motions(s.normal_moves, s.prims, gate, dt);
    update_rotation_motions(s.rotation_moves, s.prims, gate, dt);
    update_s2_move_motions(s.s2_moves, s.prims, gate, dt);
    update_z_motions(s.z_motions, s.prims, gate, dt);
    update_v3d_motion(s.v3d, s.prims, gate, dt);
  }
  // One motion of every kind on prims 1..5, 0 -> 100 (S2 1000 -> 2000), 1000 ms.
  void start_all(bool reverse = false) {
    // Each kind gets its own prim, so a pool that writes the wrong prim or field shows up in
    // values().
    MotionManager& s = *scene_;
    ASSERT_TRUE(s.alpha_motions.push_motion(1, 0, 100, 1000, 0, reverse));
    s.normal_moves.push_motion(2, 0, 0, 100, 100, 1000, kLinear, reverse);
    s.rotation_moves.push_motion(3, 0, 100, 1000, kLinear, reverse);
    s.s2_moves.push_motion(4, 1000, 1000, 2000, 2000, 1000, kLinear, reverse);
    s.z_motions.push_motion(5, 0, 100, 1000, kLinear, reverse);
  }
  // The driven fields of prims 1..5, as one value each (S2 minus 1000 over 10).
  std::array<int, 5> values() const {
    // The S2 factor is brought to the scale of the others: 1250 becomes (1250 - 1000) / 10 = 25.
    // One expected number then fits all five kinds.
    const MotionManager& s = *scene_;
    return {prim(s, 1).alpha, prim(s, 2).x, prim(s, 3).angle, (prim(s, 4).factor_x - 1000) / 10,
            prim(s, 5).z};
  }
  std::array<bool, 5> running() const {
    const MotionManager& s = *scene_;
    return {s.alpha_motions.test(1), s.normal_moves.test(2), s.rotation_moves.test(3), s.s2_moves.test(4),
            s.z_motions.test(5)};
  }
  std::unique_ptr<MotionManager> scene_;
};

TEST_F(Pools, EveryKindFollowsItsCurveAndEndsAtTheDestination) {
  start_all();
  step(250);
  EXPECT_EQ(values(), (std::array<int, 5>{25, 25, 25, 25, 25}));
  EXPECT_EQ(prim(*scene_, 2).y, 25);
  EXPECT_EQ(prim(*scene_, 4).factor_y, 1250);
  // Elapsed is now 999: 99.9 is cut to 99, and the S2 factor 1999 gives 999 / 10 = 99. The motions
  // still run; the last millisecond ends them.
  step(749);
  EXPECT_EQ(values(), (std::array<int, 5>{99, 99, 99, 99, 99}));
  EXPECT_EQ(running(), (std::array<bool, 5>{true, true, true, true, true}));
  step(1);
  EXPECT_EQ(values(), (std::array<int, 5>{100, 100, 100, 100, 100}));
  EXPECT_EQ(running(), (std::array<bool, 5>{false, false, false, false, false}));
}

TEST_F(Pools, SkipModeEndsEveryKindAtItsDestination) {
  start_all();
  step(100);
  // Only 100 of 1000 ms have passed, yet a negative step of any size finishes a motion that is not
  // reverse.
  step(-16);
  EXPECT_EQ(values(), (std::array<int, 5>{100, 100, 100, 100, 100}));
  EXPECT_EQ(running(), (std::array<bool, 5>{false, false, false, false, false}));
}

TEST_F(Pools, ReverseMotionsAdvanceByTheFrameTimeInSkipMode) {
  start_all(true);
  // A reverse motion takes the size of the step, not its sign: 100 ms of 1000 gives 10, and it
  // keeps running.
  step(-100);
  EXPECT_EQ(values(), (std::array<int, 5>{10, 10, 10, 10, 10}));
  EXPECT_EQ(running(), (std::array<bool, 5>{true, true, true, true, true}));
  EXPECT_EQ(scene_->z_motions.slots[0].elapsed, 100);
}

TEST_F(Pools, AZeroFrameRewritesTheValueAndMarksThePrim) {
  start_all();
  step(300);
  // The marks from the step before are cleared, so those found below can only come from the zero
  // step.
  for (int id = 1; id <= 5; ++id) clear_changed(*scene_, id);
  step(0);
  EXPECT_EQ(values(), (std::array<int, 5>{30, 30, 30, 30, 30}));
  for (int id = 1; id <= 5; ++id) EXPECT_TRUE(changed(*scene_, id)) << id;
  // An integer -0 is plain 0, so this is not skip mode and nothing ends.
  step(-0);
  EXPECT_EQ(running(), (std::array<bool, 5>{true, true, true, true, true}));
}

TEST_F(Pools, PausingAParentFreezesItsChildrenUntilLifted) {
  hang(*scene_, 20);  // a group holding prims 1..5
  // Moves the prims from the root to prim 20, whose pause flag they then come under.
  for (int id = 1; id <= 5; ++id) ASSERT_TRUE(scene_->prims.attach_child(20, id));
  start_all();
  step(200);
  scene_->prims.get_mut(20)->paused = 1;
  // Paused time is not counted: elapsed stays at 200, so the 100 ms after the pause lead to 30 and
  // not to a jump to the end.
  step(500);
  EXPECT_EQ(values(), (std::array<int, 5>{20, 20, 20, 20, 20}));
  EXPECT_EQ(scene_->alpha_motions.slots[0].elapsed, 200);
  scene_->prims.get_mut(20)->paused = 0;
  step(100);
  EXPECT_EQ(values(), (std::array<int, 5>{30, 30, 30, 30, 30}));
  // Pausing the root holds everything below it.
  scene_->prims.get_mut(0)->paused = 1;
  step(100);
  EXPECT_EQ(values(), (std::array<int, 5>{30, 30, 30, 30, 30}));
}

TEST_F(Pools, TheGateMovesOnlyTheCustomRootsDescendants) {
  start_all();
  step(100, true);  // no custom root: nothing moves
  EXPECT_EQ(values(), (std::array<int, 5>{0, 0, 0, 0, 0}));
  hang(*scene_, 30);
  // Prim 3 carries the rotation motion, which is why only the third value changes below.
  ASSERT_TRUE(scene_->prims.attach_child(30, 3));
  scene_->prims.set_custom_root(30);
  scene_->prims.get_mut(3)->paused = 1;  // not consulted under the gate
  step(100, true);
  // The value is 10 and not 20: the first gated step added no elapsed time to the motion it held
  // back.
  EXPECT_EQ(values(), (std::array<int, 5>{0, 0, 10, 0, 0}));
  // The custom root itself does not move.
  scene_->z_motions.push_motion(30, 0, 100, 1000, kLinear, false);
  step(100, true);
  // Being below the custom root is what counts; had the root itself moved, z would be 10.
  EXPECT_EQ(prim(*scene_, 30).z, 0);
}

TEST_F(Pools, StopKeepsTheValueAndRestartReusesTheSlot) {
  start_all();
  step(500);
  // stop() reports whether a motion was running, so the second call returns false. It writes
  // nothing to the prim: x stays at the 50 reached half-way.
  EXPECT_TRUE(scene_->normal_moves.stop(2));
  EXPECT_FALSE(scene_->normal_moves.stop(2));
  step(500);
  EXPECT_EQ(prim(*scene_, 2).x, 50);
  // The two steps of 500 ms have already ended the first alpha motion, so this one takes slot 0
  // again with elapsed at 0.
  ASSERT_TRUE(scene_->alpha_motions.push_motion(1, 200, 250, 1000, 0, false));
  EXPECT_EQ(scene_->alpha_motions.taken, 1u);
  EXPECT_EQ(scene_->alpha_motions.slots[0].src, 200);
  EXPECT_EQ(scene_->alpha_motions.slots[0].elapsed, 0);
  step(1000);
  EXPECT_EQ(prim(*scene_, 1).alpha, 250);  // the first motion's destination is never written
}

// count bounds the slots used so far, while free_ids lists those open for a new motion. Freeing a
// slot changes only the second.
TEST_F(Pools, HighWaterMarksAndFreeLists) {
  NormalMoveContainer& moves = scene_->normal_moves;
  moves.push_motion(1, 0, 0, 1, 1, 10, kLinear, false);
  moves.push_motion(2, 0, 0, 1, 1, 10, kLinear, false);
  EXPECT_EQ(moves.count, 2u);
  EXPECT_EQ(moves.slots[1].prim_id, 2);
  moves.stop(1);
  moves.push_motion(3, 0, 0, 1, 1, 10, kLinear, false);
  EXPECT_EQ(moves.slots[0].prim_id, 3);  // the freed slot first
  // Ends both 10 ms motions, so all 512 slots are free again although count stays at 2.
  step(100);
  EXPECT_EQ(moves.count, 2u);  // never decreases
  EXPECT_EQ(moves.free_ids.size(), 512u);
  EXPECT_EQ(moves.slots[0].type, 0);
}

TEST_F(Pools, AFullAlphaPoolFailsAndOtherPoolsDropSilently) {
  // Only prims 1 to 8 were hung in the scene; push_motion takes the other ids all the same. The
  // alpha pool is full at 256.
  for (std::int32_t id = 1; id <= 256; ++id)
    ASSERT_TRUE(scene_->alpha_motions.push_motion(id, 0, 9, 10, 0, false));
  auto full = scene_->alpha_motions.push_motion(300, 0, 9, 10, 0, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Failed to allocate new motion");
  EXPECT_FALSE(scene_->alpha_motions.test(300));
  EXPECT_EQ(scene_->alpha_motions.running_count(), 256u);
  // A restart of a running prim still finds its own slot.
  EXPECT_TRUE(scene_->alpha_motions.push_motion(7, 1, 2, 10, 0, false));

  for (std::int32_t id = 1; id <= 512; ++id) scene_->z_motions.push_motion(id, 0, 9, 10, kLinear, false);
  // A full z pool gives the caller no error here, so test() is the way to learn that the motion
  // was dropped.
  scene_->z_motions.push_motion(600, 0, 9, 10, kLinear, false);
  EXPECT_FALSE(scene_->z_motions.test(600));
  EXPECT_EQ(scene_->z_motions.running_count(), 512u);
  EXPECT_EQ(scene_->z_motions.count, 512u);
}

TEST_F(Pools, ImmediateAlphaHoldsTheSourceUntilTheEnd) {
  ASSERT_TRUE(scene_->alpha_motions.push_motion(1, 0, 255, 1000, 1, false));
  step(999);
  EXPECT_EQ(prim(*scene_, 1).alpha, 0);
  step(1);
  EXPECT_EQ(prim(*scene_, 1).alpha, 255);
  ASSERT_TRUE(scene_->alpha_motions.push_motion(1, 0, 200, 1000, 1, false));
  // Skip mode ends this kind as well, long before its 1000 ms are up.
  step(-1);
  EXPECT_EQ(prim(*scene_, 1).alpha, 200);
}

TEST_F(Pools, ALoadedGameRunsNoMotion) {
  start_all();
  v3d_start(scene_->v3d, 5, 5, 5, 100, kLinear, false);
  scene_->reset_motions();
  EXPECT_EQ(running(), (std::array<bool, 5>{false, false, false, false, false}));
  // Unlike the end of a motion, a reset brings the high-water mark back to 0.
  EXPECT_EQ(scene_->normal_moves.count, 0u);
  EXPECT_FALSE(scene_->v3d.running());
  step(100);
  // No step ran before the reset, so the prims still hold their initial values.
  EXPECT_EQ(values(), (std::array<int, 5>{0, 0, 0, 0, 0}));
}

// [SECTION] V3D camera

TEST_F(Pools, CameraMotionRestartsFromTheOldDestination) {
  V3dMotion& camera = scene_->v3d;
  v3d_start(camera, 100, 0, 0, 1000, kLinear, false);
  step(500);
  EXPECT_EQ(camera.x, 50);
  // A second motion to the current position: the camera jumps to 100 first.
  v3d_start(camera, camera.x, camera.y, camera.z, 1000, kLinear, false);
  // Starting anew first completes the motion under way, so the camera does not continue from 50.
  EXPECT_EQ(camera.x, 100);
  step(500);
  // From 100 to the requested 50, half-way is 75. The target passed in is the position before the
  // jump.
  EXPECT_EQ(camera.x, 75);
  step(500);
  EXPECT_EQ(camera.x, 50);
  EXPECT_FALSE(camera.running());
}

TEST_F(Pools, CameraPauseGateSkipAndDepthPrims) {
  V3dMotion& camera = scene_->v3d;
  // Prim 6 depends on the camera through its depth attribute and prim 7 does not; both marks are
  // cleared to tell them apart later.
  scene_->prims.get_mut(6)->attr |= kAttrDepth;
  clear_changed(*scene_, 6);
  clear_changed(*scene_, 7);
  v3d_start(camera, 0, 200, -100, 1000, static_cast<std::uint8_t>(MotionType::Decelerate), false);
  camera.paused = 1;
  step(500);
  EXPECT_EQ(camera.y, 0);
  EXPECT_TRUE(camera.running());
  EXPECT_FALSE(changed(*scene_, 6));
  camera.paused = 0;
  step(500, true);  // gated
  EXPECT_EQ(camera.y, 0);
  step(500);
  // Decelerate covers three quarters of the way at half time: 200 gives 150 and -100 gives -75.
  // Had the paused or the gated 500 ms counted, the motion would be over by now.
  EXPECT_EQ(camera.y, 150);
  EXPECT_EQ(camera.z, -75);
  EXPECT_TRUE(changed(*scene_, 6));
  EXPECT_FALSE(changed(*scene_, 7));
  step(-1);
  EXPECT_EQ(camera.y, 200);
  EXPECT_FALSE(camera.running());
  // An axis passed as nullopt keeps its value, here the 200 that skip mode left in y.
  v3d_set(camera, 10, std::nullopt, 5);
  EXPECT_EQ(camera.x, 10);
  EXPECT_EQ(camera.y, 200);
  EXPECT_EQ(camera.z, 5);
}

}  // namespace
}  // namespace velk::motion_test
