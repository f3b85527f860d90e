// The scene container: graph operations through it, capture and apply of the
// saved scene, and the refusal of damaged records.
#include <gtest/gtest.h>

#include <functional>

#include "prim_tree_dump.hpp"
#include "scene_fixtures.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"

namespace velk {
namespace {

using scene_test::checker_rgba;
using scene_test::FakePack;
using scene_test::hzc1_file;

// A scene with prims, colours, file graphs (one evicted, one toned), a buffer
// graph, a parts-modified graph, a loaded parts item with a running switch and
// a screen fade.
class SceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pack.files["bg"] = hzc1_file(hzc1tool::Kind::Single24Bit, 6, 4, {checker_rgba(6, 4)});
    pack.files["chara"] = hzc1_file(hzc1tool::Kind::Single32Bit, 4, 4, {checker_rgba(4, 4, 30)}, 2, 3);
    pack.files["face"] = hzc1_file(hzc1tool::Kind::Multi32Bit, 2, 2,
                                   {std::vector<std::uint8_t>(16, 90), std::vector<std::uint8_t>(16, 91)});
    pack.files["rule"] = hzc1_file(hzc1tool::Kind::Single8Bit, 3, 3, {checker_rgba(3, 3)});
    auto& pm = scene.prims;
    pm.attach_child(0, 1);
    pm.attach_child(1, 2);
    pm.set_type(2, PrimType::PrimTypeSprt);
    pm.get_mut(2)->src_id = 10;
    pm.attach_child(0, 3);
    pm.set_type(3, PrimType::PrimTypeTile);
    pm.get_mut(3)->tile = -1;
    pm.set_custom_root(1);
    scene.colors.set_channels(9, 1, 2, 3, 4);
    ASSERT_TRUE(load_nvsg_single(scene.graphs[10], "bg", pack.files["bg"]));
    ASSERT_TRUE(load_nvsg_single(scene.graphs[11], "chara", pack.files["chara"]));
    scene.graphs[11].apply_color_tone(150, 80, 100);
    ASSERT_TRUE(load_nvsg_single(scene.graphs[12], "bg", pack.files["bg"]));
    build_hit_mask(scene.graphs[12]);
    ASSERT_TRUE(scene.load_graph_from_buff(4063, checker_rgba(2, 2), 2, 2));
    ASSERT_TRUE(scene.load_graph_from_buff(4070, checker_rgba(2, 2), 2, 2));  // a text slot's graph
    ASSERT_TRUE(load_nvsg_single8bit(scene.dissolve_mask_graph, "rule", pack.files["rule"]));
    {
      auto parts = scene.parts.borrow_mut();
      ASSERT_TRUE(parts->load(4, "face", pack.files["face"]));
      parts->assign(4, 11);
      parts->color_tone(4, 60, 100, 100);
      parts->start_motion(4, 1, 500);
    }
    ASSERT_TRUE(scene.parts_select(4, 0, pack.reader()));
    scene.dissolve2.mode = 1;
    scene.dissolve2.alpha = 0.5f;
    scene.dissolve2.color_index = 7;
  }

