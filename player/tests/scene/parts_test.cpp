// Parts: timed switches with their free-slot stack, selection into a graph and tone.
#include <gtest/gtest.h>

#include "scene_fixtures.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/resources/parts_manager.hpp"

namespace velk {
namespace {

using Ended = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

// Distinct ids take slots in order from index 0, so the first eight starts fill the table and the
// ninth gets no slot. free_top reads 8 when all slots are taken and 0 when none is, so here it
// equals the number of switches holding a slot.
TEST(PartsMotionTest, EightSlotsAndTheNinthWaits) {
  PartsManager parts;
  for (std::uint8_t id = 1; id <= 9; ++id) parts.start_motion(id, id, 100);
  for (std::uint8_t id = 1; id <= 8; ++id) EXPECT_TRUE(parts.motion_running(id));
  EXPECT_FALSE(parts.motion_running(9));
  EXPECT_EQ(parts.free_top(), 8);
  // Id 3 was the third start and sits at index 2. The new switch reuses that slot, which is why it
  // can start while the table is full and why exactly one active entry for id 3 remains.
  parts.start_motion(3, 42, 50);  // replaces the running switch of parts id 3
  int running3 = 0;
  for (const auto& m : parts.motions()) running3 += m.active == 1 && m.parts_id == 3;
  EXPECT_EQ(running3, 1);
  EXPECT_EQ(parts.motions()[2].target_entry, 42);
}

// Ids 10, 11 and 12 take slots 0, 1 and 2. Only 11 has a duration of 10, so an update of 10 ends
// it and gives slot 1 back. The free slots are a stack, so the next start gets slot 1 before the
// untouched slot 3.
TEST(PartsMotionTest, FreedSlotIsTakenNext) {
  PartsManager parts;
  parts.start_motion(10, 1, 1000);
  parts.start_motion(11, 2, 10);
  parts.start_motion(12, 3, 1000);
  Ended ended;
  parts.update_motions(10, ended);
  EXPECT_EQ(ended, (Ended{{11, 2}}));
  parts.start_motion(13, 4, 1000);
  EXPECT_EQ(parts.motions()[1].parts_id, 13);
  EXPECT_EQ(parts.motions()[1].slot, 1);
}

TEST(PartsMotionTest, PauseDurationOneAndSkip) {
  PartsManager parts;
  parts.start_motion(5, 7, 1);
  parts.start_motion(6, 8, 300000);
  // The pause comes before the first update, so none of the elapsed time below counts for id 6
  // until it is resumed.
  parts.set_paused(6, 1);
  Ended ended;
  parts.update_motions(0, ended);  // zero elapsed does nothing
  EXPECT_TRUE(ended.empty());
  parts.update_motions(16, ended);
  EXPECT_EQ(ended, (Ended{{5, 7}}));
  ended.clear();
  parts.update_motions(0xFFFFFFFFu, ended);  // skip mode: paused switches still hold
  EXPECT_TRUE(ended.empty());
  parts.set_paused(6, 0);
  // The largest elapsed value finishes even the 300000 switch in one step, but only after the
  // pause is lifted.
  parts.update_motions(0xFFFFFFFFu, ended);
  EXPECT_EQ(ended, (Ended{{6, 8}}));
  EXPECT_EQ(parts.free_top(), 0);
  parts.stop_motion(6);  // nothing runs: nothing happens
  EXPECT_EQ(parts.free_top(), 0);
}

class PartsSelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graphs.resize(kGraphCount);
    std::vector<std::vector<std::uint8_t>> frames;
    // Each frame is 2 x 2 pixels of 4 bytes filled with one value, 40, 41 or 42, so a single byte
    // in the graph tells which frame was copied.
    for (std::uint8_t f = 0; f < 3; ++f) frames.push_back(std::vector<std::uint8_t>(2 * 2 * 4, 40 + f));
    pack.files["face"] = scene_test::hzc1_file(hzc1tool::Kind::Multi32Bit, 2, 2, frames, 1, 1);
    pack.files["bg"] =
        scene_test::hzc1_file(hzc1tool::Kind::Single32Bit, 4, 4, {std::vector<std::uint8_t>(64, 255)});
    ASSERT_TRUE(parts.load(2, "face", pack.files["face"]));
    parts.assign(2, 9);
    ASSERT_TRUE(load_nvsg_single(graphs[9], "bg", pack.files["bg"]));
  }
  scene_test::FakePack pack;
  PartsManager parts;
  std::vector<GraphBuff> graphs;
};

