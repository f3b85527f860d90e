// Prim table: tree operations, their refusals, bounded walks over damaged links
// and the hit test.
#include "subsystem/resources/prim.hpp"

#include <gtest/gtest.h>

#include "scene_fixtures.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"

namespace velk {
namespace {

// Collects the ids from first_child along next. The limit of 10 entries ends the walk on a looping
// list, so a test can fail instead of hanging.
std::vector<std::int16_t> children(const PrimManager& pm, std::int32_t group) {
  std::vector<std::int16_t> out;
  for (std::int16_t c = pm.get(group)->first_child; c != -1 && out.size() < 10; c = pm.get(c)->next)
    out.push_back(c);
  return out;
}

// Checks the doubly linked list invariants of one group.
void expect_sound_list(const PrimManager& pm, std::int32_t group) {
  auto list = children(pm, group);
  // An empty group must have last_child -1. Otherwise last_child must be the entry the forward
  // walk ended on, so both ends of the list agree.
  ASSERT_EQ(pm.get(group)->last_child, list.empty() ? -1 : list.back());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(pm.get(list[i])->parent, group);
    EXPECT_EQ(pm.get(list[i])->prev, i == 0 ? -1 : list[i - 1]);
  }
}

// Prim 0 is the built-in root: a group, opaque and already marked as changed. Other entries start
// as a default Prim.
TEST(PrimTreeTest, FreshTable) {
  PrimManager pm;
  EXPECT_EQ(pm.get(0)->type, PrimType::PrimTypeGroup);
  EXPECT_EQ(pm.get(0)->alpha, 255);
  EXPECT_EQ(pm.get(0)->attr, kAttrChanged);
  EXPECT_EQ(*pm.get(7), Prim{});
  EXPECT_EQ(pm.custom_root(), 0);
}

TEST(PrimTreeTest, AttachAppendsAndUnlinkDetaches) {
  PrimManager pm;
  ASSERT_TRUE(pm.attach_child(0, 1));
  ASSERT_TRUE(pm.attach_child(0, 2));
  ASSERT_TRUE(pm.attach_child(0, 3));
  EXPECT_EQ(children(pm, 0), (std::vector<std::int16_t>{1, 2, 3}));
  expect_sound_list(pm, 0);
  // Removing the middle child has to join 1 and 3 in both directions, which the list check
  // afterwards confirms through prev and last_child.
  pm.unlink(2);
  EXPECT_EQ(children(pm, 0), (std::vector<std::int16_t>{1, 3}));
  expect_sound_list(pm, 0);
  EXPECT_EQ(pm.get(2)->parent, -1);
  EXPECT_TRUE(pm.get(2)->attr & kAttrChanged);
  // Re-attaching the last child keeps the order; the group's sprt is cleared.
  pm.get_mut(0)->sprt = 9;
  // Prim 3 is already in this group, so it is taken out before it is appended. Without that step
  // it would be linked twice.
  ASSERT_TRUE(pm.attach_child(0, 3));
  EXPECT_EQ(children(pm, 0), (std::vector<std::int16_t>{1, 3}));
  EXPECT_EQ(pm.get(0)->sprt, -1);
  pm.unlink(-5);  // ignored
}

// A prim without a parent still gets its stale prev link cleared, but no change mark, since no
// visible list was altered.
TEST(PrimTreeTest, UnlinkingDetachedPrimSetsNoMark) {
  PrimManager pm;
  pm.get_mut(5)->prev = 3;
  pm.unlink(5);
  EXPECT_EQ(pm.get(5)->prev, -1);
  EXPECT_EQ(pm.get(5)->attr, 0u);
}

// Attaching to a prim that is not a group first turns it into an empty one, which resets x from 30
// to 0 and draw to 1. A caller must therefore set a new group's position after the first attach,
// not before.
TEST(PrimTreeTest, AttachToSpriteMakesEmptyGroup) {
  PrimManager pm;
  pm.set_type(4, PrimType::PrimTypeSprt);
  pm.get_mut(4)->x = 30;
  ASSERT_TRUE(pm.attach_child(4, 5));
  EXPECT_EQ(pm.get(4)->type, PrimType::PrimTypeGroup);
  EXPECT_EQ(pm.get(4)->x, 0);
  EXPECT_EQ(pm.get(4)->draw, 1);
  EXPECT_EQ(children(pm, 4), (std::vector<std::int16_t>{5}));
}

// Setting a group to the group type again keeps its children, position and draw flag. A change to
// another type detaches the children and sets draw back to 1.
TEST(PrimTreeTest, SetTypeKeepsOrDetachesChildren) {
  PrimManager pm;
  pm.attach_child(10, 11);
  pm.attach_child(10, 12);
  pm.get_mut(10)->x = 7;
  pm.get_mut(10)->draw = 0;
  pm.set_type(10, PrimType::PrimTypeGroup);
  EXPECT_EQ(children(pm, 10).size(), 2u);
  EXPECT_EQ(pm.get(10)->x, 7);
  EXPECT_EQ(pm.get(10)->draw, 0);
  pm.set_type(10, PrimType::PrimTypeTile);
  EXPECT_EQ(pm.get(10)->draw, 1);
  // Each former child loses its sibling links as well as its parent, so no chain between 11 and 12
  // survives the group they belonged to.
  for (int c : {11, 12}) {
    EXPECT_EQ(pm.get(c)->parent, -1);
    EXPECT_EQ(pm.get(c)->prev, -1);
    EXPECT_EQ(pm.get(c)->next, -1);
  }
  pm.set_type(10, PrimType::PrimTypeNone);
  EXPECT_EQ(pm.get(10)->draw, 1);
  pm.set_src_id(10, 33);
  EXPECT_EQ(pm.get(10)->src_id, 33);
}

TEST(PrimTreeTest, InsertAfter) {
  PrimManager pm;
  pm.attach_child(0, 1);
  pm.attach_child(0, 2);
  ASSERT_TRUE(pm.insert_after(1, 3));
  EXPECT_EQ(children(pm, 0), (std::vector<std::int16_t>{1, 3, 2}));
  // The first argument is the anchor and the second the prim that moves. Taking 1 out of {1, 3, 2}
  // leaves {3, 2}, and placing it behind 2 gives {3, 2, 1}.
  ASSERT_TRUE(pm.insert_after(2, 1));
  EXPECT_EQ(children(pm, 0), (std::vector<std::int16_t>{3, 2, 1}));
  expect_sound_list(pm, 0);
  ASSERT_TRUE(pm.insert_after(50, 3));  // detached anchor: the prim stays detached
  EXPECT_EQ(pm.get(3)->parent, -1);
  EXPECT_EQ(children(pm, 0), (std::vector<std::int16_t>{2, 1}));
}

// The chain is 0 -> 1 -> 2 -> 3. A prim may not become its own child or sibling, nor move below
// one of its descendants. Inserting 1 after 3 is refused too, because its new parent would be 2,
// which lies under 1.
TEST(PrimTreeTest, RefusesLoops) {
  PrimManager pm;
  pm.attach_child(0, 1);
  pm.attach_child(1, 2);
  pm.attach_child(2, 3);
  EXPECT_FALSE(pm.attach_child(1, 1));
  EXPECT_FALSE(pm.attach_child(3, 1));  // into its own subtree
  EXPECT_FALSE(pm.insert_after(3, 1));
  EXPECT_FALSE(pm.insert_after(1, 1));
  EXPECT_FALSE(pm.attach_child(2, 0));
  EXPECT_EQ(children(pm, 0), (std::vector<std::int16_t>{1}));
  EXPECT_EQ(children(pm, 2), (std::vector<std::int16_t>{3}));
  // Attaching turns its target into a group, so the loop check has to come before that conversion.
  // If it came later, the refused attach would have changed prim 3's type.
  EXPECT_EQ(pm.get(3)->type, PrimType::PrimTypeNone);  // the refusal changed nothing
}

// With last_child lost but first_child intact, the attach follows next from 1 to 2 to find the
// real tail, then repairs last_child.
TEST(PrimTreeTest, LostTailIsFoundByWalking) {
  PrimManager pm;
  pm.attach_child(0, 1);
  pm.attach_child(0, 2);
  pm.get_mut(0)->last_child = -1;
  ASSERT_TRUE(pm.attach_child(0, 3));
  EXPECT_EQ(children(pm, 0), (std::vector<std::int16_t>{1, 2, 3}));
  expect_sound_list(pm, 0);
}

// A circular list has no tail to find, so the bounded search gives up and the group keeps only the
// new child. Prims 1 and 2 are no longer reachable from it.
TEST(PrimTreeTest, LoopingListIsReplacedByTheNewChild) {
  PrimManager pm;
  pm.attach_child(0, 1);
  pm.attach_child(0, 2);
  pm.get_mut(2)->next = 1;  // 1 -> 2 -> 1 ...
  pm.get_mut(0)->last_child = -1;
  ASSERT_TRUE(pm.attach_child(0, 3));
  EXPECT_EQ(pm.get(0)->first_child, 3);
  EXPECT_EQ(pm.get(0)->last_child, 3);
  EXPECT_EQ(pm.get(3)->prev, -1);
}

// Prims 1 and 2 name each other as parent, so a climb from 3 never reaches a root. The upward
// walks have to stop by themselves, and draw is set on all three so that a hidden prim can't be
// the reason for the miss.
TEST(PrimTreeTest, DamagedParentLoopEndsWalks) {
  PrimManager pm;
  pm.get_mut(1)->parent = 2;
  pm.get_mut(2)->parent = 1;
  pm.get_mut(1)->draw = pm.get_mut(2)->draw = 1;
  pm.get_mut(3)->parent = 1;
  pm.get_mut(3)->draw = 1;
  std::vector<GraphBuff> graphs(kGraphCount);
  EXPECT_FALSE(pm.hit_test(3, false, true, 0, 0, graphs));
  EXPECT_FALSE(pm.is_in_subtree(3, 5));
  EXPECT_TRUE(pm.attach_child(5, 3));
}

class HitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    graphs.resize(kGraphCount);
    // group 10 at (10, 20) under the root, with a Tile 11 at (5, 5) of 8 x 8
    pm.attach_child(0, 10);
    pm.attach_child(10, 11);  // makes 10 a group at (0, 0)
    // The position must be set after the attach above, which resets the fields of the prim it
    // turns into a group.
    pm.get_mut(10)->x = 10;
    pm.get_mut(10)->y = 20;
    pm.set_type(11, PrimType::PrimTypeTile);
    auto tile = pm.get_mut(11);
    tile->x = tile->y = 5;
    tile->w = tile->h = 8;
    tile->alpha = 255;
  }
  // Shortens the calls below: by default the draw flags count and the cursor is inside the screen.
  bool hit(std::int32_t id, std::int32_t x, std::int32_t y, bool ignore_draw = false, bool in = true) const {
    return pm.hit_test(id, ignore_draw, in, x, y, graphs);
  }
  PrimManager pm;
  std::vector<GraphBuff> graphs;
};

