// GraphLoad, GraphRGB and PrimSetClip through the registry, with images read
// from a pack written by packtool holding HZC1 files written by hzc1tool.
#include <gtest/gtest.h>

#include "scene_syscall_fixtures.hpp"

namespace velk::scene_syscalls_test {
namespace {

using hzc1tool::Kind;

// graph.bin: "bg.hzc1" (6 x 4, offset 2, 3), "small.hzc1" (2 x 2), "mask.hzc1"
// (an 8-bit mask GraphLoad does not take) and "broken.hzc1" (a cut file).
class GraphLoadTest : public ::testing::Test {
 protected:
  // Writes the pack to a temporary directory and opens it, so the calls go through real files. The
  // broken image keeps only the first half of its bytes: it can be found and read, but not
  // decoded.
  void SetUp() override {
    bg_ = rgba_pattern(6, 4, 40);
    auto broken = hzc1_image(Kind::Single32Bit, 6, 4, {bg_});
    broken.resize(broken.size() / 2);
    write_pack(dir_.path(), "graph",
               {{"bg.hzc1", hzc1_image(Kind::Single32Bit, 6, 4, {bg_}, 2, 3)},
                {"small.hzc1", hzc1_image(Kind::Single24Bit, 2, 2, {rgba_pattern(2, 2, 1)})},
                {"mask.hzc1", hzc1_image(Kind::Single8Bit, 2, 2, {rgba_pattern(2, 2, 1)})},
                {"broken.hzc1", broken}});
    open_packs(world_, dir_.path());
  }

  // Returns a reference into the live table, so it shows the effect of later calls. A test that
  // needs the earlier state has to take a copy.
  const GraphBuff& graph(int id) { return world_.motion_manager.graphs[id]; }

