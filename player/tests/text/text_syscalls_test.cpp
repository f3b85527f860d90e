/*
 * Drives the text syscalls by name against a whole World and checks what they leave in the slots,
 * the event queue, the log and the slot graphs. A call goes through dispatch_syscall, and time
 * moves only when a test runs update_text_slots, which advances the reveal, redraws graphs and
 * returns the threads to resume. Pixel checks count the ink in a slot's graph instead of comparing
 * images. The tests depend on call order, since a print, a restyle or a fade acts on the state
 * that earlier calls left in the same World.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/text_graph.hpp"
#include "subsystem/world.hpp"
#include "text/text_save.hpp"
#include "text_fixtures.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

Variant I(std::int32_t v) { return Variant::from_int(v); }
Variant S(std::string v) { return Variant::string(std::move(v)); }
// The offset goes along with the text; prints that repeat both are how a test shows a string that
// was printed before.
Variant CS(std::string v, std::uint32_t offset) { return Variant::const_string(std::move(v), offset); }
Variant Nil() { return Variant(); }

class TextSyscalls : public ::testing::Test {
 protected:
  // The world gets its own registry value from the shared const one, so a font chosen in one test
  // does not carry over to the next. The capture keeps messages from the syscall modules and drops
  // other targets, which lets tests compare whole log lists.
  TextSyscalls() {
    world_.font_registry = test::builtin_registry();
    capture_.emplace([this](LogLevel, std::string_view target, std::string_view m) {
      std::lock_guard lock(mutex_);
      if (target.starts_with("velk::subsystem::components::syscalls")) logs_.emplace_back(m);
    });
  }

  // An unknown name fails the expectation but still yields a nil Variant, so the rest of the test
  // runs on.
  Variant call(std::string_view name, std::vector<Variant> args) {
    auto r = dispatch_syscall(world_, name, std::move(args));
    EXPECT_TRUE(r.has_value()) << name;
    return r ? *r : Variant();
  }
  TextItem& slot(std::size_t i) { return world_.motion_manager.text.items[i]; }
  // Taking the messages also empties the list, so the next check sees only what was logged after
  // this one.
  std::vector<std::string> take_logs() {
    std::lock_guard lock(mutex_);
    return std::exchange(logs_, {});
  }

  World world_;
  std::mutex mutex_;
  std::vector<std::string> logs_;
  // Declared last so that it is destroyed first: its callback uses the mutex and the list above.
  std::optional<ScopedLogCapture> capture_;
};

TEST_F(TextSyscalls, RefusalsLogAndChangeNothing) {
  struct Case {
    const char* name;
    std::vector<Variant> args;
    std::vector<std::string> logs;
  };
  // An empty log list means the call must be refused silently. Several cases sit just past a
  // limit: 512 characters is refused here, while a later test prints 511.
  const std::vector<Case> cases = {
      {"TextColor", {I(9), I(1), I(2)}, {}},  // short form: silent
      {"TextColor", {I(40), I(1), I(2), I(3)}, {"text_color: id should be in range 0..32"}},
      {"TextBuff", {S("x"), I(1), I(1)}, {"text_buff: invalid id type"}},
      {"TextPrint", {I(0), I(5)}, {"text_print: invalid content type"}},
      {"TextPrint", {I(0), S(std::string(512, 'a'))}, {"text_print: content length >= 512 is not supported"}},
      {"TextSpeed", {I(0), I(-2)}, {}},
      {"TextSpeed", {I(0), I(300001)}, {}},
      {"TextSuspendChr", {I(0), I(1)}, {"text_suspend_chr: invalid chrs type"}},
      {"TextFontName", {S("x")}, {"text_font_name: invalid id type"}},
      {"TextFontSet", {Nil()}, {"text_set_font: invalid id type"}},
      {"TextFontSet", {I(0)}, {}},  // no custom fonts
      {"HistorySet", {I(7), S("x")}, {"history_set: unexpected fnid value: 7"}},
      {"HistorySet", {S("a"), S("x")}, {"history_set: unexpected fnid: String(\"a\")"}},
      {"HistoryGet", {I(3), I(0)}, {"history_get: unexpected kind value: 3"}},
      {"GaijiLoad", {S("g"), I(11), S("f")}, {"gaiji_load: size out of range 11 (expected 12..=64)"}},
      {"GaijiLoad", {S(""), I(12), S("f")}, {"gaiji_load: empty code : "}},
  };
  for (const Case& c : cases) {
    // A copy, not a reference, since the call works on the slot itself.
    const TextItem before = slot(0);
    call(c.name, c.args);
    EXPECT_EQ(take_logs(), c.logs) << c.name;
    EXPECT_EQ(slot(0).speed, before.speed) << c.name;
    EXPECT_EQ(slot(0).content, before.content) << c.name;
    EXPECT_TRUE(world_.thread_events.empty()) << c.name;
  }
  // The refused TextFontSet calls must leave the selected font where it was.
  EXPECT_EQ(world_.font_registry.current_font_id, -2);
}

TEST_F(TextSyscalls, StyleArgumentsApplyEachByItself) {
  // With no width or height given, the buffer comes out as 8 by 8.
  call("TextBuff", {I(1)});
  EXPECT_EQ(slot(1).buff_width, 8u);
  EXPECT_EQ(slot(1).buff_height, 8u);
  world_.motion_manager.colors.item(5) = {1, 2, 3, 4};
  // The arguments are judged one by one: 300 leaves the fill equal to a default ColorItem, yet 5
  // in the same call still reaches the outline.
  call("TextColor", {I(1), I(300), I(5), I(-1)});
  EXPECT_EQ(slot(1).fill_color, (ColorItem{}));
  EXPECT_EQ(slot(1).outline_color, (ColorItem{1, 2, 3, 4}));
  call("TextSize", {I(1), I(8)});
  EXPECT_EQ(slot(1).size, 8u);
  call("TextSize", {I(1), I(8), I(20)});
  EXPECT_EQ(slot(1).size, 8u);
  EXPECT_EQ(slot(1).ruby_size, 20u);
  // A distance of 99 is cut to 12, and leaving the argument out gives 0.
  call("TextShadowDist", {I(1), I(99)});
  EXPECT_EQ(slot(1).shadow, 12u);
  call("TextShadowDist", {I(1)});
  EXPECT_EQ(slot(1).shadow, 0u);
  // The position is kept in 16 bits, so 70000 wraps to 70000 - 65536 = 4464. The string given for
  // the other coordinate does not stop this one.
  call("TextPos", {I(1), I(70000), S("x")});
  EXPECT_EQ(slot(1).pos_x, 4464u);
  // The 99 ends as a character spacing of 0 without blocking the arguments after it. The 10 does
  // not touch pos_x, which still holds 4464, and the nil is passed over so that -16 reaches
  // ruby_offset.
  call("TextFormat", {I(1), I(2), I(99), I(10), I(20), Nil(), I(-16)});
  EXPECT_EQ(slot(1).line_space, 2);
  EXPECT_EQ(slot(1).char_space, 0);
  EXPECT_EQ(slot(1).left_margin, 20u);
  EXPECT_EQ(slot(1).pos_x, 4464u);
  EXPECT_EQ(slot(1).ruby_offset, -16);
  call("TextPause", {I(1), I(1)});
  // With the value left out, TextPause reads the state back. Variants are compared through their
  // debug text here and below.
  EXPECT_EQ(call("TextPause", {I(1)}).debug(), I(1).debug());
  EXPECT_EQ(call("TextFontName", {I(-6)}).debug(), Nil().debug());
  EXPECT_EQ(call("TextFontName", {I(-3)}).debug(), S("MS Mincho").debug());
  call("TextFontSet", {I(-4)});
  EXPECT_EQ(call("TextFontGet", {}).debug(), I(-4).debug());
  EXPECT_EQ(world_.font_registry.current_font_name, "MS PGothic");
  EXPECT_EQ(call("TextFontCount", {}).debug(), I(0).debug());
}

TEST_F(TextSyscalls, PrintWaitsForTheRevealAndTheGraphShowsIt) {
  // This id must come back in the Suspend event and later in the resumed list.
  world_.current_thread_id = 3;
  call("TextBuff", {I(0), I(200), I(40)});
  call("TextColor", {I(0), I(2), I(1), I(1)});  // white on a black outline
  call("TextSpeed", {I(0), I(1)});
  // The first print of this string at offset 40 returns true; the repeat returns nil, and so does
  // TextTest.
  EXPECT_EQ(call("TextPrint", {I(0), CS("あいう", 40)}).debug(), Variant::truth().debug());
  EXPECT_EQ(call("TextPrint", {I(0), CS("あいう", 40)}).debug(), Nil().debug());
  EXPECT_EQ(call("TextTest", {CS("あいう", 40)}).debug(), Nil().debug());
  // Two events for each of the two prints, a Suspend and a HostBreak; TextTest adds none.
  ASSERT_EQ(world_.thread_events.size(), 4u);
  EXPECT_EQ(world_.thread_events[0], (ThreadEvent{ThreadEventKind::Suspend, 3, 0}));
  EXPECT_EQ(world_.thread_events[1], (ThreadEvent{ThreadEventKind::HostBreak, 0, 0}));
  // The total has to exceed 20 so that the 10 ms step below stops partway.
  EXPECT_GT(slot(0).total, 20u);
  const GraphBuff& graph = world_.motion_manager.graphs[kTextGraphFirst];
  ASSERT_TRUE(graph.image.has_value());
  EXPECT_EQ(graph.image->width, 200u);

  MotionManager& scene = world_.motion_manager;
  std::vector<std::uint32_t> resumed = update_text_slots(scene, 10, 0, world_.font_registry);
  EXPECT_TRUE(resumed.empty());
  EXPECT_EQ(slot(0).revealed, 10u);
  resumed = update_text_slots(scene, -16, 0, world_.font_registry);  // Ctrl: all at once
  // Both prints suspended thread 3, yet it is listed once.
  EXPECT_EQ(resumed, std::vector<std::uint32_t>{3});
  EXPECT_EQ(slot(0).revealed, slot(0).total);

  // A cleared slot drops its waiting thread for good.
  world_.thread_events.clear();
  // A plain string without an offset makes the thread wait as well.
  call("TextPrint", {I(0), S("えお")});
  ASSERT_EQ(world_.thread_events.size(), 2u);
  call("TextClear", {I(0)});
  EXPECT_TRUE(update_text_slots(scene, -16, 0, world_.font_registry).empty());
  call("TextPrint", {I(0), S("か")});
  slot(0).wait_pending = false;  // a later reveal in the slot wakes nobody that waited before
  EXPECT_TRUE(update_text_slots(scene, -16, 0, world_.font_registry).empty());
}

// Each of the first four slots has a different reason not to wait: no speed, no buffer, skip mode
// or a skipping frame. One queued event from any of them fails the check.
TEST_F(TextSyscalls, PrintDoesNotWaitWhenTheTextShowsAtOnce) {
  call("TextBuff", {I(0), I(100), I(20)});
  call("TextPrint", {I(0), S("あ")});  // speed 0
  call("TextSpeed", {I(1), I(5)});
  call("TextPrint", {I(1), S("あ")});  // unloaded
  call("TextBuff", {I(2), I(100), I(20)});
  call("TextSpeed", {I(2), I(5)});
  call("TextSkip", {I(2), I(1)});
  call("TextPrint", {I(2), S("あ")});  // skip mode
  call("TextBuff", {I(3), I(100), I(20)});
  call("TextSpeed", {I(3), I(5)});
  world_.input_manager.control_pulse = true;
  call("TextPrint", {I(3), S("あ")});  // skipping frame
  EXPECT_TRUE(world_.thread_events.empty());
  // The longest accepted content, stored even though slot 4 had no TextBuff.
  call("TextPrint", {I(4), S(std::string(511, 'a'))});
  EXPECT_EQ(slot(4).text.size(), 511u);
}

// The inked pixels of a slot's graph, the rightmost inked column and the red ones.
struct GraphInk {
  std::size_t pixels = 0;
  // Stays -1 when there is no ink, since 0 is a real column.
  std::int64_t right = -1;
  std::size_t red = 0;
};
GraphInk graph_ink(const GraphBuff& graph) {
  GraphInk ink;
  if (!graph.image) return ink;
  const CpuImage& image = *graph.image;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Four bytes per pixel, rows packed: x 2, y 1 in a 300 wide image starts at byte (300 + 2) *
      // 4 = 1208. Widening y first keeps the product out of 32-bit arithmetic.
      const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      if (p[3] == 0) continue;
      ++ink.pixels;
      ink.right = std::max<std::int64_t>(ink.right, x);
      // Loose bounds on red and green let slightly blended pixels count; blue is not looked at.
      if (p[0] > 200 && p[1] < 60) ++ink.red;
    }
  }
  return ink;
}

TEST_F(TextSyscalls, ACompletedSlotLaidOutAgainShowsItsWholeText) {
  MotionManager& scene = world_.motion_manager;
  // A reference, so later readings see the redrawn image.
  const GraphBuff& graph = scene.graphs[kTextGraphFirst];
  auto frame = [&](std::int64_t ms) { update_text_slots(scene, ms, 0, world_.font_registry); };
  scene.colors.item(5) = {255, 0, 0, 255};
  call("TextBuff", {I(0), I(300), I(40)});
  call("TextColor", {I(0), I(2), I(1), I(1)});
  call("TextSpeed", {I(0), I(1)});
  call("TextPrint", {I(0), S("あいうえお")});
  frame(1000);
  ASSERT_EQ(slot(0).revealed, slot(0).total);
  ASSERT_TRUE(slot(0).raster.full.empty());  // complete: the surfaces went to the graph
  const GraphInk whole = graph_ink(graph);
  // A floor on the ink, so that the equalities and ratios below do not compare empty images.
  ASSERT_GT(whole.pixels, 100u);

  // TextFormat asks for no new layout: the screen keeps the text as it is.
  call("TextFormat", {I(0), Nil(), I(12)});
  frame(16);
  EXPECT_EQ(graph_ink(graph).pixels, whole.pixels);
  EXPECT_EQ(graph_ink(graph).right, whole.right);

  // A restyle lays the slot out again and shows all of it, restyled (and now
  // with the wider spacing too).
  call("TextColor", {I(0), I(5), I(1), I(1)});
  frame(16);
  const GraphInk red = graph_ink(graph);
  // Moving the glyphs apart keeps their pixel count. Five characters have four gaps, and 4 * 12 =
  // 48 extra pixels explains the bound of 40 on the right edge.
  EXPECT_EQ(red.pixels, whole.pixels);
  EXPECT_EQ(red.red, red.pixels);
  EXPECT_GT(red.right, whole.right + 40);

  // A scale change draws it at twice the size, whole.
  scene.text.set_dpi_scale(2.0f);
  frame(16);
  ASSERT_TRUE(graph.image.has_value());
  EXPECT_EQ(graph.image->width, 600u);
  // Doubling both sides gives roughly four times the ink; asking for more than twice leaves room
  // for different glyph edges.
  EXPECT_GT(graph_ink(graph).pixels, whole.pixels * 2);
  scene.text.set_dpi_scale(1.0f);
  frame(16);
  EXPECT_EQ(graph_ink(graph).pixels, red.pixels);

  // A load of the slot as it stands, after a shorter line was printed.
  const TextManagerSnapshotV1 saved = capture_text_snapshot(scene.text);
  call("TextPrint", {I(0), S("か")});
  frame(1000);
  EXPECT_LT(graph_ink(graph).pixels, red.pixels / 3);
  // The snapshot goes back into the same manager, replacing the shorter line, and the next frame
  // must draw the full text again.
  apply_text_snapshot(scene.text, saved);
  frame(16);
  EXPECT_EQ(graph_ink(graph).pixels, red.pixels);
  EXPECT_EQ(graph_ink(graph).right, red.right);
}

TEST_F(TextSyscalls, SlotsWhoseTextPrimFadesOutKeepTheirPixels) {
  MotionManager& scene = world_.motion_manager;
  scene.prims.set_type(4, PrimType::PrimTypeGroup);
  scene.prims.set_type(5, PrimType::PrimTypeText);
  // The text prim points at slot 2 and hangs under group 4, so the fades below are put on the
  // parent and must be found from the child.
  scene.prims.get_mut(5)->text_index = 2;
  ASSERT_TRUE(scene.prims.attach_child(4, 5));
  EXPECT_EQ(text_slots_fading_out(scene), 0u);
  ASSERT_TRUE(scene.alpha_motions.push_motion(4, 0, 255, 500, 0, false).has_value());
  EXPECT_EQ(text_slots_fading_out(scene), 0u);  // fading in
  ASSERT_TRUE(scene.alpha_motions.push_motion(4, 255, 0, 500, 0, false).has_value());
  // The result is a bit mask by slot: slot 2 gives 1 << 2 = 4.
  EXPECT_EQ(text_slots_fading_out(scene), 1u << 2);

  // Its graph is not redrawn while the fade lasts.
  call("TextBuff", {I(2), I(50), I(20)});
  call("TextColor", {I(2), I(2), I(1), I(1)});
  call("TextPrint", {I(2), S("あ")});
  // A slot's graph is found at kTextGraphFirst plus its index. This one has had no image yet, so a
  // redraw during the fade would show up here.
  EXPECT_FALSE(world_.motion_manager.graphs[kTextGraphFirst + 2].image.has_value());
  scene.alpha_motions.stop(4);
  EXPECT_EQ(text_slots_fading_out(scene), 0u);
  // The held-back drawing happens on the first update after the fade stops.
  update_text_slots(scene, 16, 0, world_.font_registry);
  EXPECT_TRUE(world_.motion_manager.graphs[kTextGraphFirst + 2].image.has_value());
}

TEST_F(TextSyscalls, History) {
  // One round more than the history keeps: 101 entries go in, 100 remain and name0 drops out. The
  // last round leaves its text unset to show that nothing carries over from the entry before.
  for (int i = 0; i < 101; ++i) {
    call("HistorySet", {I(0), S("name" + std::to_string(i))});
    if (i != 100) call("HistorySet", {I(1), S("text")});
    call("HistorySet", {I(2), I(i)});
    // A negative value must not replace the number just set; the read of kind 2 below still gives
    // 100.
    call("HistorySet", {I(2), I(-1)});
    // A lone nil closes the entry, so the next round starts a new one.
    call("HistorySet", {Nil()});
  }
  EXPECT_EQ(call("HistoryGet", {Nil()}).debug(), I(100).debug());
  EXPECT_EQ(call("HistoryGet", {I(0), I(0)}).debug(), S("name100").debug());
  EXPECT_EQ(call("HistoryGet", {I(1), I(0)}).debug(), Nil().debug());
  EXPECT_EQ(call("HistoryGet", {I(2), I(0)}).debug(), I(100).debug());
  // Index 0 is the newest entry, so 99 reaches back to name1, the oldest one kept; 100 and -1 give
  // nil.
  EXPECT_EQ(call("HistoryGet", {I(0), I(99)}).debug(), S("name1").debug());
  EXPECT_EQ(call("HistoryGet", {I(0), I(100)}).debug(), Nil().debug());
  EXPECT_EQ(call("HistoryGet", {I(0), I(-1)}).debug(), Nil().debug());
  call("HistoryGet", {I(0), S("x")});
  EXPECT_EQ(take_logs(), std::vector<std::string>{"history_get: unexpected idx: String(\"x\")"});
}

}  // namespace
}  // namespace velk
