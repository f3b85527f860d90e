// The parts syscalls (with multi-frame images from a pack) and ColorSet.
#include <gtest/gtest.h>

#include "scene_syscall_fixtures.hpp"

namespace velk::scene_syscalls_test {
namespace {

using hzc1tool::Kind;

// parts.bin: "face.hzc1", three 2 x 2 frames drawn at (1, 1); "base.hzc1", a
// 4 x 4 picture; "wide.hzc1", one 4 x 1 frame that does not fit at (1, 1).
// Graph 20 holds base.hzc1 and parts 1 is assigned to it.
class PartsTest : public ::testing::Test {
 protected:
  // The pack has to be written before open_packs reads the directory, and the two loads need it
  // open. Every test therefore starts with graph 20 holding the plain base picture, with no frame
  // of parts 1 copied in yet.
  void SetUp() override {
    // The seeds are 100, 120 and 140, while the base picture uses 0, so a comparison can tell
    // which frame was copied, or that none was.
    for (std::uint8_t f = 0; f < 3; ++f)
      frames_.push_back(rgba_pattern(2, 2, static_cast<std::uint8_t>(100 + 20 * f)));
    write_pack(dir_.path(), "parts",
               {{"face.hzc1", hzc1_image(Kind::Multi32Bit, 2, 2, frames_, 1, 1)},
                {"base.hzc1", hzc1_image(Kind::Single32Bit, 4, 4, {rgba_pattern(4, 4, 0)})},
                {"wide.hzc1", hzc1_image(Kind::Multi32Bit, 4, 1, {rgba_pattern(4, 1, 0)}, 1, 1)}});
    open_packs(world_, dir_.path());
    call_ok(world_, "GraphLoad", {I(20), S("parts/base.hzc1")});
    call_ok(world_, "PartsLoad", {I(1), S("parts/face.hzc1")});
    call_ok(world_, "PartsAssign", {I(1), I(20)});
  }

  // Looks the item up afresh on each call, so an assertion sees the table as the last syscall left
  // it. The id indexes the table directly and must be a valid parts id.
  const PartsItem& item(int id) { return world_.motion_manager.parts.borrow()->items()[id]; }
  const GraphBuff& graph20() { return world_.motion_manager.graphs[20]; }
  bool running(int id) {
    return world_.motion_manager.parts.borrow()->motion_running(static_cast<std::uint8_t>(id));
  }
  // Each active flag is 0 or 1, so the sum is the number of slots in use.
  int active_switches() {
    int n = 0;
    for (const auto& m : world_.motion_manager.parts.borrow()->motions()) n += m.active;
    return n;
  }
  // The 2 x 2 block of graph 20 at (1, 1).
  std::vector<std::uint8_t> block() {
    // Graph 20 is 4 pixels wide with 4 bytes a pixel, so row 1 gives bytes 20 to 27 and row 2
    // bytes 36 to 43. The 16 bytes have the layout of one entry of frames_ and compare with it
    // directly.
    std::vector<std::uint8_t> out;
    const auto& px = graph20().image->pixels;
    for (int y = 1; y < 3; ++y)
      out.insert(out.end(), px.begin() + (y * 4 + 1) * 4, px.begin() + (y * 4 + 3) * 4);
    return out;
  }

