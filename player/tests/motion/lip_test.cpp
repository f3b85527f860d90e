// Lip motions: binding, syncing and the mouth frames against the BGM slots'
// playing flags.
#include <gtest/gtest.h>

#include <memory>

#include "motion_fixtures.hpp"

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
