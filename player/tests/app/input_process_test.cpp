// The pointer in the running program under Xvfb, moved through the X server's
// test extension (xdotool) as a person moves it. A script prints the cursor
// it reads (InputGetCursX, InputGetCursY, InputGetCursIn) whenever it changes,
// and a heartbeat every 30 frames. With the window at the screen's origin, the
// pointer at (100, 50), (0, 0) and (639, 479) reads back exactly, inside. After
// the pointer has left, focus moved to the root window and back leaves the
// cursor where it was and outside, until the pointer comes in again. With the
// pointer away from the window from the start, the cursor stays at its start
// (0, 0), outside, through the window's moves and focus changes, until the
// pointer enters; and a pointer that leaves keeps the cursor where it was
// last inside, not at the corner SDL clamps its report to.
//
// Focus and the first input, a table of fresh runs: a click given as soon as
// the game's first frames show is taken; so is a click after the focus went away and came
// back with no click; the click that brings the focus (its press and the
// focus change sent together, in either order, as a window manager that
// focuses on a click does) is skipped and the click after it taken; a
// VELK_INPUT_SCRIPT key at frame 1 is taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/xvfb_session.hpp"
#include "hcbasm/assembler.hpp"

namespace {

namespace fs = std::filesystem;
using velk::process_test::wait_until;
using velk::process_test::XvfbSession;

// Globals: 0..2 the cursor last printed, 3..5 the cursor read now, 6 frames.
const char* kScript = R"(
.title "InputProbe"
.mode 0
.globals 0 7
.syscall InputGetCursX 0
.syscall InputGetCursY 0
.syscall InputGetCursIn 0
.syscall Debmess 2
.syscall ThreadNext 0
main:
  push_i32 -99999
  pop_global 0
  push_i8 0
  pop_global 6
loop:
  syscall InputGetCursX
  push_return
  pop_global 3
  syscall InputGetCursY
  push_return
  pop_global 4
  syscall InputGetCursIn
  push_return
  pop_global 5
  push_global 3
  push_global 0
  ne
  push_global 4
  push_global 1
  ne
  or
  push_global 5
  push_global 2
  ne
  or
  jz unchanged
  push_global 3
  pop_global 0
  push_global 4
  pop_global 1
  push_global 5
  pop_global 2
  push_string "cx"
  push_global 0
  syscall Debmess
  push_string "cy"
  push_global 1
  syscall Debmess
  push_string "ci"
  push_global 2
  syscall Debmess
unchanged:
  push_global 6
  push_i8 1
  add
  pop_global 6
  push_global 6
  push_i8 30
  mod
  push_i8 0
  eq
  jz next
  push_string "tick"
  push_global 6
  syscall Debmess
next:
  syscall ThreadNext
  jmp loop
)";

struct Cursor {
  int x = 0, y = 0;
  bool in = false;
  bool operator==(const Cursor&) const = default;
};

std::string show(const Cursor& c) {
  return "(" + std::to_string(c.x) + ", " + std::to_string(c.y) + (c.in ? ", in)" : ", out)");
}
void PrintTo(const Cursor& c, std::ostream* os) { *os << show(c); }

// The value of the first "DEBUG => tag: " line at or after `from`; its end in `end`.
std::optional<std::string> value_after(const std::string& log, const std::string& tag, std::size_t from,
                                       std::size_t* end = nullptr) {
  const std::string key = "DEBUG => " + tag + ": ";
  const std::size_t at = log.find(key, from);
  if (at == std::string::npos) return std::nullopt;
  // The line ends at its colour reset (the log is coloured) or its end.
  const std::size_t stop = log.find_first_of("\x1b\n", at);
  if (stop == std::string::npos) return std::nullopt;  // still being written
  if (end != nullptr) *end = stop;
  return log.substr(at + key.size(), stop - at - key.size());
}

int int_of(const std::string& debug) {  // "Int(-3)"
  const std::size_t open = debug.find('(');
  return open == std::string::npos ? -99999 : std::atoi(debug.c_str() + open + 1);
}

