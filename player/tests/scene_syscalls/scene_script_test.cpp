// A script builds a scene through the scene syscalls and runs on the headless
// VM worker, as a game would; the prim tree dump shows what it built.
#include <gtest/gtest.h>

#include "hcbasm/assembler.hpp"
#include "prim_tree_dump.hpp"
#include "scene_syscall_fixtures.hpp"
#include "vm_worker/headless_driver.hpp"

namespace velk::scene_syscalls_test {
namespace {

using hzc1tool::Kind;

// Group 10 at (100, 50) under the root holds tile 11 (colour 3, 320 x 240) and
// sprite 12 (graph 7 from the pack, turned and zoomed, with depth); text 13 of
// slot 2 sits beside the group, half transparent. One GraphLoad names a file
// that is not there: the interpreter logs it and the script goes on.
constexpr std::string_view kSceneScript = R"(
.nls utf8
.syscall PrimGroupIn 2
.syscall PrimSetXY 3
.syscall PrimSetTile 6
.syscall PrimSetSprt 4
.syscall PrimSetRS 3
.syscall PrimSetZ 2
.syscall PrimSetText 4
.syscall PrimSetAlpha 2
.syscall GraphLoad 2
.syscall ColorSet 5

main:
    init_stack 0 0
    push_i8 10
    push_i8 0
    syscall PrimGroupIn

    push_i8 3
    push_i16 255
    push_i8 0
    push_i8 0
    push_i16 255
    syscall ColorSet
    push_i8 11
    push_i8 3
    push_i8 0
    push_i8 0
    push_i16 320
    push_i16 240
    syscall PrimSetTile
    push_i8 11
    push_i8 10
    syscall PrimGroupIn
    push_i8 10                  ; placed after it became a group (which puts it at 0, 0)
    push_i8 100
    push_i8 50
    syscall PrimSetXY

    push_i8 7
    push_string "graph/bg.hzc1"
    syscall GraphLoad
    push_i8 12
    push_i8 7
    push_i8 4
    push_i8 -5
    syscall PrimSetSprt
    push_i8 12
    push_i8 10
    syscall PrimGroupIn
    push_i8 12
    push_i16 -450
    push_i16 2000
    syscall PrimSetRS

    push_i8 8
    push_string "graph/missing.hzc1"
    syscall GraphLoad

    push_i8 12
    push_i16 500
    syscall PrimSetZ

    push_i8 13
    push_i8 2
    push_i8 8
    push_i8 9
    syscall PrimSetText
    push_i8 13
    push_i8 0
    syscall PrimGroupIn
    push_i8 13
    push_i16 128
    syscall PrimSetAlpha
    ret
)";

// The nodes are printed depth first, two spaces deeper per level, with siblings in the order they
// joined their parent: 11 before 12, 10 before 13. Sprite 12 was given the angle -450 and shows
// 3150, which is -450 + 3600. Tile 11 shows its colour number in the tile field, and text 13 its
// slot in text_index. The whole text is compared, so a changed field, order or space in the dump
// fails the test.
constexpr std::string_view kExpectedDump =
    "PrimTree(root=0, custom_root=0, max_nodes=256, max_depth=32)\n"
    "#0 type=PrimTypeGroup draw=1 alpha=255 blend=0 paused=0 parent=-1 sprt=-1 prev=-1 next=-1 "
    "first_child=10 "
    "last_child=13 x=0 y=0 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=0 text_index=0 "
    "attr=0x00000040\n"
    "  #10 type=PrimTypeGroup draw=1 alpha=0 blend=0 paused=0 parent=0 sprt=-1 prev=-1 next=13 "
    "first_child=11 "
    "last_child=12 x=100 y=50 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=0 text_index=0 "
    "attr=0x00000040\n"
    "    #11 type=PrimTypeTile draw=1 alpha=255 blend=0 paused=0 parent=10 sprt=-1 prev=-1 next=12 "
    "first_child=-1 "
    "last_child=-1 x=0 y=0 z=0 w=320 h=240 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=3 text_index=0 "
    "attr=0x00000040\n"
    "    #12 type=PrimTypeSprt draw=1 alpha=255 blend=0 paused=0 parent=10 sprt=-1 prev=11 next=-1 "
    "first_child=-1 "
    "last_child=-1 x=4 y=-5 z=500 w=0 h=0 u=0 v=0 op=(0, 0) angle=3150 factor=(2000, 2000) tile=0 "
    "text_index=0 "
    "attr=0x00000044\n"
    "  #13 type=PrimTypeText draw=1 alpha=128 blend=0 paused=0 parent=0 sprt=-1 prev=10 next=-1 "
    "first_child=-1 "
    "last_child=-1 x=8 y=9 z=0 w=0 h=0 u=0 v=0 op=(0, 0) angle=0 factor=(1000, 1000) tile=0 text_index=2 "
    "attr=0x00000040\n";

TEST(SceneScript, BuildsTheExpectedTreeThroughTheVmWorker) {
  TempDir dir("script");
  // Script and pack are on disk before the VM opens the folder. The pack is written as graph.bin,
  // which is why the script asks for "graph/bg.hzc1": pack name first, then entry name.
  ASSERT_TRUE(hcbasm::assemble_to_file(kSceneScript, dir.path() / "game.hcb").has_value());
  write_pack(dir.path(), "graph",
             {{"bg.hzc1", hzc1_image(Kind::Single24Bit, 6, 4, {rgba_pattern(6, 4, 3)})}});

  // The recorder starts before the VM does, so it also holds what the worker thread logs.
  LogRecorder log;
  auto vm = HeadlessVm::open(dir.path(), {.nls = Nls::UTF8});
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  // Nothing in the script waits, so this one tick has to carry it from main to its ret.
  ASSERT_TRUE((*vm)->tick(16));

  // Both limits come back in the first line of the dump as max_nodes=256 and max_depth=32, so they
  // and the expected text must change together.
  std::string dump = (*vm)->with_world([](World& w) { return dump_prim_tree(w.motion_manager, 256, 32); });
  EXPECT_EQ(dump, kExpectedDump);
  (*vm)->with_world([](World& w) {
    // Graph 7 has the 6 pixel width of the packed image, while the failed load leaves slot 8
    // unloaded. Colour 3 holds the four values given to ColorSet.
    EXPECT_EQ(w.motion_manager.graphs[7].width, 6);
    EXPECT_EQ(w.motion_manager.graphs[8].loaded, 0);
    EXPECT_EQ(w.motion_manager.colors.item(3), (ColorItem{255, 0, 0, 255}));
  });

  std::vector<std::string> errors;
  for (const auto& line : log.lines()) {
    // Target and message are joined so that the prefix test below covers both who logged the error
    // and how it begins.
    if (line.level == LogLevel::Error) errors.push_back(line.target + " " + line.message);
  }
  // The test stops here unless there is exactly one error, because errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(errors[0].starts_with("velk::vm_runner syscall error: ")) << errors[0];
  EXPECT_NE(errors[0].find("missing.hzc1"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace velk::scene_syscalls_test
