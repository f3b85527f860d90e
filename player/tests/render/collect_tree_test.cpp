// The prim tree walk and the quads it makes, without a GPU.
#include <gtest/gtest.h>

#include <cmath>

#include "render_test_support.hpp"
#include "velk_render/srgb.hpp"

namespace velk {
namespace {

using render_test::FakeTextureHost;
using rendering::DrawCmd;
using rendering::PrimCollector;
using rendering::PrimScene;
using rendering::QuadList;
using rendering::QuadSource;

// Runs the prim tree walk on the CPU and checks the resulting quads. A test builds prims, colours
// and graphs in scene, then run() walks them into quads, where vertices and draw commands can be
// read back. The collector is sized 640 x 480, which becomes visible where a quad covers the whole
// frame. Later tests skip the walk and call QuadList or quad_corners directly.
struct Walk {
  MotionManager scene;
  FakeTextureHost host;
  QuadList quads;
  PrimCollector collector{640, 480};

  void run(std::int32_t root = 0, std::span<const rendering::SnowDrawSource> snow = {}) {
    // Both resets come before the walk: leftover quads would shift the indices the tests read, and
    // the collector remembers which prims it finished in the current pass and does not draw their
    // children again.
    quads.clear();
    collector.begin_pass();
    PrimScene view{&scene.prims, &scene.colors, scene.graphs, snow, {}};
    collector.collect_tree(view, root, host, quads);
  }
  // Top-left corner of quad i (its second vertex is M(0, 0)).
  std::pair<float, float> top_left(std::size_t i) const {
    // A quad takes six vertices (two triangles), so quad i starts at i * 6; for quad 2 the
    // top-left corner is vertex 13 and the bottom-right one is vertex 14.
    const auto& v = quads.vertices()[i * 6 + 1];
    return {v.x, v.y};
  }
  // Bottom-right corner (the third vertex is M(w, h)).
  std::pair<float, float> bottom_right(std::size_t i) const {
    const auto& v = quads.vertices()[i * 6 + 2];
    return {v.x, v.y};
  }
};

// The distinct x positions identify the tiles, so the order of the quads shows the order of the
// walk. Group 1 is walked but makes no quad, hence four quads from five prims.
TEST(CollectTree, PreOrderWithSiblingsInListOrderAndZIgnored) {
  Walk w;
  render_test::make_group(w.scene, 1, 0, 0, 0);
  render_test::make_tile(w.scene, 2, 1, 0, 0, 4, 4, 2);
  render_test::make_tile(w.scene, 3, 1, 10, 0, 4, 4, 2);
  render_test::make_tile(w.scene, 4, 2, 20, 0, 4, 4, 2);  // child of 2: drawn right after 2
  render_test::make_tile(w.scene, 5, 0, 30, 0, 4, 4, 2);
  // If siblings were sorted by z, these values would move 3 ahead of 2 and 5 ahead of the whole
  // group.
  w.scene.prims.get_mut(3)->z = -100;
  w.scene.prims.get_mut(5)->z = -500;
  w.run();
  ASSERT_EQ(w.quads.draw_cmds().size(), 4u);
  std::vector<float> xs;
  for (std::size_t i = 0; i < 4; ++i) xs.push_back(w.top_left(i).first);
  // 2, then its child 4 (at 0 + 20), then 3, then 5.
  EXPECT_EQ(xs, (std::vector<float>{0, 20, 10, 30}));
}

// The tile's corner is the sum of its own position and those of both groups: x 100 + 10 + 1 = 111,
// y 50 + 5 + 2 = 57. Its 8 x 6 size then gives (119, 63).
TEST(CollectTree, GroupOffsetsAccumulate) {
  Walk w;
  render_test::make_group(w.scene, 1, 0, 100, 50);
  render_test::make_group(w.scene, 2, 1, 10, 5);
  render_test::make_tile(w.scene, 3, 2, 1, 2, 8, 6, 2);
  w.run();
  ASSERT_EQ(w.quads.draw_cmds().size(), 1u);
  EXPECT_EQ(w.top_left(0), (std::pair<float, float>{111, 57}));
  EXPECT_EQ(w.bottom_right(0), (std::pair<float, float>{119, 63}));
}

TEST(CollectTree, DrawZeroHidesTheSubtree) {
  Walk w;
  render_test::make_group(w.scene, 1, 0, 0, 0);
  render_test::make_tile(w.scene, 2, 1, 0, 0, 4, 4, 2);
  render_test::make_tile(w.scene, 3, 0, 0, 0, 4, 4, 2);
  // Only the group is switched off. Tile 2 keeps its own draw flag and still disappears because
  // its parent is not entered; tile 3, a child of the root, is the one quad left.
  w.scene.prims.get_mut(1)->draw = 0;
  w.run();
  EXPECT_EQ(w.quads.draw_cmds().size(), 1u);
}

TEST(CollectTree, TileColourIsLinearisedAndAlphaMultiplied) {
  Walk w;
  w.scene.colors.item(7) = ColorItem{128, 64, 32, 255};
  render_test::make_tile(w.scene, 1, 0, 0, 0, 4, 4, 7, 51);
  w.run();
  ASSERT_EQ(w.quads.draw_cmds().size(), 1u);
  const auto& v = w.quads.vertices()[0];
  // The colour channels go from sRGB to linear and are not premultiplied by alpha. Alpha stays
  // linear: the colour's 255 / 255 times the prim's 51 / 255 gives 0.2.
  EXPECT_FLOAT_EQ(v.r, render::srgb_u8_to_linear(128));
  EXPECT_FLOAT_EQ(v.g, render::srgb_u8_to_linear(64));
  EXPECT_FLOAT_EQ(v.b, render::srgb_u8_to_linear(32));
  EXPECT_FLOAT_EQ(v.a, 0.2f);
  EXPECT_EQ(w.quads.draw_cmds()[0].source, QuadSource::White);
  EXPECT_FLOAT_EQ(v.u, 0.5f);
}

TEST(CollectTree, TileWithZeroSizeOrRotationKeepsItsRectangle) {
  Walk w;
  render_test::make_tile(w.scene, 1, 0, 0, 0, 0, 4, 2);  // w 0: nothing
  render_test::make_tile(w.scene, 2, 0, 5, 6, 4, 4, 2);
  // Angle and zoom would move the corners of a sprite, but a tile ignores both: it still spans (5,
  // 6) to (5 + 4, 6 + 4).
  w.scene.prims.get_mut(2)->angle = 900;
  w.scene.prims.get_mut(2)->factor_x = 3000;
  w.run();
  ASSERT_EQ(w.quads.draw_cmds().size(), 1u);
  EXPECT_EQ(w.top_left(0), (std::pair<float, float>{5, 6}));
  EXPECT_EQ(w.bottom_right(0), (std::pair<float, float>{9, 10}));
}

// A sprt link makes a prim borrow the content and children of another while keeping its own
// position and alpha. The target remains an ordinary prim in the tree, so it is also drawn when
// the walk reaches it.
TEST(CollectTree, SprtChainDrawsTheLinkedPrimAtTheOwnPositionAndOnce) {
  Walk w;
  render_test::fill_graph(w.scene, 9, 16, 8, 255, 0, 0, 255);
  render_test::make_group(w.scene, 1, 0, 40, 30);        // A, drawn as B
  render_test::make_sprite(w.scene, 2, 0, 500, 500, 9);  // B, reached again later: its own quad only
  render_test::make_tile(w.scene, 3, 2, 1, 1, 2, 2, 2);  // B's child
  w.scene.prims.get_mut(1)->sprt = 2;
  w.scene.prims.get_mut(1)->alpha = 128;
  w.run();
  // A as B, B's child at A's position, then B itself; B's child, finished in
  // this pass, is not drawn a second time.
  ASSERT_EQ(w.quads.draw_cmds().size(), 3u);
  // B's own quad comes last, at its own position. If its child were walked again, a fourth quad
  // would appear at (501, 501).
  EXPECT_EQ(w.top_left(2), (std::pair<float, float>{500, 500}));
  EXPECT_EQ(w.quads.draw_cmds()[0].source, QuadSource::Graph);
  EXPECT_EQ(w.quads.draw_cmds()[0].graph_id, 9);
  EXPECT_EQ(w.top_left(0), (std::pair<float, float>{40, 30}));
  // The alpha comes from A, which was set to 128, and not from the sprite it is drawn as.
  EXPECT_NEAR(w.quads.vertices()[0].a, 128.0f / 255.0f, 1e-6);
  EXPECT_EQ(w.top_left(1), (std::pair<float, float>{41, 31}));  // B's child under A's position
}

// A damaged link costs only the branch it belongs to: the walk logs one message, drops that link
// and goes on with what is still reachable.
TEST(CollectTree, BrokenLinksAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    void (*setup)(MotionManager&);
    const char* message;
    std::size_t quads;
  };
  // The quad counts show how much survives. In the cycle, tile 2 is drawn before its link back to
  // 1 is refused, and sibling 3 still follows. A bad sprt loses prim 1 but not its sibling. In the
  // sprt loop, tile 2 has parent -1 and is not in the tree, so nothing is left. With a bad next
  // id, the tile holding it is drawn first.
  const Case cases[] = {
      {"cycle",
       [](MotionManager& s) {
         render_test::make_group(s, 1, 0, 0, 0);
         render_test::make_tile(s, 2, 1, 0, 0, 2, 2, 2);
         s.prims.get_mut(2)->first_child = 1;  // 1 -> 2 -> 1
         render_test::make_tile(s, 3, 0, 0, 0, 2, 2, 2);
       },
       "collect_tree: cycle detected at prim_id 1", 2},
      {"bad sprt",
       [](MotionManager& s) {
         render_test::make_tile(s, 1, 0, 0, 0, 2, 2, 2);
         // Link ids are reported as unsigned 16-bit values, so -5 appears in the message as 65536
         // - 5 = 65531.
         s.prims.get_mut(1)->sprt = -5;
         render_test::make_tile(s, 2, 0, 0, 0, 2, 2, 2);
       },
       "collect_tree: invalid sprt id 65531 under prim_id 1", 1},
      {"sprt loop",
       [](MotionManager& s) {
         render_test::make_tile(s, 1, 0, 0, 0, 2, 2, 2);
         render_test::make_tile(s, 2, -1, 0, 0, 2, 2, 2);
         s.prims.get_mut(1)->sprt = 2;
         s.prims.get_mut(2)->sprt = 2;
       },
       "collect_tree: sprt chain loops under prim_id 1", 0},
      {"bad child",
       [](MotionManager& s) {
         render_test::make_group(s, 1, 0, 0, 0);
         render_test::make_tile(s, 2, 1, 0, 0, 2, 2, 2);
         s.prims.get_mut(2)->next = 5000;
       },
       "collect_tree: invalid child id 5000 under prim_id 1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk w;
    c.setup(w.scene);
    // The capture starts after the setup, so the count covers just the messages of the walk
    // itself.
    render_test::LogLines log;
    w.run();
    EXPECT_EQ(log.count(c.message), 1);
    EXPECT_EQ(w.quads.draw_cmds().size(), c.quads);
  }
}

// The tree is 4095 levels deep, one prim per level, so a walk that called itself for each level
// would need that many stack frames.
TEST(CollectTree, DeepChainUsesNoRecursion) {
  Walk w;
  int parent = 0;
  for (int id = 1; id < 4096; ++id) {
    render_test::make_group(w.scene, id, parent, 1, 0);
    parent = id;
  }
  // Prim 4095 already exists as the last group of the chain. Making it again with parent -1 turns
  // it into a tile without unlinking it, which is why it is still reached below group 4094.
  render_test::make_tile(w.scene, 4095, -1, 0, 0, 1, 1, 2);
  w.run();
  ASSERT_EQ(w.quads.draw_cmds().size(), 1u);
  EXPECT_EQ(w.top_left(0).first, 4094.0f);  // 4094 groups one pixel apart
}

// Clipping the source also moves the quad, so the visible pixels stay where they would be
// unclipped. Source columns -10 to 30 become 0 to 30 and the left edge moves from 0 to 10; rows 20
// to 120 end at the image height 50, leaving 30.
TEST(CollectTree, SpriteSourceRectangleClipsAndEmptyClipDropsChildren) {
  Walk w;
  render_test::fill_graph(w.scene, 3, 100, 50, 1, 2, 3, 255);
  render_test::make_sprite(w.scene, 1, 0, 0, 0, 3);
  {
    auto p = w.scene.prims.get_mut(1);
    p->attr = kAttrOwnSource;
    p->u = -10;  // 10 pixels cut on the left
    p->v = 20;
    p->w = 40;
    p->h = 100;  // clipped to 30 by the image
  }
  render_test::make_sprite(w.scene, 2, 0, 0, 0, 3);
  {
    auto p = w.scene.prims.get_mut(2);
    p->attr = kAttrOwnSource;
    p->u = 200;  // wholly outside
  }
  render_test::make_tile(w.scene, 4, 2, 0, 0, 2, 2, 2);  // not drawn with its parent's empty clip
  w.run();
  ASSERT_EQ(w.quads.draw_cmds().size(), 1u);
  EXPECT_EQ(w.top_left(0), (std::pair<float, float>{10, 0}));
  EXPECT_EQ(w.bottom_right(0), (std::pair<float, float>{40, 30}));
  const auto& tl = w.quads.vertices()[1];
  const auto& br = w.quads.vertices()[2];
  EXPECT_FLOAT_EQ(tl.u, 0.0f);
  EXPECT_FLOAT_EQ(tl.v, 20.0f / 50.0f);
  EXPECT_FLOAT_EQ(br.u, 30.0f / 100.0f);
  EXPECT_FLOAT_EQ(br.v, 1.0f);
}

// Negative source ids select something other than a numbered graph: -2 is the movie graph, -3 the
// previous frame at full screen size, and -1 draws nothing, so three sprites give two quads.
TEST(CollectTree, SpecialSourceIds) {
  Walk w;
  render_test::fill_graph(w.scene, kMovieGraphId, 4, 4, 1, 1, 1, 255);
  render_test::make_sprite(w.scene, 1, 0, 0, 0, -2);
  render_test::make_sprite(w.scene, 2, 0, 0, 0, -3);
  render_test::make_sprite(w.scene, 3, 0, 0, 0, -1);
  w.run();
  ASSERT_EQ(w.quads.draw_cmds().size(), 2u);
  EXPECT_EQ(w.quads.draw_cmds()[0].graph_id, kMovieGraphId);
  EXPECT_EQ(w.quads.draw_cmds()[1].source, QuadSource::PrevFrame);
  EXPECT_EQ(w.bottom_right(1), (std::pair<float, float>{640, 480}));
  // The walk also records that a previous-frame quad was made, so the caller can tell that this
  // picture is needed.
  EXPECT_TRUE(w.collector.needs_prev_frame());
}

TEST(CollectTree, SnowFlakesScaleWithDepth) {
  Walk w;
  render_test::fill_graph(w.scene, 20, 9, 9, 255, 255, 255, 255);
  render_test::make_group(w.scene, 1, 0, 100, 100);
  // The prim is built as a group and then changed to snow, so its position (100, 100) becomes the
  // origin of the flakes. Its src_id is the index into the instances passed to run().
  w.scene.prims.set_type(1, PrimType::PrimTypeSnow);
  w.scene.prims.get_mut(1)->src_id = 0;
  std::vector<rendering::SnowFlake> flakes{{0, 0, 2000, 0}, {50, 0, 0, 0}};
  std::vector<std::uint16_t> order{0, 1};
  rendering::SnowDrawSource snow;
  snow.running = true;
  snow.args[3] = 20;   // base graph
  snow.args[4] = 100;  // size limits
  snow.args[5] = 100;
  snow.args[9] = 2;  // flakes
  snow.args[14] = 255;
  snow.flakes = flakes;
  snow.order = order;
  std::vector<rendering::SnowDrawSource> instances{snow};
  w.run(0, instances);
  ASSERT_EQ(w.quads.draw_cmds().size(), 2u);
  // Depth 2000: half of the 8-texel size, centred on (100, 100).
  EXPECT_EQ(w.top_left(0), (std::pair<float, float>{98, 98}));
  EXPECT_EQ(w.bottom_right(0), (std::pair<float, float>{102, 102}));
  // Depth 0: texel size.
  EXPECT_EQ(w.top_left(1), (std::pair<float, float>{146, 96}));
}

TEST(CollectTree, SnowGraphIdsPastTheTableDrawNothing) {
  // 65536 + 20 would read as graph 20 if the id were cut to 16 bits.
  Walk w;
  render_test::fill_graph(w.scene, 20, 9, 9, 255, 255, 255, 255);
  render_test::make_group(w.scene, 1, 0, 100, 100);
  w.scene.prims.set_type(1, PrimType::PrimTypeSnow);
  w.scene.prims.get_mut(1)->src_id = 0;
  rendering::SnowDrawSource snow;
  snow.running = true;
  snow.args[3] = 65536 + 20;
  snow.args[4] = 100;
  snow.args[5] = 100;
  snow.args[9] = 1;
  snow.args[14] = 255;
  std::vector<rendering::SnowFlake> flakes{{0, 0, 0, 0}};
  std::vector<std::uint16_t> order{0};
  snow.flakes = flakes;
  snow.order = order;
  std::vector<rendering::SnowDrawSource> instances{snow};
  w.run(0, instances);
  // The same setup with id 20 does draw in the test above, so the empty result comes from the
  // graph id alone.
  EXPECT_TRUE(w.quads.draw_cmds().empty());
}

TEST(QuadList, StopsAtTheQuadLimitWithOneWarning) {
  QuadList quads;
  render_test::LogLines log;
  std::size_t pushed = 0;
  for (std::size_t i = 0; i < QuadList::kMaxQuads + 10; ++i) {
    // push_quad reports whether the quad was stored. The ten pushes past the limit return false,
    // and together they log a single line.
    pushed += quads.push_quad({}, 1, 1, {}, {1, 1, 1, 1}, QuadSource::White, 0, 0) ? 1 : 0;
  }
  EXPECT_EQ(pushed, QuadList::kMaxQuads);
  EXPECT_TRUE(quads.overflowed());
  EXPECT_EQ(log.lines.size(), 1u);
}

// [SECTION] quad_corners

std::pair<float, float> apply(const render::Mat4& m, float x, float y) {
  // The matrix is column-major: elements 0 and 1 are the x axis, 4 and 5 the y axis, 12 and 13 the
  // translation.
  return {m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
}

TEST(QuadCorners, RotationAndZoomTurnAboutTheOrigin) {
  Prim p;
  p.angle = 900;  // a quarter turn (clockwise on a y-down screen)
  p.factor_x = 2000;
  p.factor_y = 2000;
  // Position, offset and origin add up to the fixed point: 10 + 5 + 4 = 19 and 20 + 5 + 4 = 29.
  // Angles are in tenths of a degree and a zoom factor of 1000 means unscaled, so 2000 doubles.
  auto m = rendering::quad_corners(640, 480, p, 10, 20, 5, 5, 0, 0, 4, 4, {});
  auto [ox, oy] = apply(m, 4, 4);  // the origin point stays put at pos + origin
  EXPECT_NEAR(ox, 19, 1e-4);
  EXPECT_NEAR(oy, 29, 1e-4);
  auto [x, y] = apply(m, 5, 4);  // one pixel right of the origin: angle -90 deg, then twice the size
  EXPECT_NEAR(x, 19, 1e-4);
  EXPECT_NEAR(y, 27, 1e-4);
}

TEST(QuadCorners, ImageOffsetShiftsTheQuad) {
  Prim p;
  // With no turn or zoom, the prim offset and the image offset simply add: 100 + 7 and 50 + 3.
  auto m = rendering::quad_corners(640, 480, p, 0, 0, 100, 50, 7, 3, 0, 0, {});
  auto [x, y] = apply(m, 0, 0);
  EXPECT_FLOAT_EQ(x, 107);
  EXPECT_FLOAT_EQ(y, 53);
}

TEST(QuadCorners, DepthPlacementCountsFromTheScreenCentre) {
  Prim p;
  p.attr = kAttrDepth;
  p.z = 2000;
  rendering::V3dCamera camera{0, 0, 0};
  auto m = rendering::quad_corners(640, 480, p, 0, 0, 100, 0, 0, 0, 0, 0, camera);
  auto [x, y] = apply(m, 0, 0);
  // The offset is measured from the screen centre and scaled by 1000 / z, so 100 at depth 2000
  // lands at 320 + 50 = 370.
  EXPECT_FLOAT_EQ(x, 320 + 100 * 0.5f);
  EXPECT_FLOAT_EQ(y, 240);
  auto [x1, y1] = apply(m, 10, 0);
  EXPECT_FLOAT_EQ(x1 - x, 5);  // scaled by 1000 / 2000
  (void)y1;
  // The camera shifts the picture by -1000 x camera / dz; z equal to the camera's counts as dz 1.
  camera = {200, 0, 1000};
  auto shifted = rendering::quad_corners(640, 480, p, 0, 0, 100, 0, 0, 0, 0, 0, camera);
  // Here dz is 2000 - 1000 = 1000, so the scale is 1 and the result is 320 - 100 = 220.
  EXPECT_FLOAT_EQ(apply(shifted, 0, 0).first, 320 + (100 - 200) * 1.0f);
  p.z = 1000;
  auto flat = rendering::quad_corners(640, 480, p, 0, 0, 0, 0, 0, 0, 0, 0, rendering::V3dCamera{0, 0, 1000});
  // With dz taken as 1 the scale is 1000 / 1, so one image pixel becomes 1000 screen pixels wide
  // and the division stays finite.
  EXPECT_FLOAT_EQ(apply(flat, 1, 0).first - apply(flat, 0, 0).first, 1000.0f);
}

}  // namespace
}  // namespace velk