// The last cursor the script printed, from `from` on.
std::optional<Cursor> last_cursor(const std::string& log, std::size_t from = 0) {
  const std::size_t at = log.rfind("DEBUG => cx: ");
  if (at == std::string::npos || at < from) return std::nullopt;
  std::size_t end = at;
  auto x = value_after(log, "cx", at, &end);
  auto y = value_after(log, "cy", end, &end);
  auto in = value_after(log, "ci", end, &end);
  if (!x || !y || !in) return std::nullopt;
  return Cursor{int_of(*x), int_of(*y), *in == "True"};
}

// How many heartbeats the script has printed.
std::size_t ticks(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("DEBUG => tick: "); at != std::string::npos;
       at = log.find("DEBUG => tick: ", at + 1))
    ++n;
  return n;
}

TEST(InputProcess, PointerOnEdgePixelsAndFocusFromOutside) {
  const fs::path dir = velk::process_test::fresh_dir("velk_input_process_" + std::to_string(::getpid()));
  auto written = hcbasm::assemble_to_file(kScript, dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  XvfbSession x(dir);
  if (!x.available()) GTEST_SKIP() << x.why();
  const std::string runtime = "XDG_RUNTIME_DIR=" + dir.string();
  x.start_velk(dir, {"ALSOFT_DRIVERS=null", runtime});
  const auto window = x.find_window("^InputProbe$", true, 60);
  ASSERT_TRUE(window) << x.log();

  // The window at the screen's origin (there is no window manager to move it).
  x.run("xdotool windowmove --sync " + *window + " 0 0");
  ASSERT_TRUE(wait_until(60, [&] {
    return x.run("xdotool getwindowgeometry " + *window).find("Position: 0,0") != std::string::npos;
  })) << x.run("xdotool getwindowgeometry " + *window);
  x.run("xdotool windowfocus --sync " + *window);

  // Waits until the script's last printed cursor is `want`.
  auto wait_cursor = [&](const Cursor& want, const std::string& what) {
    std::optional<Cursor> seen;
    const bool ok = wait_until(60, [&] {
      seen = last_cursor(x.log());
      return (seen && *seen == want) || !x.velk_running();
    });
    EXPECT_TRUE(ok && seen && *seen == want)
        << what << ": want " << show(want) << ", last read " << (seen ? show(*seen) : "nothing") << "\n"
        << x.log();
    return ok && seen && *seen == want;
  };
  auto move = [&](int px, int py) {
    x.run("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py));
  };

  move(100, 50);
  ASSERT_TRUE(wait_cursor({100, 50, true}, "inside"));
  move(0, 0);
  ASSERT_TRUE(wait_cursor({0, 0, true}, "the top left pixel"));
  move(639, 479);
  ASSERT_TRUE(wait_cursor({639, 479, true}, "the bottom right pixel"));
  move(300, 200);
  ASSERT_TRUE(wait_cursor({300, 200, true}, "inside again"));

  // The pointer leaves to the right; where the cursor stays then is the
  // window system's last report, whatever it is.
  move(900, 200);
  std::optional<Cursor> left;
  ASSERT_TRUE(wait_until(60, [&] {
    left = last_cursor(x.log());
    return (left && !left->in) || !x.velk_running();
  })) << x.log();
  ASSERT_TRUE(left && !left->in) << x.log();
  // Further away, down where the window's edge pixel nearest the pointer
  // is (639, 479): focus to the root window and back.
  move(900, 600);
  const std::string root = x.run("xdotool search --maxdepth 0 --name ''");
  ASSERT_FALSE(root.empty());
  x.run("xdotool windowfocus " + root.substr(0, root.find('\n')));
  x.run("xdotool windowfocus --sync " + *window);
  // Two heartbeats later the events have been read (a frame reads them all
  // before the script's step).
  const std::size_t mark = x.log().size();
  const std::size_t beats = ticks(x.log());
  ASSERT_TRUE(wait_until(60, [&] { return ticks(x.log()) >= beats + 2 || !x.velk_running(); })) << x.log();
  const std::string log = x.log();
  EXPECT_EQ(last_cursor(log), left) << "focus gained with the pointer outside moved the cursor or let it in\n"
                                    << log.substr(mark);
  EXPECT_EQ(log.find("DEBUG => cx: ", mark), std::string::npos) << log.substr(mark);

  // The pointer comes in.
  move(320, 240);
  ASSERT_TRUE(wait_cursor({320, 240, true}, "back inside"));
  EXPECT_TRUE(x.velk_running()) << x.log();
  if (!HasFailure()) fs::remove_all(dir);
}

// Waits until the script has printed `beats` more heartbeats than it had at
// `from`: the events sent before have been read (a frame reads them all
// before the script's step).
bool wait_beats(XvfbSession& x, std::size_t from, std::size_t beats = 2) {
  return wait_until(60, [&] { return ticks(x.log()) >= from + beats || !x.velk_running(); }) &&
         x.velk_running();
}

TEST(InputProcess, PointerAwayKeepsTheCursorUntilItEnters) {
  const fs::path dir = velk::process_test::fresh_dir("velk_input_away_" + std::to_string(::getpid()));
  auto written = hcbasm::assemble_to_file(kScript, dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  XvfbSession x(dir);
  if (!x.available()) GTEST_SKIP() << x.why();
  // Below and right of where the window will be, before it exists (the
  // screen is 1024 x 768: the pointer stops at its edge).
  auto away = [&] { x.run("xdotool mousemove 1000 900"); };
  away();
  x.start_velk(dir, {"ALSOFT_DRIVERS=null", "XDG_RUNTIME_DIR=" + dir.string()});
  const auto window = x.find_window("^InputProbe$", true, 60);
  ASSERT_TRUE(window) << x.why() << "\n" << x.log();
  x.run("xdotool windowmove --sync " + *window + " 0 0");
  ASSERT_TRUE(wait_until(60, [&] {
    return x.run("xdotool getwindowgeometry " + *window).find("Position: 0,0") != std::string::npos;
  })) << x.run("xdotool getwindowgeometry " + *window);
  ASSERT_TRUE(wait_beats(x, ticks(x.log()))) << x.log();

  // Focus away to the root window and back, twice, as a window manager
  // hands it over (there is none on the display); then the events are read.
  const std::string root = x.run("xdotool search --maxdepth 0 --name ''");
  ASSERT_FALSE(root.empty());
  auto refocus = [&] {
    for (int i = 0; i < 2; ++i) {
      x.run("xdotool windowfocus --sync " + root.substr(0, root.find('\n')));
      x.run("xdotool windowfocus --sync " + *window);
    }
    return wait_beats(x, ticks(x.log()));
  };
  ASSERT_TRUE(refocus()) << x.log();
  std::string log = x.log();
  EXPECT_EQ(last_cursor(log), (Cursor{0, 0, false})) << "the pointer never was in the window\n" << log;
  // The script prints its first reading, and no other until the pointer enters.
  const std::size_t first = log.find("DEBUG => cx: ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("DEBUG => cx: ", first + 1), std::string::npos) << log;

  auto wait_cursor = [&](const Cursor& want) {
    std::optional<Cursor> seen;
    wait_until(60, [&] {
      seen = last_cursor(x.log());
      return (seen && *seen == want) || !x.velk_running();
    });
    EXPECT_EQ(seen, want) << x.log();
    return seen == want;
  };
  auto move = [&](const Cursor& at) {
    x.run("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y));
  };
  // In, then away past the bottom right corner: the window system's last
  // report, clamped to (639, 479), is no position; the cursor stays where
  // the pointer last was inside, outside, through the focus changes.
  move({320, 240});
  ASSERT_TRUE(wait_cursor({320, 240, true}));
  away();
  ASSERT_TRUE(wait_cursor({320, 240, false}));
  const std::size_t mark = x.log().size();
  ASSERT_TRUE(refocus()) << x.log();
  log = x.log();
  EXPECT_EQ(last_cursor(log), (Cursor{320, 240, false})) << log.substr(mark);
  EXPECT_EQ(log.find("DEBUG => cx: ", mark), std::string::npos) << log.substr(mark);

  // The pointer comes in: the real positions, the window's edge pixels included.
  for (const Cursor& at : {Cursor{639, 479, true}, Cursor{0, 0, true}, Cursor{100, 50, true}}) {
    move(at);
    ASSERT_TRUE(wait_cursor(at));
  }
  EXPECT_TRUE(x.velk_running()) << x.log();
  if (!HasFailure()) fs::remove_all(dir);
}

// Reports MouseL and Escape down edges with the frame they came in, and a
// heartbeat every 30 frames.
const char* kFirstInputScript = R"(
.title "FirstClick"
.mode 0
.globals 0 2
.syscall InputGetDown 0
.syscall Debmess 2
.syscall ThreadNext 0
main:
  push_i8 0
  pop_global 0
loop:
  syscall InputGetDown
  push_return
  pop_global 1
  push_global 1
  push_i8 4
  bit_test
  jz no_click
  push_string "click"
  push_global 0
  syscall Debmess
no_click:
  push_global 1
  push_i8 6
  bit_test
  jz no_escape
  push_string "escape"
  push_global 0
  syscall Debmess
no_escape:
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i8 30
  mod
  push_i8 0
  eq
  jz next
  push_string "tick"
  push_global 0
  syscall Debmess
next:
  syscall ThreadNext
  jmp loop
)";

std::size_t count(const std::string& log, const std::string& text, std::size_t from = 0) {
  std::size_t n = 0;
  for (std::size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Sends the steps ("focus": the keyboard focus to `window`; "press" and
// "release": the left button, where the pointer is) in one go, so that the X
// server handles them back to back, as a window manager that focuses a window
// on a click does; a "|" sends what came before and waits 80 ms (a person's
// click), then goes on.
void send_together(const XvfbSession& x, const std::string& window, const std::string& steps) {
  std::string calls;
  for (std::size_t at = 0; at < steps.size();) {
    const std::size_t end = std::min(steps.find(' ', at), steps.size());
    const std::string step = steps.substr(at, end - at);
    at = end + 1;
    if (step == "focus") calls += "x.XSetInputFocus(d," + window + ",2,0);";
    if (step == "press") calls += "t.XTestFakeButtonEvent(d,1,1,0);";
    if (step == "release") calls += "t.XTestFakeButtonEvent(d,1,0,0);";
    if (step == "|") calls += "x.XFlush(d);time.sleep(0.08);";
  }
  x.run(
      "python3 -c \"import ctypes,time,ctypes.util as u;x=ctypes.CDLL(u.find_library('X11'));"
      "t=ctypes.CDLL(u.find_library('Xtst'));"
      "x.XOpenDisplay.restype=ctypes.c_void_p;x.XOpenDisplay.argtypes=[ctypes.c_char_p];"
      "x.XSetInputFocus.argtypes=[ctypes.c_void_p,ctypes.c_ulong,ctypes.c_int,ctypes.c_ulong];"
      "t.XTestFakeButtonEvent.argtypes=[ctypes.c_void_p,ctypes.c_uint,ctypes.c_int,ctypes.c_ulong];"
      "x.XFlush.argtypes=[ctypes.c_void_p];x.XCloseDisplay.argtypes=[ctypes.c_void_p];"
      "d=x.XOpenDisplay(None);" +
      calls + "x.XFlush(d);x.XCloseDisplay(d)\"");
}

TEST(InputProcess, FirstClickAndFirstKey) {
  struct Row {
    const char* name;
    std::string input_script;  // VELK_INPUT_SCRIPT's lines, if any
    // The input; returns where in the log its effect is looked for.
    std::function<std::size_t(XvfbSession&, const std::string& window)> act;
    std::string line;  // the script's line that shows the input taken
    bool taken;
  };
  auto running = [](XvfbSession& x) { return x.wait_log("DEBUG => tick: "); };
  auto root_of = [](XvfbSession& x) {
    const std::string root = x.run("xdotool search --maxdepth 0 --name ''");
    return root.substr(0, root.find('\n'));
  };
  // The pointer on the window's middle, the focus on the root window, and
  // the focus change read.
  auto focus_away = [&](XvfbSession& x, const std::string& window) {
    EXPECT_TRUE(running(x)) << x.log();
    x.run("xdotool mousemove --window " + window + " 320 240");
    x.run("xdotool windowfocus --sync " + root_of(x));
    EXPECT_TRUE(wait_beats(x, ticks(x.log()), 1)) << x.log();
  };
  auto click_by_focus = [&](const std::string& steps) {
    return [&, steps](XvfbSession& x, const std::string& window) {
      focus_away(x, window);
      const std::size_t mark = x.log().size();
      send_together(x, window, steps);
      return mark;
    };
  };
  const std::vector<Row> rows = {
      {"one click as soon as the game shows", "",
       [&](XvfbSession& x, const std::string& window) {
         EXPECT_TRUE(running(x)) << x.log();
         x.run("xdotool mousemove --window " + window + " 320 240 click 1");
         return std::size_t{0};
       },
       "DEBUG => click: ", true},
      {"focus away and back with no click, then one click", "",
       [&](XvfbSession& x, const std::string& window) {
         focus_away(x, window);
         x.run("xdotool windowfocus --sync " + window);
         EXPECT_TRUE(wait_beats(x, ticks(x.log()))) << x.log();
         const std::size_t mark = x.log().size();
         x.run("xdotool click 1");
         return mark;
       },
       "DEBUG => click: ", true},
      {"the click that brings the focus, press first", "", click_by_focus("press focus | release"),
       "DEBUG => click: ", false},
      {"the click that brings the focus, focus first", "", click_by_focus("focus press | release"),
       "DEBUG => click: ", false},
      {"a VELK_INPUT_SCRIPT key at frame 1", "1 key down Escape\n2 key up Escape\n",
       [](XvfbSession&, const std::string&) { return std::size_t{0}; }, "DEBUG => escape: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = velk::process_test::fresh_dir("velk_first_input_" + std::to_string(::getpid()));
    auto written = hcbasm::assemble_to_file(kFirstInputScript, dir / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
    std::vector<std::string> env = {"ALSOFT_DRIVERS=null", "XDG_RUNTIME_DIR=" + dir.string()};
    if (!row.input_script.empty()) {
      std::ofstream(dir / "input.txt") << row.input_script;
      env.push_back("VELK_INPUT_SCRIPT=" + (dir / "input.txt").string());
    }
    XvfbSession x(dir);
    if (!x.available()) GTEST_SKIP() << x.why();
    x.start_velk(dir, env);
    const auto window = x.find_window("^FirstClick$", true);
    ASSERT_TRUE(window) << x.why() << "\n" << x.log();
    const std::size_t mark = row.act(x, *window);
    if (row.taken) {
      EXPECT_TRUE(
          wait_until(
              60, [&] { return x.log().find(row.line, mark) != std::string::npos || !x.velk_running(); }) &&
          x.log().find(row.line, mark) != std::string::npos)
          << x.log().substr(mark);
    } else {
      // Two heartbeats later the click has been read; it was not taken. The
      // next click is.
      EXPECT_TRUE(wait_beats(x, ticks(x.log()))) << x.log();
      EXPECT_EQ(count(x.log(), row.line, mark), 0u) << x.log().substr(mark);
      EXPECT_TRUE(wait_beats(x, ticks(x.log()))) << x.log();
      const std::size_t next = x.log().size();
      x.run("xdotool click 1");
      EXPECT_TRUE(wait_until(60, [&] {
        return x.log().find(row.line, next) != std::string::npos || !x.velk_running();
      })) << x.log().substr(next);
    }
    // One press, one report: nothing is taken twice.
    EXPECT_LE(count(x.log(), row.line, mark), 1u) << x.log().substr(mark);
    EXPECT_TRUE(x.velk_running()) << x.log();
    if (HasFailure()) return;
    fs::remove_all(dir);
  }
}

}  // namespace
