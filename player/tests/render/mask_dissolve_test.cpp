// Mask dissolve level, alpha table and image cache.
#include "rendering/mask_dissolve.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

using rendering::MaskDissolve;

TEST(MaskDissolveLevel, TableCases) {
  struct Case {
    std::uint8_t kind;
    float progress;
    std::uint8_t rule;
    std::uint8_t alpha;
  };
  // Kind 4 passes a rule at or above a threshold that falls from 255 to 0 as progress rises. The
  // kind 5 and 6 rows fit rule + level - 255, never below 0: at level 128, rule 200 gives 73 and
  // rule 100 gives 0.
  const Case cases[] = {
      {4, 0.5f, 127, 255}, {4, 0.5f, 126, 0},  {4, 1.0f, 0, 255}, {4, 0.0f, 254, 0}, {4, 0.0f, 255, 255},
      {5, 0.25f, 200, 73}, {5, 0.25f, 100, 0}, {5, 0.5f, 77, 77}, {6, 1.0f, 0, 255}, {6, 0.0f, 255, 0},
  };
  for (const Case& c : cases) {
    auto level = rendering::mask_dissolve_level(c.kind, c.progress);
    auto table = rendering::mask_dissolve_alpha_table(c.kind, level);
    EXPECT_EQ(table[c.rule], c.alpha) << int(c.kind) << " " << c.progress << " " << int(c.rule);
  }
  // Both cases fall on a half: 0.25 * 510 = 127.5 becomes 128, while kind 4's (1 - 0.5) * 255 =
  // 127.5 becomes 127. The 0x8000 bit keeps kind 4's levels apart from kind 5's.
  EXPECT_EQ(rendering::mask_dissolve_level(5, 0.25f), 128);
  EXPECT_EQ(rendering::mask_dissolve_level(4, 0.5f), 0x8000 | 127);
}

// A rule image of w x h whose value is x * 255 / (w - 1) (LA8, alpha = the rule).
void set_rule(MotionManager& scene, std::uint32_t w, std::uint32_t h) {
  // w must be at least 2, since the ramp divides by w - 1; for w = 4 each row holds 0, 85, 170,
  // 255.
  CpuImage img;
  img.layout = PixelLayout::La8;
  img.width = w;
  img.height = h;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      img.pixels.push_back(0);
      img.pixels.push_back(static_cast<std::uint8_t>(x * 255 / (w - 1)));
    }
  }
  scene.dissolve_mask_graph.image = std::move(img);
  scene.dissolve_mask_graph.path = "rule.hzc";
  scene.dissolve_mask_graph.generation += 1;
}

TEST(MaskDissolve, FadeOutIsBlackAndRewritesOnlyWhenTheLevelChanges) {
  MotionManager scene;
  set_rule(scene, 4, 2);
  scene.dissolve.kind = 6;
  scene.dissolve.progress = 0.5f;
  MaskDissolve mask;
  // No set_snapshot call comes first: kind 6 gets its black image without one, unlike the fade-in
  // below.
  mask.update(scene);
  ASSERT_TRUE(mask.image().has_value());
  EXPECT_EQ(mask.revision(), 1u);
  const auto& px = mask.image()->pixels;
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[3], 0);     // rule 0 at level 255
  EXPECT_EQ(px[15], 255);  // rule 255
  mask.update(scene);
  EXPECT_EQ(mask.revision(), 1u);
  scene.dissolve.progress = 0.75f;
  mask.update(scene);
  EXPECT_EQ(mask.revision(), 2u);
  scene.dissolve.kind = 0;
  mask.update(scene);
  EXPECT_FALSE(mask.image().has_value());
}

TEST(MaskDissolve, FadeInWaitsForASnapshotOfTheCurrentSerialAndStretchesTheRule) {
  MotionManager scene;
  set_rule(scene, 2, 1);
  scene.dissolve.kind = 4;
  scene.dissolve.serial = 7;
  scene.dissolve.progress = 0.5f;
  MaskDissolve mask;
  CpuImage old;
  old.width = 4;
  old.height = 2;
  old.pixels.assign(4 * 2 * 4, 90);
  // The serial must match scene.dissolve.serial; with 6 against 7, update() leaves no image.
  mask.set_snapshot(old, 6);  // an earlier dissolve's
  mask.update(scene);
  EXPECT_FALSE(mask.image().has_value());
  mask.set_snapshot(old, 7);
  mask.update(scene);
  ASSERT_TRUE(mask.image().has_value());
  const auto& px = mask.image()->pixels;
  ASSERT_EQ(px.size(), 32u);
  EXPECT_EQ(px[0], 90);  // snapshot colour kept
  // Each rule pixel covers 2 x 2 snapshot pixels: rule 0 on the left, 255 on the right.
  EXPECT_EQ(px[0 * 4 + 3], 0);
  // Every snapshot byte is 90, alpha included, so 0 and 255 here show that the table's alpha
  // replaces the snapshot's.
  EXPECT_EQ(px[1 * 4 + 3], 0);
  EXPECT_EQ(px[2 * 4 + 3], 255);
  EXPECT_EQ(px[7 * 4 + 3], 255);
}

TEST(MaskDissolve, SwitchingKindAtTheSameLowByteRewrites) {
  MotionManager scene;
  set_rule(scene, 2, 1);
  scene.dissolve.kind = 5;
  scene.dissolve.serial = 1;
  // Level 0 makes every alpha 0, whereas kind 4 at progress 1 has level 0x8000 and makes every
  // alpha 255. Comparing low bytes alone would keep the transparent image.
  scene.dissolve.progress = 0.0f;
  MaskDissolve mask;
  CpuImage old;
  old.width = 2;
  old.height = 1;
  old.pixels.assign(8, 0);
  mask.set_snapshot(old, 1);
  mask.update(scene);
  auto before = mask.revision();
  scene.dissolve.kind = 4;
  scene.dissolve.progress = 1.0f;  // low byte 0 in both
  mask.update(scene);
  EXPECT_EQ(mask.revision(), before + 1);
}

}  // namespace
}  // namespace velk