  // Everything that a save must bring back, compared field by field.
  void expect_same_scene(const MotionManager& a, const MotionManager& b) {
    EXPECT_EQ(a.colors.items(), b.colors.items());
    EXPECT_EQ(a.prims.custom_root(), b.prims.custom_root());
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(kPrimCount); ++i) {
      ASSERT_EQ(*a.prims.get(i), *b.prims.get(i)) << "prim " << i;
    }
    for (std::size_t i = 0; i < kGraphCount; ++i) {
      if (i >= kTextGraphFirst) continue;  // text slots are the text subsystem's to restore
      const GraphBuff& x = a.graphs[i];
      const GraphBuff& y = b.graphs[i];
      EXPECT_EQ(x.loaded, y.loaded) << i;
      EXPECT_EQ(x.path, y.path) << i;
      EXPECT_EQ(x.kind, y.kind) << i;
      EXPECT_EQ(x.offset_x, y.offset_x) << i;
      EXPECT_EQ(x.tone_r, y.tone_r) << i;
      EXPECT_EQ(x.modified, y.modified) << i;
      auto px = [](const GraphBuff& g) { return g.image ? g.image->pixels : std::vector<std::uint8_t>{}; };
      if (x.image && y.image) {
        EXPECT_EQ(px(x), px(y)) << i;
      }
    }
    auto pa = a.parts.borrow();
    auto pb = b.parts.borrow();
    EXPECT_EQ(parts_items_to_snapshots(pa->items()), parts_items_to_snapshots(pb->items()));
    EXPECT_EQ(pa->motions(), pb->motions());
    EXPECT_EQ(pa->free_stack(), pb->free_stack());
    EXPECT_EQ(pa->free_top(), pb->free_top());
    EXPECT_EQ(pa->items()[4].texture.frames, pb->items()[4].texture.frames);
    EXPECT_EQ(a.dissolve_mask_graph.image->pixels, b.dissolve_mask_graph.image->pixels);
    EXPECT_EQ(a.dissolve2.mode, b.dissolve2.mode);
    EXPECT_EQ(a.dissolve2.color_index, b.dissolve2.color_index);
  }

  FakePack pack;
  MotionManager scene;
};

TEST(MotionManagerTest, FreshCapture) {
  MotionManager scene;
  auto s = scene.capture_snapshot_v1();
  EXPECT_EQ(s.colors.size(), 256u);
  ASSERT_EQ(s.prim.prims.size(), 4096u);
  EXPECT_EQ(s.prim.prims[0].type, 1);
  EXPECT_EQ(s.prim.prims[0].alpha, 255);
  EXPECT_TRUE(s.prim.prim_ids.empty());
  EXPECT_TRUE(s.graphs.empty());
  EXPECT_EQ(s.parts.items.size(), 64u);
}

TEST_F(SceneTest, CaptureSelectsGraphsInUse) {
  auto s = scene.capture_snapshot_v1();
  std::vector<std::uint16_t> ids;
  for (const auto& g : s.graphs) ids.push_back(g.id);
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{10, 11, 12, 4063}));  // evicted 12 saved, text slot 4070 not
  EXPECT_FALSE(s.graphs[0].pixels);                                // untouched file graph: by path
  EXPECT_TRUE(s.graphs[1].pixels);                                 // parts-modified: with its bytes
  EXPECT_EQ(s.dissolve1.mask.id, 0);
}

TEST_F(SceneTest, CaptureThenApplyLeavesTheSceneUnchanged) {
  MotionManager reference = scene;
  auto snapshot = scene.capture_snapshot_v1();
  ASSERT_TRUE(scene.apply_snapshot_v1(snapshot, pack.reader()));
  expect_same_scene(reference, scene);
  EXPECT_EQ(scene.graphs[12].evicted, 0);  // restored by path, pixels back in memory
  EXPECT_EQ(dump_prim_tree(scene, 256, 32), dump_prim_tree(reference, 256, 32));
  // Every slot's generation moved on, so no stale texture can pass for current.
  for (std::size_t i = 0; i < kGraphCount; ++i)
    EXPECT_GT(scene.graphs[i].generation, reference.graphs[i].generation);
  EXPECT_TRUE(scene.released_graph_ids.empty());
}

TEST_F(SceneTest, ApplyIntoAFreshSceneRebuildsIt) {
  auto snapshot = scene.capture_snapshot_v1();
  MotionManager loaded;
  ASSERT_TRUE(loaded.apply_snapshot_v1(snapshot, pack.reader()));
  expect_same_scene(scene, loaded);
}

