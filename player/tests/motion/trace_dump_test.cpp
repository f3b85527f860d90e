// dump_motions: the layout of the motion trace text.
#include "subsystem/resources/motion_manager/trace_dump.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "motion_fixtures.hpp"

namespace velk::motion_test {
namespace {

// Fills a MotionManager directly, without syscalls or a World, and compares the text dump_motions
// makes of it with literal lines. The text opens with two dissolve lines, the running counts and
// the camera position; a running camera motion and the motions of each pool follow. Splitting it
// into lines lets the tests compare it whole or count by prefix, and the newline at the end of the
// text adds no empty entry, so an idle scene gives exactly four.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TraceDump, IdleSceneHasDissolvesCountsAndCamera) {
  auto scene = std::make_unique<MotionManager>();
  const std::string text = dump_motions(*scene, 16);
  EXPECT_EQ(text,
            "Dissolve: type=None elapsed_ms=0 dur_ms=0 alpha=0.000 color_id=0\n"
            "Dissolve2: mode=0 elapsed_ms=? dur_ms=? alpha=0.000 color_id=0 transitioning=false\n"
            "Running counts: alpha=0 move=0 rot=0 scale=0 z=0 anim=0 snow=0\n"
            "  [v3d] current=(0, 0, 0)\n");
}

// Type numbers are named per kind: 1 prints as Immediate for the alpha motion but as Linear for
// the camera.
TEST(TraceDump, EveryKindHasItsLine) {
  auto scene = std::make_unique<MotionManager>();
  for (std::int32_t id = 1; id <= 6; ++id) hang(*scene, id);
  scene->dissolve.kind = 3;
  scene->dissolve.duration = 500;
  scene->dissolve.elapsed = 125;
  scene->dissolve.progress = 0.25f;
  scene->dissolve.color_id = 2;
  scene->dissolve2.mode = 2;
  scene->dissolve2.alpha = 0.5f;
  scene->dissolve2.color_index = 1;
  ASSERT_TRUE(scene->alpha_motions.push_motion(1, 0, 255, 1000, 1, true));
  scene->normal_moves.push_motion(2, 1, 2, 3, 4, 100, 2, false);
  scene->rotation_moves.push_motion(3, -10, 10, 200, 3, false);
  // push_motion takes both source factors before both targets, unlike the MotionMoveS2 syscall,
  // which pairs source and target per axis.
  scene->s2_moves.push_motion(4, 1000, 900, 2000, 1900, 300, 4, true);
  scene->z_motions.push_motion(5, 7, 8, 400, 5, false);
  v3d_start(scene->v3d, 1, 2, 3, 50, 1, false);
  // Only the alpha pool advances, so its line shows elapsed=10 while the others stay at 0.
  update_alpha_motions(scene->alpha_motions, scene->prims, false, 10);
  const auto lines = lines_of(dump_motions(*scene, 16));
  const std::vector<std::string> want = {
      "Dissolve: type=ColoredFadeOut elapsed_ms=125 dur_ms=500 alpha=0.250 color_id=2",
      "Dissolve2: mode=2 elapsed_ms=? dur_ms=? alpha=0.500 color_id=1 transitioning=true",
      "Running counts: alpha=1 move=1 rot=1 scale=1 z=1 anim=0 snow=0",
      "  [v3d] current=(0, 0, 0)",
      "  [v3d] motion src=(0, 0, 0) dst=(1, 2, 3) elapsed=0 dur=50 type=Linear rev=false",
      "  [alpha] prim=1 src=0 dst=255 elapsed=10 dur=1000 type=Immediate rev=true",
      "Motion ID: 0, Prim ID: 2, Src: (1, 2), Dst: (3, 4), Elapsed: 0, Duration: 100, Type: Accelerate, "
      "Reverse: false",
      "  [rot] prim=3 src=-10 dst=10 elapsed=0 dur=200 type=Decelerate rev=false",
      "  [s2] prim=4 src=1000:900 dst=2000:1900 elapsed=0 dur=300 type=Rebound rev=true",
      "ZMotion id=0 prim_id=5 src_z=7 dst_z=8 elapsed=0 duration=400 type=Bounce reverse=false",
  };
  EXPECT_EQ(lines, want);
}

// Twenty motions in each of two pools exceed the limit of 16, which shows that the limit applies
// to each pool and not to the whole text.
TEST(TraceDump, EachPoolWritesAtMostMaxLines) {
  auto scene = std::make_unique<MotionManager>();
  for (std::int32_t id = 1; id <= 20; ++id) {
    hang(*scene, id);
    ASSERT_TRUE(scene->alpha_motions.push_motion(id, 0, 255, 1000, 0, false));
    scene->z_motions.push_motion(id, 0, 1, 1000, 1, false);
  }
  auto count = [](const std::vector<std::string>& lines, std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  auto lines = lines_of(dump_motions(*scene, 16));
  EXPECT_EQ(count(lines, "  [alpha]"), 16);
  EXPECT_EQ(count(lines, "ZMotion"), 16);
  // The counts line comes after the two dissolve lines and reports all 20 motions, not the 16
  // written out.
  EXPECT_EQ(lines[2], "Running counts: alpha=20 move=0 rot=0 scale=0 z=20 anim=0 snow=0");
  lines = lines_of(dump_motions(*scene, 0));
  // A limit of 0 drops the motion lines but keeps the four fixed ones.
  EXPECT_EQ(lines.size(), 4u);
}

}  // namespace
}  // namespace velk::motion_test