  // Members are destroyed in reverse order, so the world that opened the packs goes before the
  // directory that holds them.
  TempDir dir_{"graph"};
  World world_;
  std::vector<std::uint8_t> bg_;
};

TEST_F(GraphLoadTest, LoadsAnImageFromAPack) {
  EXPECT_EQ(call_ok(world_, "GraphLoad", {I(7), S("graph/bg.hzc1")}), "Nil");
  const GraphBuff& g = graph(7);
  EXPECT_EQ(g.loaded, 1);
  EXPECT_EQ(g.kind, kGraphFileColour);
  EXPECT_EQ(g.path, "graph/bg.hzc1");
  // The offset (2, 3) comes from the image file, while the tone starts at the neutral 100 for each
  // channel.
  EXPECT_EQ(std::tie(g.width, g.height, g.offset_x, g.offset_y), std::make_tuple(6, 4, 2, 3));
  EXPECT_EQ(std::tie(g.tone_r, g.tone_g, g.tone_b), std::make_tuple(100, 100, 100));
  ASSERT_TRUE(g.image.has_value());
  EXPECT_EQ(g.image->pixels, bg_);
}

TEST_F(GraphLoadTest, GraphLoad2AndConstStringPathsAndCaseFreeNamesLoadTheSame) {
  // The path differs from the packed name in case and uses a backslash, yet it must find
  // small.hzc1, whose width is 2.
  call_ok(world_, "GraphLoad2", {I(8), CS("GRAPH\\Small.HZC1")});
  EXPECT_EQ(graph(8).loaded, 1);
  EXPECT_EQ(graph(8).width, 2);
}

// A load must mark the prims that show the graph, whether directly as a sprite or through a text
// slot, and leave the others alone.
TEST_F(GraphLoadTest, MarksThePrimsShowingTheGraph) {
  call_ok(world_, "PrimSetSprt", {I(5), I(7)});
  call_ok(world_, "PrimSetSprt", {I(6), I(8)});
  call_ok(world_, "PrimSetText", {I(9), I(3)});
  call_ok(world_, "PrimSetTile", {I(10), I(7)});  // a tile whose colour is 7 does not show graph 7
  // Prims 9 and 0 carry a change mark before the loads, so it is cleared here. Otherwise the
  // checks couldn't tell an old mark from one set by GraphLoad.
  world_.motion_manager.prims.get_mut(9)->attr = 0;
  world_.motion_manager.prims.get_mut(0)->attr = 0;

  call_ok(world_, "GraphLoad", {I(7), S("graph/bg.hzc1")});
  call_ok(world_, "GraphLoad", {I(4067), S("graph/small.hzc1")});  // text slot 3's graph

  auto attr = [&](int id) { return world_.motion_manager.prims.get(id)->attr; };
  EXPECT_EQ(attr(5), kAttrChanged);
  EXPECT_EQ(attr(6), 0u);
  EXPECT_EQ(attr(9), kAttrChanged);
  EXPECT_EQ(attr(10), kAttrChanged);  // set by PrimSetTile, untouched since
  EXPECT_EQ(attr(0), 0u);
}

TEST_F(GraphLoadTest, NilPathEmptiesTheSlotAndReleasesItsTexture) {
  call_ok(world_, "GraphLoad", {I(7), S("graph/bg.hzc1")});
  call_ok(world_, "GraphRGB", {I(7), I(50), I(60), I(70)});
  std::uint64_t generation = graph(7).generation;

  // Leaving out the path passes Nil, which unloads the slot instead of failing.
  EXPECT_EQ(call_ok(world_, "GraphLoad", {I(7)}), "Nil");
  EXPECT_EQ(graph(7).loaded, 0);
  EXPECT_FALSE(graph(7).image.has_value());
  EXPECT_TRUE(graph(7).path.empty());
  EXPECT_EQ(graph(7).generation, generation + 1);
  EXPECT_EQ(graph(7).tone_r, 50);  // the tone stays
  // The emptied slot's id is queued in released_graph_ids, and the generation rises by one, so the
  // change is visible even though no new image took its place.
  EXPECT_EQ(world_.motion_manager.released_graph_ids, std::vector<std::uint16_t>{7});
}

TEST_F(GraphLoadTest, ReadAndDecodeFailuresComeBackAsErrorsAndKeepTheOldImage) {
  call_ok(world_, "GraphLoad", {I(7), S("graph/bg.hzc1")});
  // This is a copy, because a reference would follow the slot and make the comparisons below
  // meaningless.
  const GraphBuff before = graph(7);
  // The paths cover four failures: no such file, no such pack, a cut image and a refused image
  // type. In each case the slot must keep its path, generation and pixels, so it may only be
  // changed once decoding has succeeded.
  for (const char* path : {"graph/missing.hzc1", "nopack/bg.hzc1", "graph/broken.hzc1", "graph/mask.hzc1"}) {
    LogRecorder log;
    auto r = call(world_, "GraphLoad", {I(7), S(path)});
    EXPECT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(log.messages(kGraphTarget).empty()) << "the interpreter reports it, not the handler";
    const GraphBuff& g = graph(7);
    EXPECT_EQ(g.path, before.path);
    EXPECT_EQ(g.generation, before.generation);
    EXPECT_EQ(g.image->pixels, before.image->pixels);
  }
}

// Channels are checked one by one: 250 and -1 are out of range and become the neutral 100, while
// 200 is taken as given.
TEST_F(GraphLoadTest, GraphRGBTonesWithOutOfRangeChannelsNeutral) {
  call_ok(world_, "GraphLoad", {I(7), S("graph/bg.hzc1")});
  call_ok(world_, "GraphRGB", {I(7), I(250), I(-1), I(200)});
  EXPECT_EQ(std::tie(graph(7).tone_r, graph(7).tone_g, graph(7).tone_b), std::make_tuple(100, 100, 200));
  EXPECT_EQ(graph(7).restorable, 0);
  // Pixel (1, 0) is opaque: red and green as loaded, blue raised by the full
  // 100 % above neutral (c + 100 x 255 / 255), limited to the alpha.
  const auto& px = graph(7).image->pixels;
  // Pixel (1, 0) starts at byte 4, with red, green and blue at bytes 4, 5 and 6.
  EXPECT_EQ(px[4 + 0], bg_[4 + 0]);
  EXPECT_EQ(px[4 + 1], bg_[4 + 1]);
  EXPECT_EQ(px[4 + 2], std::min(255, bg_[4 + 2] + 100));
}

TEST_F(GraphLoadTest, GraphRGBReadsEvictedPixelsBackFirst) {
  call_ok(world_, "GraphLoad", {I(7), S("graph/bg.hzc1")});
  // Evicts the pixels, so the tone has nothing to work on until the image has been read from the
  // pack again.
  build_hit_mask(world_.motion_manager.graphs[7]);
  ASSERT_EQ(graph(7).evicted, 1);
  call_ok(world_, "GraphRGB", {I(7), I(0), I(100), I(100)});
  EXPECT_EQ(graph(7).evicted, 0);
  ASSERT_TRUE(graph(7).image.has_value());
  EXPECT_EQ(graph(7).image->pixels[4], 0);  // red toned to 0
  EXPECT_EQ(graph(7).tone_r, 0);
}

// The clip size is the window size divided by the whole part of the scale factor: 1920 / 2 = 960,
// while 1.5 counts as 1. A factor of 0.5 would truncate to 0, so the lower limit of 1 also
// prevents a division by zero.
TEST(PrimSetClip, SizesThePrimToTheWindowInScriptUnits) {
  struct {
    std::uint32_t w, h;
    double scale;
    std::int16_t clip_w, clip_h;
  } cases[] = {
      {1920, 1080, 1.5, 1920, 1080},  // the factor truncates to 1
      {1920, 1080, 2.0, 960, 540},
      {800, 600, 0.5, 800, 600},  // below 1: counts as 1
  };
  for (const auto& c : cases) {
    World world;
    // The prim starts with a position, a source, a UV offset and a depth. The clip must reset u
    // and v to 0 and replace the size, but keep the position, the source id and the depth mark.
    call_ok(world, "PrimSetSprt", {I(1023), I(4), I(1), I(2)});
    call_ok(world, "PrimSetUV", {I(1023), I(3), I(4)});
    call_ok(world, "PrimSetZ", {I(1023), I(500)});
    world.window_size = {c.w, c.h};
    world.scale_factor = c.scale;
    call_ok(world, "PrimSetClip", {I(1023)});
    Prim p = *world.motion_manager.prims.get(1023);
    EXPECT_EQ(std::tie(p.u, p.v, p.w, p.h), std::make_tuple(0, 0, c.clip_w, c.clip_h)) << c.scale;
    EXPECT_EQ(p.type, PrimType::PrimTypeSprt);
    EXPECT_EQ(p.attr, kAttrOwnSource | kAttrDepth | kAttrChanged);
    EXPECT_EQ(std::tie(p.x, p.y, p.src_id), std::make_tuple(1, 2, 4));
  }
}

}  // namespace
}  // namespace velk::scene_syscalls_test