// The tile starts at (10 + 5, 20 + 5) = (15, 25) and is 8 x 8, so it covers x 15 to 22 and y 25 to
// 32. Thus (22, 32) hits while 23 and 33 miss. Asking the group gives the same answer through its
// child.
TEST_F(HitTest, TileUnderGroupOverTableOfPoints) {
  struct Point {
    int x, y;
    bool expected;
  };
  const Point points[] = {{15, 25, true},  {22, 32, true},  {18, 28, true}, {14, 25, false},
                          {23, 25, false}, {15, 24, false}, {15, 33, false}};
  for (const auto& p : points) {
    EXPECT_EQ(hit(11, p.x, p.y), p.expected) << p.x << "," << p.y;
    EXPECT_EQ(hit(10, p.x, p.y), p.expected) << "group " << p.x << "," << p.y;
  }
  EXPECT_FALSE(hit(11, 15, 25, false, false));  // cursor outside the screen
}

TEST_F(HitTest, DrawFlagsAlphaAndDetachedTrees) {
  pm.get_mut(11)->draw = 0;
  EXPECT_FALSE(hit(11, 15, 25));
  EXPECT_TRUE(hit(11, 15, 25, true));
  EXPECT_TRUE(hit(10, 15, 25));  // a group is hit through hidden children
  pm.get_mut(10)->draw = 0;
  EXPECT_FALSE(hit(11, 15, 25, true));  // an ancestor's draw counts always
  pm.get_mut(10)->draw = 1;
  pm.get_mut(11)->alpha = 0;
  EXPECT_FALSE(hit(11, 15, 25, true));
  pm.get_mut(11)->alpha = 255;
  pm.unlink(10);
  EXPECT_FALSE(hit(11, 5, 5, true));
  // A tree is reachable from the custom root as well as from prim 0. The custom root's own
  // position still counts, so the tile is again at (15, 25).
  pm.set_custom_root(10);
  EXPECT_TRUE(hit(11, 15, 25, true));
}