// Running motions are not part of a save: applying one empties the pools, the
// animation list, the camera and the snow, while the lip entries stay bound.
TEST_F(SceneTest, ApplyStopsEveryMotionButKeepsTheLips) {
  auto snapshot = scene.capture_snapshot_v1();
  ASSERT_TRUE(scene.alpha_motions.push_motion(2, 0, 255, 1000, 1, false));
  scene.v3d.type = 1;
  scene.v3d.x = 40;
  scene.anims.push_back(AnimMotion{{{100, 3}}, 0, 2, 100, 0, 1});
  scene.snow[1].running = 1;
  scene.snow[1].params.flake_count = 10;
  scene.lips[2].prim_id = 5;
  scene.lips[2].mode = 2;
  ASSERT_TRUE(scene.apply_snapshot_v1(snapshot, pack.reader()));
  EXPECT_EQ(scene.alpha_motions.count, 0u);
  EXPECT_EQ(scene.alpha_motions.running_count(), 0u);
  EXPECT_FALSE(scene.v3d.running());
  EXPECT_EQ(scene.v3d.x, 0);
  EXPECT_TRUE(scene.anims.empty());
  EXPECT_EQ(scene.snow[1].running, 0);
  EXPECT_EQ(scene.snow[1].params.flake_count, SnowParams{}.flake_count);
  EXPECT_EQ(scene.lips[2].prim_id, 5);
  EXPECT_EQ(scene.lips[2].mode, 2);
}

// A restore copies the images the scene holds as they were loaded (any slot
// of the same file and kind, the dissolve rule included) and reads the others
// once each; the scene it builds is the one a restore from the files builds.
TEST_F(SceneTest, ApplyCopiesHeldImagesAndReadsTheRest) {
  ASSERT_TRUE(load_nvsg_single(scene.graphs[13], "chara", pack.files["chara"]));
  scene.graphs[13].apply_color_tone(150, 80, 100);  // toned: its pixels are no longer the file's
  const auto snapshot = scene.capture_snapshot_v1();
  auto reading = [&](std::vector<std::string>& read) -> PackReader {
    return [&, inner = pack.reader()](std::string_view path) {
      read.emplace_back(path);
      return inner(path);
    };
  };

  std::vector<std::string> fresh_reads;
  MotionManager fresh;
  ASSERT_TRUE(fresh.apply_snapshot_v1(snapshot, reading(fresh_reads)));
  // Graph 12 copies what graph 10's restore decoded; "chara" is read for 13.
  EXPECT_EQ(fresh_reads, (std::vector<std::string>{"bg", "chara", "face", "rule"}));

  std::vector<std::string> held_reads;
  ASSERT_TRUE(scene.apply_snapshot_v1(snapshot, reading(held_reads)));
  // "bg" (held by 10, evicted in 12) and "rule" (the dissolve mask) are copied.
  EXPECT_EQ(held_reads, (std::vector<std::string>{"chara", "face"}));

  expect_same_scene(fresh, scene);
  for (std::uint16_t id : {10, 12, 13}) {
    ASSERT_TRUE(scene.graphs[id].image && fresh.graphs[id].image) << id;
    EXPECT_EQ(scene.graphs[id].image->pixels, fresh.graphs[id].image->pixels) << id;
    EXPECT_EQ(scene.graphs[id].restorable, fresh.graphs[id].restorable) << id;
    EXPECT_EQ(scene.graphs[id].width, fresh.graphs[id].width) << id;
    EXPECT_EQ(scene.graphs[id].origin_y, fresh.graphs[id].origin_y) << id;
  }
}

TEST_F(SceneTest, ApplyConvertsTypesDissolveAndFade) {
  auto s = scene.capture_snapshot_v1();
  s.prim.prims[5].type = 3;
  s.dissolve1.type = 5;
  s.dissolve2.duration = 0;
  ASSERT_TRUE(scene.apply_snapshot_v1(s, pack.reader()));
  EXPECT_EQ(scene.prims.get(5)->type, PrimType::PrimTypeNone);
  EXPECT_EQ(scene.dissolve.kind, 0);
  EXPECT_EQ(scene.dissolve2.duration, 1u);
}

