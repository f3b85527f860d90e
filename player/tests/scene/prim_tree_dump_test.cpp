// The prim tree dump's exact text.
#include "prim_tree_dump.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

// The expected line for prim 0, used as a format string whose two placeholders take first_child
// and last_child. As it isn't a compile-time constant, it has to go through fmt::runtime.
const char* kRootLine =
    "#0 type=PrimTypeGroup draw=1 alpha=255 blend=0 paused=0 parent=-1 sprt=-1 prev=-1 next=-1 "
    "first_child={} "
    "last_child={} x=0 y=0 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=0 text_index=0 "
    "attr=0x00000040\n";

// The dump accepts a MotionManager as well as a bare PrimManager. With no children, both
// placeholders become -1.
TEST(PrimTreeDumpTest, FreshTable) {
  MotionManager scene;
  EXPECT_EQ(dump_prim_tree(scene, 256, 32), "PrimTree(root=0, custom_root=0, max_nodes=256, max_depth=32)\n" +
                                                fmt::format(fmt::runtime(kRootLine), -1, -1));
}

// The tree is printed depth first with two spaces per level, so 2 appears below its parent 1 and
// before 1's sibling 3. Prim 1 became a group by the attach and shows alpha 0, unlike the root's
// 255.
TEST(PrimTreeDumpTest, SmallTreeBuiltThroughTheManager) {
  PrimManager pm;
  pm.attach_child(0, 1);
  pm.attach_child(1, 2);
  pm.set_type(2, PrimType::PrimTypeSprt);
  {
    auto p = pm.get_mut(2);
    p->x = -5;
    p->alpha = 128;
    p->angle = 900;
  }
  pm.attach_child(0, 3);
  pm.set_type(3, PrimType::PrimTypeTile);
  pm.get_mut(3)->tile = -1;
  std::string expected =
      "PrimTree(root=0, custom_root=0, max_nodes=10, max_depth=5)\n" +
      fmt::format(fmt::runtime(kRootLine), 1, 3) +
      "  #1 type=PrimTypeGroup draw=1 alpha=0 blend=0 paused=0 parent=0 sprt=-1 prev=-1 next=3 first_child=2 "
      "last_child=2 x=0 y=0 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=0 text_index=0 "
      "attr=0x00000040\n"
      "    #2 type=PrimTypeSprt draw=1 alpha=128 blend=0 paused=0 parent=1 sprt=-1 prev=-1 next=-1 "
      "first_child=-1 "
      "last_child=-1 x=-5 y=0 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=900 factor=(1000, 1000) tile=0 "
      "text_index=0 "
      "attr=0x00000040\n"
      "  #3 type=PrimTypeTile draw=1 alpha=0 blend=0 paused=0 parent=0 sprt=-1 prev=1 next=-1 first_child=-1 "
      "last_child=-1 x=0 y=0 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=-1 text_index=0 "
      "attr=0x00000040\n";
  EXPECT_EQ(dump_prim_tree(pm, 10, 5), expected);
}

TEST(PrimTreeDumpTest, Limits) {
  PrimManager pm;
  for (int c = 1; c <= 5; ++c) pm.attach_child(0, c);
  // With a limit of 0 not even the root is printed, only the header and the truncation line.
  EXPECT_EQ(dump_prim_tree(pm, 0, 32),
            "PrimTree(root=0, custom_root=0, max_nodes=0, max_depth=32)\n  <truncated: max_nodes reached>\n");

  // At depth 0 the root is still printed, and each of its five children gives a truncation line of
  // its own.
  std::string depth0 = dump_prim_tree(pm, 100, 0);
  std::string truncated_child = "  <truncated: max_depth reached>\n";
  EXPECT_EQ(depth0, "PrimTree(root=0, custom_root=0, max_nodes=100, max_depth=0)\n" +
                        fmt::format(fmt::runtime(kRootLine), 1, 5) + truncated_child + truncated_child +
                        truncated_child + truncated_child + truncated_child);

  // Three nodes allow the root, 1 and 2. Unlike the depth limit, the node limit ends the whole
  // list of siblings with one line, so 3, 4 and 5 share it.
  std::string nodes3 = dump_prim_tree(pm, 3, 32);
  auto lines = std::count(nodes3.begin(), nodes3.end(), '\n');
  EXPECT_EQ(lines, 5);  // header, root, two children, one truncation line
  EXPECT_NE(nodes3.find("  #2 "), std::string::npos);
  // The leading # matters, because prim 2's line names its sibling as next=3.
  EXPECT_EQ(nodes3.find("#3 "), std::string::npos);
  EXPECT_TRUE(nodes3.ends_with("\n  <truncated children: max_nodes reached>\n"));
}

TEST(PrimTreeDumpTest, CustomRootAndCycles) {
  PrimManager pm;
  pm.attach_child(0, 7);
  pm.set_type(7, PrimType::PrimTypeGroup);
  pm.set_custom_root(7);
  // The link is written directly, since attach_child refuses to make a prim its own child.
  pm.get_mut(7)->first_child = 7;  // a group that is its own child
  std::string dump = dump_prim_tree(pm, 10, 10);
  EXPECT_TRUE(
      dump.starts_with("PrimTree(root=7, custom_root=7, max_nodes=10, max_depth=10)\n#7 type=PrimTypeGroup"));
  EXPECT_TRUE(dump.ends_with("\n  <cycle detected at 7>\n"));

  // The root is printed as a signed 16-bit id, so 40000 becomes 40000 - 65536 = -25536, which is
  // no valid prim. The header still shows custom_root as it was set.
  pm.set_custom_root(40000);
  EXPECT_EQ(dump_prim_tree(pm, 10, 10),
            "PrimTree(root=-25536, custom_root=40000, max_nodes=10, max_depth=10)\n  <invalid root>\n");
}

TEST(PrimTreeDumpTest, DamagedListsStayBounded) {
  PrimManager pm;
  pm.attach_child(0, 1);
  pm.attach_child(0, 2);
  // The walk prints 1 and 2, then meets 1 again and reports the cycle at the children's indent.
  // The bad id 9000 is reported one level deeper, as it hangs below 1.
  pm.get_mut(2)->next = 1;  // siblings loop
  pm.get_mut(1)->first_child = 9000;
  std::string dump = dump_prim_tree(pm, 100, 100);
  EXPECT_NE(dump.find("    <invalid prim id 9000>\n"), std::string::npos);
  EXPECT_NE(dump.find("  <cycle detected at 1>\n"), std::string::npos);
  EXPECT_LT(dump.size(), 1u << 20);
}

}  // namespace
}  // namespace velk