// The checker image has alpha 200 where x + y is even and 0 where it is odd, so neighbouring
// pixels give opposite answers and an error of one pixel shows up.
TEST_F(HitTest, SpriteHitFollowsAlphaEvenWhenEvicted) {
  scene_test::FakePack pack;
  pack.files["s"] =
      scene_test::hzc1_file(hzc1tool::Kind::Single32Bit, 4, 4, {scene_test::checker_rgba(4, 4)}, 1, 0);
  ASSERT_TRUE(load_nvsg_single(graphs[3], "s", pack.files["s"]));
  pm.attach_child(0, 20);
  pm.set_type(20, PrimType::PrimTypeSprt);
  pm.get_mut(20)->src_id = 3;
  pm.get_mut(20)->x = 100;
  // graph offset x 1: the image's pixel (0, 0) is at (101, 0)
  EXPECT_TRUE(hit(20, 101, 0));   // alpha 200
  EXPECT_FALSE(hit(20, 102, 0));  // alpha 0
  EXPECT_FALSE(hit(20, 100, 0));
  // After this the pixels are evicted, so the same answers must come from the mask. Point (102, 1)
  // is image pixel (1, 1), which is even and hits.
  build_hit_mask(graphs[3]);
  ASSERT_EQ(graphs[3].evicted, 1);
  EXPECT_TRUE(hit(20, 101, 0));
  EXPECT_FALSE(hit(20, 102, 0));
  EXPECT_TRUE(hit(20, 102, 1));
  {
    // own source rectangle: (u, v) = (1, 0), 2 x 2
    auto p = pm.get_mut(20);
    // With its own source rectangle the prim shows the image from u on, and the graph offset still
    // applies: 101 - 100 - 1 + 1 gives source column 1.
    p->attr |= kAttrOwnSource;
    p->u = 1;
    p->w = p->h = 2;
  }
  EXPECT_FALSE(hit(20, 101, 0));  // shows source (1, 0): alpha 0
  EXPECT_TRUE(hit(20, 102, 0));   // source (2, 0)
  EXPECT_FALSE(hit(20, 103, 0));  // outside the 2 x 2 rectangle
}

TEST_F(HitTest, NegativeOrForeignSourceIdsHitNothing) {
  pm.attach_child(0, 20);
  pm.set_type(20, PrimType::PrimTypeSprt);
  // src_id is signed, so it can hold values that can't index the graph table. Each of them has to
  // give a plain miss.
  for (std::int16_t src : {std::int16_t{-1}, std::int16_t{-2}, std::int16_t{5000}}) {
    pm.get_mut(20)->src_id = src;
    EXPECT_FALSE(hit(20, 0, 0));
  }
}

// Through sprt, prim 30 at (0, 0) stands in for tile 11. The tile's own (5, 5) is added to 30's
// place and not to that of its parent group 10, so (5, 5) hits here instead of (15, 25).
TEST_F(HitTest, DrawInPlaceChainIsFollowedAndLoopsEnd) {
  pm.attach_child(0, 30);
  pm.set_type(30, PrimType::PrimTypeSprt);
  pm.get_mut(30)->sprt = 11;  // shows Tile 11 with its own position
  EXPECT_TRUE(hit(30, 5, 5));
  pm.get_mut(11)->sprt = 30;  // 30 -> 11 -> 30 ...
  EXPECT_FALSE(hit(30, 5, 5));
}

}  // namespace
}  // namespace velk