TEST_F(SceneTest, DamagedRecordsAreRefusedWhole) {
  using Damage = std::function<void(MotionManagerSnapshotV1&)>;
  const std::pair<Damage, std::string> cases[] = {
      {[](auto& s) { s.colors.resize(255); },
       "apply_snapshot_v1: colour table holds 255 entries, expected 256"},
      {[](auto& s) { s.prim.prims[7].next = 4096; },
       "apply_snapshot_v1: prim 7 links to prim 4096 outside -1..4095"},
      {[](auto& s) { s.prim.prims[7].parent = -2; },
       "apply_snapshot_v1: prim 7 links to prim -2 outside -1..4095"},
      {[](auto& s) { s.prim.custom_root = 5000; }, "apply_snapshot_v1: custom root 5000 outside 0..4095"},
      {[](auto& s) {
         s.prim.prim_ids = {1, 4096};
       },
       "apply_snapshot_v1: prim id 4096 outside 0..4095"},
      {[](auto& s) { s.graphs[0].id = 4096; }, "apply_snapshot_v1: graph id 4096 outside 0..4095"},
      {[](auto& s) { s.parts.items.pop_back(); }, "apply_snapshot_v1: 63 parts items, expected 64"},
      {[](auto& s) { s.parts.motions.emplace_back(); },
       "apply_snapshot_v1: 9 parts switch slots, expected 8"},
      {[](auto& s) { s.parts.top = 9; }, "apply_snapshot_v1: parts free-slot stack top 9 above 8"},
      {[](auto& s) { s.parts.free_slots[3] = 8; }, "apply_snapshot_v1: parts free-slot stack names slot 8"},
      {[](auto& s) { s.parts.free_slots.pop_back(); },
       "apply_snapshot_v1: parts free-slot stack holds 7 slots, expected 8"},
  };
  MotionManager reference = scene;
  auto good = scene.capture_snapshot_v1();
  for (const auto& [damage, message] : cases) {
    auto bad = good;
    damage(bad);
    auto r = scene.apply_snapshot_v1(bad, pack.reader());
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message(), message);
    expect_same_scene(reference, scene);
  }
}

TEST_F(SceneTest, FailedRestoreLeavesTheSceneIntact) {
  MotionManager reference = scene;
  auto s = scene.capture_snapshot_v1();
  s.colors[9] = {9, 9, 9, 9};
  s.prim.prims[3].x = 77;
  pack.files.erase("face");  // the parts image can no longer be read
  auto r = scene.apply_snapshot_v1(s, pack.reader());
  ASSERT_FALSE(r);
  expect_same_scene(reference, scene);
  EXPECT_EQ(scene.prims.get(3)->x, 0);
}

TEST_F(SceneTest, UnloadRecordsReleasedGraph) {
  GraphBuff::unload(scene, 10);
  EXPECT_FALSE(scene.graphs[10].image);
  EXPECT_EQ(scene.graphs[10].tone_r, 100);  // tone kept
  EXPECT_EQ(scene.take_released_graph_ids(), (std::vector<std::uint16_t>{10}));
  EXPECT_TRUE(scene.released_graph_ids.empty());
}

TEST_F(SceneTest, GraphColorToneRestoresEvictedPixelsFirst) {
  scene.graph_color_tone(12, 50, 50, 50, pack.reader());
  EXPECT_EQ(scene.graphs[12].evicted, 0);
  EXPECT_EQ(scene.graphs[12].tone_r, 50);
  build_hit_mask(scene.graphs[10]);
  pack.files.clear();
  auto generation = scene.graphs[10].generation;
  scene.graph_color_tone(10, 50, 50, 50, pack.reader());  // restore fails: logged, nothing toned
  EXPECT_EQ(scene.graphs[10].evicted, 1);
  EXPECT_EQ(scene.graphs[10].generation, generation);
}

TEST_F(SceneTest, MarksPrimsShowingAGraph) {
  scene.prims.get_mut(2)->attr = 0;
  scene.prims.set_type(20, PrimType::PrimTypeText);
  {
    auto p = scene.prims.get_mut(20);
    p->text_index = 3;
    p->attr = 0;
  }
  scene.mark_prims_showing_graph(10);
  scene.mark_prims_showing_graph(4067);
  EXPECT_EQ(scene.prims.get(2)->attr, kAttrChanged);
  EXPECT_EQ(scene.prims.get(20)->attr, kAttrChanged);
}

TEST_F(SceneTest, HitTestUsesTheScenesGraphs) {
  // prim 2 shows graph 10 inside group 1 under the root, at (0, 0)
  scene.prims.get_mut(2)->draw = 1;
  EXPECT_TRUE(scene.hit_test(2, false, true, 5, 3));   // 24-bit: opaque everywhere
  EXPECT_FALSE(scene.hit_test(2, false, true, 6, 0));  // past its width
}

}  // namespace
}  // namespace velk