  // Declared before world_ and so destroyed after it: the directory outlives the world that opened
  // packs in it.
  TempDir dir_{"parts"};
  World world_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

TEST_F(PartsTest, LoadAndAssignFillTheItem) {
  EXPECT_EQ(item(1).loaded, 1);
  EXPECT_EQ(item(1).path, "parts/face.hzc1");
  EXPECT_EQ(item(1).texture.frame_count, 3u);
  EXPECT_EQ(item(1).graph_id, 20);
  call_ok(world_, "PartsAssign", {I(1), I(4096)});  // out of range: the graph id stays
  EXPECT_EQ(item(1).graph_id, 20);
}

TEST_F(PartsTest, SelectCopiesTheFrameIntoTheGraph) {
  // Copied before the call, because graph20() refers to the live buffer and would show the new
  // count afterwards.
  std::uint64_t generation = graph20().generation;
  EXPECT_EQ(call_ok(world_, "PartsSelect", {I(1), I(2)}), "Nil");
  EXPECT_EQ(block(), frames_[2]);
  EXPECT_EQ(graph20().modified, 1);
  EXPECT_EQ(graph20().restorable, 0);
  EXPECT_EQ(graph20().generation, generation + 1);

  // Entries past the frames, or not Ints, select nothing.
  for (const Variant& entry : {I(3), I(256), S("1"), Nil()}) {
    // I(3) is one past the last frame, I(256) would become frame 0 if cut to 8 bits, and S("1")
    // would become frame 1 if parsed. The block must still show frame 2 after each.
    ASSERT_TRUE(dispatch_syscall(world_, "PartsSelect", {I(1), entry}).has_value());
    EXPECT_EQ(block(), frames_[2]) << entry.debug();
  }
}

TEST_F(PartsTest, SelectChangesNothingOnAnEmptyGraphOrAFrameThatDoesNotFit) {
  call_ok(world_, "PartsAssign", {I(1), I(21)});  // graph 21 is empty
  call_ok(world_, "PartsSelect", {I(1), I(0)});
  EXPECT_EQ(world_.motion_manager.graphs[21].loaded, 0);

  // At x = 1 a frame 4 pixels wide covers columns 1 to 4, but the graph ends at column 3. The
  // whole copy is dropped, not clipped, and modified stays 0.
  call_ok(world_, "PartsLoad", {I(2), S("parts/wide.hzc1")});
  call_ok(world_, "PartsAssign", {I(2), I(20)});
  auto before = graph20().image->pixels;
  call_ok(world_, "PartsSelect", {I(2), I(0)});
  EXPECT_EQ(graph20().image->pixels, before);
  EXPECT_EQ(graph20().modified, 0);
}

TEST_F(PartsTest, LoadWithNilDropsTheFramesSoSelectFindsNone) {
  // Paused first, so that the check below shows the load clearing the flag.
  call_ok(world_, "PartsMotionPause", {I(1), I(1)});
  // The missing path counts as Nil. The item still ends up loaded, only without frames, so loaded
  // = 1 does not promise that a select will find one.
  call_ok(world_, "PartsLoad", {I(1)});
  EXPECT_EQ(item(1).loaded, 1);
  EXPECT_EQ(item(1).paused, 0);
  EXPECT_TRUE(item(1).texture.frames.empty());
  auto before = graph20().image->pixels;
  call_ok(world_, "PartsSelect", {I(1), I(1)});
  EXPECT_EQ(graph20().image->pixels, before);
}

TEST_F(PartsTest, LoadOfAnUnreadableOrUndecodableFileKeepsTheItem) {
  call_ok(world_, "PartsRGB", {I(1), I(50), I(100), I(100)});
  // Three ways to fail: an entry the pack lacks, a Single32Bit image, which parts do not take, and
  // a value that is no path. The syscall itself succeeds each time.
  for (const Variant& path : {S("parts/missing.hzc1"), S("parts/base.hzc1"), F(1.0f)}) {
    // Started again in each round, since the load before it stopped the switch.
    call_ok(world_, "PartsMotion", {I(1), I(0), I(100)});
    call_ok(world_, "PartsLoad", {I(1), path});
    EXPECT_EQ(item(1).path, "parts/face.hzc1") << path.debug();
    EXPECT_EQ(item(1).tone_r, 50);
    EXPECT_EQ(item(1).texture.frames.size(), 3u);
    EXPECT_FALSE(running(1)) << "the switch stops in every case";
  }
}

TEST_F(PartsTest, RGBTonesTheFramesWithOutOfRangeChannelsNeutral) {
  // 300 is out of range and "g" is no Int, so both channels become 100, which leaves a colour as
  // it is. 0 is in range and removes the channel.
  call_ok(world_, "PartsRGB", {I(1), I(300), S("g"), I(0)});
  EXPECT_EQ(std::tie(item(1).tone_r, item(1).tone_g, item(1).tone_b), std::make_tuple(100, 100, 0));
  call_ok(world_, "PartsSelect", {I(1), I(0)});
  auto b = block();
  // Pixel (1, 0) of frame 0 is opaque: red and green as they were, blue gone.
  EXPECT_EQ(b[4 + 0], frames_[0][4 + 0]);
  EXPECT_EQ(b[4 + 1], frames_[0][4 + 1]);
  EXPECT_EQ(b[4 + 2], 0);

  call_ok(world_, "PartsRGB", {I(5), I(10), I(10), I(10)});  // not loaded: left as it is
  EXPECT_EQ(item(5).tone_r, 100);
}

TEST_F(PartsTest, EightSwitchesRunAtOnceAndANewOneReplacesItsPartsOwn) {
  // Only parts 1 is loaded, yet parts 2 to 8 get a switch too. The ninth finds no free slot and is
  // dropped without an error.
  for (int id = 1; id <= 9; ++id) call_ok(world_, "PartsMotion", {I(id), I(0), I(1000)});
  EXPECT_EQ(active_switches(), 8);
  EXPECT_FALSE(running(9));
  // The table is full here, so this works only because parts 3 gives up its own slot.
  call_ok(world_, "PartsMotion", {I(3), I(1), I(50)});  // replaces parts 3's switch
  EXPECT_EQ(active_switches(), 8);
  EXPECT_EQ(call_ok(world_, "PartsMotionTest", {I(3)}), "True");
  EXPECT_EQ(call_ok(world_, "PartsMotionTest", {I(9)}), "Nil");
}

TEST_F(PartsTest, AFreedSlotIsTheNextTaken) {
  for (int id = 1; id <= 3; ++id) call_ok(world_, "PartsMotion", {I(id), I(0), I(1000)});
  call_ok(world_, "PartsMotionStop", {I(2)});  // frees slot 1
  call_ok(world_, "PartsMotion", {I(4), I(0), I(1000)});
  // Slots count from 0: parts 1, 2 and 3 took slots 0, 1 and 2, and parts 4 lands in the freed
  // slot 1.
  const auto& m = world_.motion_manager.parts.borrow()->motions()[1];
  EXPECT_EQ(std::tie(m.parts_id, m.slot, m.active), std::make_tuple(4, 1, 1));
}

TEST_F(PartsTest, PartsZeroRunsButOnlyItsSideEffectStopsReachIt) {
  call_ok(world_, "PartsMotion", {I(0), I(0), I(1000)});
  EXPECT_TRUE(running(0));
  EXPECT_EQ(call_ok(world_, "PartsMotionTest", {I(0)}), "Nil");
  // Id 0 is refused by the stop and the test syscalls, so neither acts on the running switch.
  call_ok(world_, "PartsMotionStop", {I(0)});
  EXPECT_TRUE(running(0));
  for (const char* stopper : {"PartsSelect", "PartsAssign", "PartsLoad"}) {
    call_ok(world_, "PartsMotion", {I(0), I(0), I(1000)});
    // The string is no valid argument for these syscalls, yet the switch ends: they stop it
    // whether or not their own work succeeds.
    call_ok(world_, stopper, {I(0), S("not an entry, graph or file")});
    EXPECT_FALSE(running(0)) << stopper;
  }
}

// The motion subsystem's per-frame step, as it drives the timed switches.
void advance_switches(World& world, std::uint32_t ms) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> ended;
  // The mutable borrow ends with this statement, before parts_select works on the same manager.
  // Ended switches are collected here and applied afterwards.
  world.motion_manager.parts.borrow_mut()->update_motions(ms, ended);
  for (auto [id, entry] : ended) {
    ASSERT_TRUE(world.motion_manager.parts_select(id, entry, pack_reader_from(world.vfs)).has_value());
  }
}

TEST_F(PartsTest, ASwitchSelectsItsFrameWhenItEndsAndPauseHoldsIt) {
  call_ok(world_, "PartsMotion", {I(1), I(1), I(100)});
  call_ok(world_, "PartsMotionPause", {I(1), I(1)});
  // Five times the switch's length, but paused time does not count. If it did, the 60 ms step
  // below would end the switch.
  advance_switches(world_, 500);
  EXPECT_TRUE(running(1));
  EXPECT_NE(block(), frames_[1]);
  call_ok(world_, "PartsMotionPause", {I(1), I(0)});
  advance_switches(world_, 60);
  EXPECT_TRUE(running(1));
  // 60 + 40 reaches exactly 100 ms, which is enough to end it.
  advance_switches(world_, 40);
  EXPECT_FALSE(running(1));
  EXPECT_EQ(block(), frames_[1]);
}

TEST(ColorSet, SetsTheGivenBytesOfOneEntry) {
  World world;
  const auto& colors = world.motion_manager.colors;
  EXPECT_EQ(colors.item(1), (ColorItem{0, 0, 0, 255}));
  EXPECT_EQ(colors.item(2), (ColorItem{255, 255, 255, 255}));
  EXPECT_EQ(colors.item(3), (ColorItem{0, 0, 0, 0}));

  call_ok(world, "ColorSet", {I(3), I(10), I(20), I(30), I(40)});
  call_ok(world, "ColorSet", {I(3), I(255)});
  EXPECT_EQ(colors.item(3), (ColorItem{255, 20, 30, 40}));
  // An Int keeps its low 8 bits, so 300 becomes 44 and -1 becomes 255. The String and the Float
  // leave blue and alpha at 30 and 40.
  call_ok(world, "ColorSet", {I(3), I(300), I(-1), S("b"), F(1.0f)});
  EXPECT_EQ(colors.item(3), (ColorItem{44, 255, 30, 40}));
  call_ok(world, "ColorSet", {I(0), Nil(), Nil(), Nil(), I(255)});
  EXPECT_EQ(colors.item(0), (ColorItem{0, 0, 0, 255}));
  call_ok(world, "ColorSet", {I(255), I(1), I(2), I(3), I(4)});
  // The first byte goes lowest: 1, 2, 3, 4 packs to 0x04030201.
  EXPECT_EQ(ColorManager::pack(colors.item(255)), 0x04030201u);
}

}  // namespace
}  // namespace velk::scene_syscalls_test