// The 2 x 2 frame has offset (1, 1) in the 4 x 4 graph, so it covers (1, 1) to (2, 2). A pixel's
// first byte is at (y * 4 + x) * 4, which is 20 for (1, 1).
TEST_F(PartsSelectTest, CopiesFrameAtOffsetAndMarksGraphModified) {
  auto generation = graphs[9].generation;
  ASSERT_TRUE(parts.select(graphs, 2, 1, pack.reader()));
  const auto& px = graphs[9].image->pixels;
  EXPECT_EQ(px[0], 255);               // (0, 0) untouched
  EXPECT_EQ(px[(1 * 4 + 1) * 4], 41);  // (1, 1) <- frame 1
  EXPECT_EQ(px[(2 * 4 + 2) * 4], 41);
  EXPECT_EQ(px[(3 * 4 + 3) * 4], 255);
  EXPECT_EQ(graphs[9].modified, 1);
  EXPECT_EQ(graphs[9].restorable, 0);
  EXPECT_EQ(graphs[9].generation, generation + 1);
}

TEST_F(PartsSelectTest, RestoresEvictedPixelsFirst) {
  // Building the hit mask evicts the pixels, so select has to read the background back through the
  // pack reader before it can draw the frame over it.
  build_hit_mask(graphs[9]);
  ASSERT_EQ(graphs[9].evicted, 1);
  ASSERT_TRUE(parts.select(graphs, 2, 0, pack.reader()));
  EXPECT_EQ(graphs[9].evicted, 0);
  EXPECT_EQ(graphs[9].image->pixels[(1 * 4 + 1) * 4], 40);
}

// In all three cases select reports success, so the unchanged generation is the proof that nothing
// was drawn.
TEST_F(PartsSelectTest, NothingHappensWhenFrameDoesNotFitOrIsMissing) {
  auto generation = graphs[9].generation;
  EXPECT_TRUE(parts.select(graphs, 2, 3, pack.reader()));  // beyond the frame count
  parts.drop_frames(2);                                    // loaded stays, frames gone
  EXPECT_TRUE(parts.select(graphs, 2, 0, pack.reader()));
  EXPECT_EQ(graphs[9].generation, generation);
  ASSERT_TRUE(parts.load(2, "face", pack.files["face"]));
  ASSERT_TRUE(load_from_buff(graphs[9], std::vector<std::uint8_t>(2 * 2 * 4), 2, 2, 2, 2, 0, 0, 0.0f));
  // The generation is read again after the graph is replaced, so the check below measures select
  // alone.
  generation = graphs[9].generation;
  EXPECT_TRUE(parts.select(graphs, 2, 0, pack.reader()));  // 2x2 at (1, 1) does not fit a 2x2 graph
  EXPECT_EQ(graphs[9].generation, generation);
}

// A refused texture type must leave both the old path and the old three frames in place, not a
// half-replaced item.
TEST_F(PartsSelectTest, FailedLoadKeepsTheItem) {
  auto mask = scene_test::hzc1_file(hzc1tool::Kind::Single8Bit, 2, 2, {std::vector<std::uint8_t>(16)});
  auto r = parts.load(2, "mask", mask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unexpected texture type: Single8Bit");
  EXPECT_EQ(parts.items()[2].path, "face");
  EXPECT_EQ(parts.items()[2].texture.frames.size(), 3u);
}

TEST_F(PartsSelectTest, ToneRecoloursEveryStoredFrame) {
  // A tone of 100 is neutral. For c = 40, red at 50 gives 20, and blue at 200 gives min(40 + 15,
  // 40) = 40, because a channel may not exceed its alpha.
  parts.color_tone(2, 50, 100, 200);
  const auto& item = parts.items()[2];
  EXPECT_EQ(item.tone_r, 50);
  EXPECT_EQ(item.tone_b, 200);
  // BGRA bytes (40+f, 40+f, 40+f, 40+f): B lifted to its alpha, R halved
  for (std::size_t f = 0; f < 3; ++f) {
    std::uint8_t c = static_cast<std::uint8_t>(40 + f);
    EXPECT_EQ(item.texture.frames[f][0], c);      // B: min(c + 100*c/255, c)
    EXPECT_EQ(item.texture.frames[f][1], c);      // G kept
    EXPECT_EQ(item.texture.frames[f][2], c / 2);  // R
  }
}

}  // namespace
}  // namespace velk
