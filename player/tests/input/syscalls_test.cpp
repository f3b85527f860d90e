// The input, control, cursor, WindowMode and ExitMode/ExitDialog syscalls,
// called through the registry on a World.
#include <gtest/gtest.h>

#include <vector>

#include "script/globals.hpp"
#include "subsystem/components/syscalls/exit.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/ani.hpp"

namespace {

using namespace velk;

// Runs syscalls by name as a script would and reads their effect from the fields of a fresh World.
// An answer has two layers: the Result fails when the call itself is refused, while a call that
// went through may still answer Nil, so tests unwrap with ok() where success is expected and check
// the bare Result where it is not. The globals and the exit request live outside the World, so the
// tests that use them set them up first.
Result<Variant> call(World& world, const char* name, std::vector<Variant> args = {}) {
  const SyscallHandler* handler = SyscallRegistry::instance().find(name);
  EXPECT_NE(handler, nullptr) << name;
  if (handler == nullptr) return Variant::nil();
  return handler->call(world, args);
}

// A failed call is recorded here and then reads as Nil, so a later is_nil() check cannot hide it.
Variant ok(Result<Variant> r) {
  EXPECT_TRUE(r.has_value());
  return r ? *r : Variant::nil();
}

Variant I(int v) { return Variant::from_int(v); }

TEST(InputSyscalls, ReadLatchedWordsAndEvents) {
  World world;
  auto& m = world.input_manager;
  m.key_pressed(kInputEnter, false);
  m.latch_frame();
  // 132 is 128 + 4, two bits: Enter sets its own and the LClick bit it drives.
  EXPECT_EQ(ok(call(world, "InputGetState")).as_int(), 132);
  EXPECT_EQ(ok(call(world, "InputGetDown")).as_int(), 132);
  EXPECT_EQ(ok(call(world, "InputGetUp")).as_int(), 0);
  Variant event = ok(call(world, "InputGetEvent"));
  ASSERT_TRUE(event.is_table());
  EXPECT_EQ(event.debug(),
            "Table(Table { table: {2: Int(0), 1: Int(0), 0: Int(7)}, count: 3, next_index: 3 })");
  // The first call took the event out of the ring, so a second one finds nothing and answers Nil.
  EXPECT_TRUE(ok(call(world, "InputGetEvent")).is_nil());
  m.cursor_moved(0, 0, 1600, 900, 800, 600);  // left of the picture
  EXPECT_EQ(ok(call(world, "InputGetCursX")).as_int(), -133);
  EXPECT_TRUE(ok(call(world, "InputGetCursIn")).is_nil());
  ok(call(world, "InputFlash"));
  // No latch lies between InputFlash and this read, so the flash clears the latched state itself.
  EXPECT_EQ(ok(call(world, "InputGetState")).as_int(), 0);
}

TEST(InputSyscalls, ClickModeAndControlSwitches) {
  World world;
  ok(call(world, "InputSetClick", {I(1)}));
  EXPECT_EQ(world.input_manager.click_mode, 1u);
  // Neither 2 nor a Float is taken as a mode. Both calls succeed but leave the 1 set above.
  ok(call(world, "InputSetClick", {I(2)}));
  ok(call(world, "InputSetClick", {Variant::from_float(0.0f)}));
  EXPECT_EQ(world.input_manager.click_mode, 1u);

  ok(call(world, "ControlMask", {I(0)}));  // an Int 0 is not Nil: on
  EXPECT_TRUE(world.input_manager.control_mask);
  // A wrong number of arguments fails the Result itself, unlike a bad value, and leaves the mask
  // as it was.
  EXPECT_FALSE(call(world, "ControlMask", {}));
  EXPECT_FALSE(call(world, "ControlMask", {I(0), I(1)}));
  EXPECT_TRUE(world.input_manager.control_mask);
  ok(call(world, "ControlMask", {Variant::nil()}));
  EXPECT_FALSE(world.input_manager.control_mask);
  ok(call(world, "ControlPulse"));
  EXPECT_TRUE(world.input_manager.control_pulse);
}

TEST(ExitSyscalls, ModesAndArmedExit) {
  World world;
  EXPECT_TRUE(ok(call(world, "ExitMode", {I(0)})).is_nil());
  world.close_requested = true;
  // Mode 0 takes the close request: it answers True once, then Nil until a new one is made.
  EXPECT_TRUE(ok(call(world, "ExitMode", {I(0)})).kind() == VariantKind::True);
  EXPECT_TRUE(ok(call(world, "ExitMode", {I(0)})).is_nil());
  ok(call(world, "ExitMode", {I(2)}));
  EXPECT_FALSE(world.close_immediately);
  ok(call(world, "ExitMode", {I(1)}));
  EXPECT_TRUE(world.close_immediately);
  // Mode 3 arms the exit for the thread that calls it, so the id is set first, to a value the
  // watch field can be checked against.
  world.current_thread_id = 2;
  ok(call(world, "ExitMode", {I(3)}));
  EXPECT_TRUE(world.exit_on_thread_end);
  EXPECT_EQ(world.exit_watch_thread, 2u);
  // Exactly one event shows that only mode 3 queued a HostBreak; modes 0, 1 and 2 before it queued
  // none.
  ASSERT_EQ(world.thread_events.size(), 1u);
  EXPECT_EQ(world.thread_events.back().kind, ThreadEventKind::HostBreak);
  ok(call(world, "ExitMode", {I(4)}));
  EXPECT_FALSE(world.exit_on_thread_end);
  EXPECT_TRUE(ok(call(world, "ExitMode", {I(-1)})).is_nil());
  EXPECT_TRUE(ok(call(world, "ExitMode", {I(5)})).is_nil());
  // A bad argument answers Nil, so it cannot read as a pending close request.
  EXPECT_TRUE(ok(call(world, "ExitMode", {})).is_nil());
  EXPECT_TRUE(ok(call(world, "ExitMode", {Variant::string("0")})).is_nil());
}

TEST(ExitSyscalls, ExitDialogRequestIsTakenOnce) {
  World world;
  // The request is not held by the World, so one left by an earlier test is dropped here.
  take_exit_request();
  ok(call(world, "ExitDialog"));
  ok(call(world, "ExitDialog"));
  EXPECT_TRUE(take_exit_request());
  EXPECT_FALSE(take_exit_request());
  // Two calls merge into one request, yet each queues its own thread event.
  EXPECT_EQ(world.thread_events.size(), 2u);
}

TEST(WindowModeSyscall, Table) {
  World world;
  // -1 only asks, so it leaves no request pending.
  EXPECT_EQ(ok(call(world, "WindowMode", {I(-1)})).as_int(), 1);  // no exclusive mode
  EXPECT_EQ(world.window_mode_request.pending, 0u);
  ok(call(world, "WindowMode", {I(0)}));
  EXPECT_EQ(ok(call(world, "WindowMode", {I(1)})).as_int(), 1);
  EXPECT_EQ(world.window_mode_request.mode, 1u);  // the newer request wins
  EXPECT_EQ(ok(call(world, "WindowMode", {I(2)})).as_int(), 1);
  // With this flag off, -1 and 2 answered 1; the same calls answer -1 below.
  world.exclusive_available = true;
  EXPECT_TRUE(ok(call(world, "WindowMode", {I(3)})).kind() == VariantKind::True);
  EXPECT_EQ(ok(call(world, "WindowMode", {I(-1)})).as_int(), -1);
  EXPECT_EQ(ok(call(world, "WindowMode", {I(2)})).as_int(), -1);
  // 6 answers True until a call with 5, and Nil after it.
  EXPECT_TRUE(ok(call(world, "WindowMode", {I(6)})).kind() == VariantKind::True);
  ok(call(world, "WindowMode", {I(5)}));
  EXPECT_TRUE(ok(call(world, "WindowMode", {I(6)})).is_nil());
  EXPECT_TRUE(ok(call(world, "WindowMode", {I(7)})).is_nil());
  EXPECT_TRUE(ok(call(world, "WindowMode", {I(-2)})).is_nil());
  EXPECT_TRUE(ok(call(world, "WindowMode", {Variant::from_float(1.0f)})).is_nil());
}

TEST(CursorSyscalls, ChangeShowMove) {
  World world;
  auto cursor = std::make_shared<AniCursor>();
  // Two images make 1 a valid position, so a restart to 0 can be told from a cursor left alone.
  cursor->images.resize(2);
  cursor->current = 1;
  world.ani_cursors[2] = cursor;
  ok(call(world, "CursorChange", {I(2)}));
  EXPECT_EQ(world.current_cursor_id, 2u);
  EXPECT_EQ(cursor->current, 0u);  // restarted
  cursor->current = 1;
  ok(call(world, "CursorChange", {I(2)}));
  EXPECT_EQ(cursor->current, 1u);  // same cursor: runs on
  // These three succeed without effect: 4 and -1 are out of range and a string is no id. 3 is in
  // range, so it is taken even with no cursor loaded.
  ok(call(world, "CursorChange", {I(4)}));
  ok(call(world, "CursorChange", {I(-1)}));
  ok(call(world, "CursorChange", {Variant::string("1")}));
  EXPECT_EQ(world.current_cursor_id, 2u);
  ok(call(world, "CursorChange", {I(3)}));  // not loaded: the arrow
  EXPECT_EQ(world.current_cursor_id, 3u);
  EXPECT_EQ(world.cursor_icon_request, 0);

  ok(call(world, "CursorShow", {}));
  EXPECT_EQ(world.cursor_visible_request, 0);
  // As with ControlMask, an Int 0 counts as on, so it shows the cursor; no argument hides it.
  ok(call(world, "CursorShow", {I(0)}));
  EXPECT_EQ(world.cursor_visible_request, 1);

  Globals::instance().init(0, 16);
  ok(call(world, "CursorMove", {I(10), I(20)}));
  EXPECT_EQ(world.cursor_warp_request.pending, 0u);
  Globals::instance().set(15, Variant::truth());
  ok(call(world, "CursorMove", {I(10), I(20)}));
  EXPECT_EQ(world.cursor_warp_request.pending, 0u);
  // Global 15 decides whether CursorMove acts. True blocks it, and so does the value left by
  // init(), while Int 1 and Nil let it through.
  Globals::instance().set(15, I(1));
  ok(call(world, "CursorMove", {I(10), I(20)}));
  EXPECT_EQ(world.cursor_warp_request.pending, 1u);
  // Cleared so that the pending flag checked below can come only from the next call.
  world.cursor_warp_request = {};
  Globals::instance().set(15, Variant::nil());
  // The position is stored at once and unclamped, and cursor_in is true even for an x of -5, which
  // cursor_moved() would report as outside.
  ok(call(world, "CursorMove", {I(-5), I(100000), I(0)}));
  EXPECT_EQ(world.cursor_warp_request.pending, 1u);
  EXPECT_EQ(world.input_manager.cursor_x, -5);
  EXPECT_EQ(world.input_manager.cursor_y, 100000);
  EXPECT_TRUE(world.input_manager.cursor_in);
}

}  // namespace
