// The velk program end to end: command-line errors, script lookup, the screen
// mode table, the armed exit, and input pushed into SDL's event queue through
// VELK_INPUT_SCRIPT, read back by the Input syscalls via Debmess. Runs the real
// binary with SDL's offscreen video driver (no X server needed).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "anitool/ani_writer.hpp"
#include "hcbasm/assembler.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;

using velk::process_test::RunResult;
using velk::process_test::velk_binary;

// The output is stdout and stderr together (only stderr with `stderr_only`).
RunResult run_velk(const std::string& args, const std::string& env = {}, bool stderr_only = false) {
  return velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
      fs::temp_directory_path(), "SDL_AUDIODRIVER=dummy " + env, velk::process_test::kRunSeconds,
      args + (stderr_only ? " 2>&1 >/dev/null" : " 2>&1")));
}

class VelkProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
    dir_ = velk::process_test::fresh_dir(
        "velk_app_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
        std::to_string(::getpid()));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void write_script(const std::string& source, const std::string& name = "game.hcb") {
    auto written = hcbasm::assemble_to_file(source, dir_ / name);
    ASSERT_TRUE(written) << written.error().alternate();
  }
  std::string project() const { return "--project-dir '" + dir_.string() + "'"; }
  fs::path dir_;
};

const char* kExitAtOnce = R"(
.title "Velk Title"
.mode MODE
.syscall ExitMode 1
main:
  push_i8 3
  syscall ExitMode
  ret
)";

std::string with_mode(int mode) {
  std::string s = kExitAtOnce;
  s.replace(s.find("MODE"), 4, std::to_string(mode));
  return s;
}

TEST_F(VelkProcess, BadNlsIsACommandLineError) {
  RunResult run = run_velk("--nls latin1");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("unknown NLS 'latin1', valid values: sjis, gbk, utf8"), std::string::npos)
      << run.out;
  EXPECT_EQ(run_velk("--text-hidpi yes").status, 2);
  EXPECT_EQ(run_velk("--text-hidpi").status, 2);
  EXPECT_EQ(run_velk("--bogus").status, 2);
}

TEST_F(VelkProcess, HelpAndVersion) {
  RunResult version = run_velk("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("0.7.0"), std::string::npos);
  RunResult help = run_velk("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--project-dir", "--nls", "--system-font", "--text-hidpi"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST_F(VelkProcess, NoScriptEndsWithStatusOne) {
  write_script(with_mode(0), "._game.hcb");
  RunResult run = run_velk(project());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Error: No hcb/bch file found in the game directory: " + dir_.string()),
            std::string::npos)
      << run.out;
}

RunResult run_velk_stderr(const std::string& args) { return run_velk(args, {}, true); }

// A damaged script: standard error names the file, says what to do and the
// field being read.
TEST_F(VelkProcess, DamagedScriptNamesFileAndStep) {
  {
    std::ofstream cut(dir_ / "game.hcb", std::ios::binary);
    cut.write("\x40\0\0\0", 4);  // a header offset past the end: cut after its first bytes
  }
  RunResult run = run_velk_stderr(project());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "Error: load script " + (dir_ / "game.hcb").string() +
                ": the script file is damaged; copy it again from the game's original "
                "files\n\nCaused by:\n    0: read the header at 0x40\n    1: offset out of bounds\n    "
                "2: header offset 0x40 is beyond the end of the 4-byte file: the file is cut short\n");
}

// An unknown opcode ends the program from the frame loop: the log says the
// fault once, then the backtrace; standard error holds one "Error:" line that
// says the script file is damaged and what to do, with the fault and its
// thread as its cause, as for any other status-1 end.
TEST_F(VelkProcess, UnknownOpcodeEndsWithStatusOneAndSaysWhyOnce) {
  write_script("main:\n  push_i8 5\n  .byte 0x28\n  ret\n");
  const std::string log_file = (dir_ / "velk.log").string();
  // Standard error through the pipe, the log into a file.
  RunResult run = velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
      dir_, "SDL_AUDIODRIVER=dummy", velk::process_test::kRunSeconds,
      project() + " 2>&1 >'" + log_file + "'"));
  EXPECT_EQ(run.status, 1) << run.out;
  const std::string start = "Error: the script file " + (dir_ / "game.hcb").string() +
                            " is damaged; copy it again from the game's original files\n\nCaused by:\n    "
                            "unknown opcode: 0x28 @ 0x",
                    end = ", thread: 0\n";
  ASSERT_TRUE(run.out.starts_with(start) && run.out.ends_with(end)) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;
  std::ifstream in(log_file);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same fault, as standard error gave it, said once.
  const std::size_t fault_at = run.out.find("unknown opcode");
  const std::string fault = run.out.substr(fault_at, run.out.size() - fault_at - 1);  // without the newline
  const std::size_t said = log.find(fault);
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_EQ(log.find("unknown opcode", said + 1), std::string::npos) << log;
  EXPECT_NE(log.find("backtrace for context: 0", said), std::string::npos) << log;
  EXPECT_EQ(log.find("VM thread tick error"), std::string::npos) << log;
}

TEST_F(VelkProcess, ArmedExitEndsWithStatusZeroAndTitleFromHeader) {
  write_script(with_mode(1));
  RunResult run = run_velk(project() + " --nls GB2312");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("main window \"Velk Title\" 800x600"), std::string::npos) << run.out;
}

TEST_F(VelkProcess, ScreenModeTableGivesWindowSizes) {
  struct Case {
    int mode;
    const char* size;
  };
  for (Case c : {Case{5, "640x480"}, Case{15, "1920x1200"}, Case{16, "640x480"}}) {
    write_script(with_mode(c.mode));
    RunResult run = run_velk(project());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(std::string("\" ") + c.size), std::string::npos) << c.mode << ": " << run.out;
  }
}

TEST_F(VelkProcess, BchWinsOverHcbAndCaseIsIgnored) {
  write_script(with_mode(0), "a.hcb");
  write_script(with_mode(1), "B.BCH");
  RunResult run = run_velk(project());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("800x600"), std::string::npos) << run.out;
}

// A script that prints its input words every frame for `frames` frames.
std::string input_probe(int frames) {
  return R"(
.title "Input"
.mode 1
.globals 1 0
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall InputGetDown 0
.syscall InputGetState 0
.syscall InputGetWheel 0
.syscall InputGetCursX 0
.syscall InputGetCursY 0
.syscall InputGetEvent 0
.syscall WindowMode 1
main:
  push_i8 3
  syscall ExitMode
  push_i8 0
  pop_global 0
loop:
  push_string "down"
  syscall InputGetDown
  push_return
  syscall Debmess
  push_string "state"
  syscall InputGetState
  push_return
  syscall Debmess
  push_string "wheel"
  syscall InputGetWheel
  push_return
  syscall Debmess
  push_string "cursx"
  syscall InputGetCursX
  push_return
  syscall Debmess
  push_string "cursy"
  syscall InputGetCursY
  push_return
  syscall Debmess
  push_string "event"
  syscall InputGetEvent
  push_return
  syscall Debmess
  push_string "mode"
  push_i8 2
  syscall WindowMode
  push_return
  syscall Debmess
  syscall ThreadNext
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i8 )" +
         std::to_string(frames) +
         R"(
  lt
  jz end
  jmp loop
end:
  ret
)";
}

TEST_F(VelkProcess, InjectedInputReadsBackThroughInputSyscalls) {
  write_script(input_probe(16));
  fs::path input = dir_ / "input.txt";
  std::ofstream(input) << "3 key down Return\n"
                          "4 key down Retrun\n"  // a typo: reported, and the rest plays on
                          "5 key up Return\n"
                          "6 wheel -2\n"
                          "7 motion 400 300\n"
                          "8 button down left 400 300\n"
                          "9 button up left 400 300\n"
                          "10 key down F11\n"
                          "10 key up F11\n";
  RunResult run = run_velk(project(), "VELK_INPUT_SCRIPT='" + input.string() + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  auto has = [&](const std::string& text) { return run.out.find(text) != std::string::npos; };
  EXPECT_TRUE(has("DEBUG => down: Int(132)")) << run.out;  // Enter + LClick
  EXPECT_TRUE(has("DEBUG => state: Int(132)")) << run.out;
  EXPECT_TRUE(has("DEBUG => wheel: Int(-2)")) << run.out;
  EXPECT_TRUE(has("DEBUG => cursx: Int(400)")) << run.out;
  EXPECT_TRUE(has("DEBUG => cursy: Int(300)")) << run.out;
  EXPECT_TRUE(has("DEBUG => down: Int(20)")) << run.out;  // MouseL + LClick
  // The Enter key event, then the click (on release) at the cursor.
  EXPECT_TRUE(has(
      "DEBUG => event: Table(Table { table: {2: Int(0), 1: Int(0), 0: Int(7)}, count: 3, next_index: 3 })"))
      << run.out;
  EXPECT_TRUE(
      has("DEBUG => event: Table(Table { table: {2: Int(300), 1: Int(400), 0: Int(2)}, count: 3, next_index: "
          "3 })"))
      << run.out;
  // F11 from windowed goes to borderless (the last full-screen kind).
  EXPECT_TRUE(has("DEBUG => mode: Int(1)")) << run.out;
  EXPECT_TRUE(has("VELK_INPUT_SCRIPT " + input.string() + " line 2: unknown key name \"Retrun\"")) << run.out;
  EXPECT_TRUE(has("the line \"4 key down Retrun\" is skipped")) << run.out;
}

TEST_F(VelkProcess, CloseButtonEndsAtOnceByDefault) {
  write_script(input_probe(120));  // two seconds of frames unless closed
  fs::path input = dir_ / "input.txt";
  std::ofstream(input) << "4 close\n";
  RunResult run = run_velk(project(), "VELK_INPUT_SCRIPT='" + input.string() + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  size_t frames = 0;
  for (size_t at = run.out.find("DEBUG => mode:"); at != std::string::npos;
       at = run.out.find("DEBUG => mode:", at + 1))
    ++frames;
  EXPECT_LT(frames, 10u) << run.out;
}

// The second step never ends (a jump to itself, no yield): the frame loop still
// reads window events, and the close request ends velk with status 1 once the
// step has run for a few seconds.
TEST_F(VelkProcess, CloseEndsAScriptStepThatNeverYields) {
  write_script(R"(
.title "Stuck"
.mode 0
.syscall Debmess 2
.syscall ThreadNext 0
main:
  push_string "first step"
  push_nil
  syscall Debmess
  syscall ThreadNext
spin:
  jmp spin
)");
  fs::path input = dir_ / "input.txt";
  std::ofstream(input) << "3 close\n";
  RunResult run = run_velk(project(), "VELK_INPUT_SCRIPT='" + input.string() + "'");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("DEBUG => first step"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("close requested while the script step has run for"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Error: the script step did not end"), std::string::npos) << run.out;
}

TEST_F(VelkProcess, AnimatedCursorFilesLoadBySlotAndBadOnesAreSkipped) {
  write_script(with_mode(0));
  auto write = [&](const char* name, const anitool::Bytes& bytes) {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  anitool::IconImage image;
  image.width = image.height = 16;
  write("cursor1.ani", anitool::write_ani({anitool::write_icon({image}, true)}, 6));
  write("CURSOR_2.ANI", anitool::Bytes{'R', 'I', 'F', 'F', 200, 0, 0, 0, 'A', 'C', 'O', 'N'});
  write("cursor3.ani",
        anitool::write_riff("ACON", {anitool::anih_chunk(0, 6, 1), anitool::list_chunk("fram", {})}));
  write("cursor-arrow.ani", anitool::write_ani({anitool::write_icon({image}, true)}, 6));  // no slot number
  RunResult run = run_velk(project());
  EXPECT_EQ(run.status, 0) << run.out;
  auto has = [&](const std::string& text) { return run.out.find(text) != std::string::npos; };
  EXPECT_TRUE(has("found 4 loose ANI cursor file(s)")) << run.out;
  EXPECT_TRUE(has("loaded ANI cursor slot 1 from")) << run.out;
  EXPECT_TRUE(has("skipping malformed cursor file")) << run.out;
  EXPECT_TRUE(has("it has no frames")) << run.out;
  EXPECT_TRUE(has("ANI cursor table size: 1")) << run.out;
}

// F11 on an Xvfb where no window manager runs: nothing acts on a full-screen
// request there, so velk itself moves the window over the screen and sizes it
// to it. The scene (a blue field with a red square in each corner, 640x480)
// then fills the whole 1024x768 screen, scaled by 1.6: each corner of the
// screen is red and its middle blue, as a screenshot of the screen shows; a
// window left at 640x480 with the scene drawn for 1024x768 would show only a
// part of it. A second F11 gives back the 640x480 window, showing the whole
// scene too.
TEST_F(VelkProcess, F11WithoutAWindowManagerShowsTheWholeScene) {
  std::string script = R"(
.title "CoverProbe"
.mode 0
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall WindowMode 1
.syscall ColorSet 5
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
main:
  push_i8 3
  syscall ExitMode
  push_i8 10
  push_i8 0
  push_i8 0
  push_i16 255
  push_i16 255
  syscall ColorSet
  push_i8 11
  push_i16 255
  push_i8 0
  push_i8 0
  push_i16 255
  syscall ColorSet
  push_i8 1
  push_i8 10
  push_i8 0
  push_i8 0
  push_i16 640
  push_i16 480
  syscall PrimSetTile
  push_i8 1
  push_i8 0
  syscall PrimGroupIn
)";
  const std::array<std::array<int, 2>, 4> corners = {{{0, 0}, {576, 0}, {0, 416}, {576, 416}}};
  for (int i = 0; i < 4; ++i) {
    script += "  push_i8 " + std::to_string(2 + i) + "\n  push_i8 11\n  push_i16 " +
              std::to_string(corners[i][0]) + "\n  push_i16 " + std::to_string(corners[i][1]) +
              "\n  push_i8 64\n  push_i8 64\n  syscall PrimSetTile\n  push_i8 " + std::to_string(2 + i) +
              "\n  push_i8 0\n  syscall PrimGroupIn\n";
  }
  script += R"(loop:
  push_string "mode"
  push_i8 2
  syscall WindowMode
  push_return
  syscall Debmess
  syscall ThreadNext
  jmp loop
)";
  write_script(script);
  velk::process_test::XvfbSession x(dir_);
  if (!x.available()) GTEST_SKIP() << x.why();
  x.start_velk(dir_, {});
  const auto window = x.find_window("^CoverProbe$", true);
  ASSERT_TRUE(window) << x.why() << "\n" << x.log();
  using velk::process_test::Picture;
  constexpr std::array<int, 3> kRed = {255, 0, 0}, kBlue = {0, 0, 255};
  // The whole scene in a picture of w x h at (x0, y0): red corners, blue middle.
  auto whole_scene = [&](const Picture& p, int x0, int y0, int w, int h) {
    if (p.width < x0 + w || p.height < y0 + h) return false;
    for (const auto& [cx, cy] : {std::pair{x0 + 3, y0 + 3}, std::pair{x0 + w - 4, y0 + 3},
                                 std::pair{x0 + 3, y0 + h - 4}, std::pair{x0 + w - 4, y0 + h - 4}}) {
      if (!p.near(cx, cy, kRed, 8)) return false;
    }
    return p.near(x0 + w / 2, y0 + h / 2, kBlue, 8);
  };
  auto screen_shows = [&](const std::function<bool(const Picture&)>& check) {
    std::optional<Picture> last;
    const bool shown = velk::process_test::wait_until(velk::process_test::kWaitSeconds, [&] {
      last = x.screenshot("root", "screen.png");
      return (last && check(*last)) || !x.velk_running();
    });
    return shown && last && check(*last);
  };
  ASSERT_TRUE(x.wait_log("mode: Int(0)")) << x.log();
  auto windowed = [&](const Picture& screen) {
    const auto shot = x.screenshot(*window, "window.png");
    return shot && shot->width == 640 && shot->height == 480 && whole_scene(*shot, 0, 0, 640, 480) &&
           !screen.near(3, 3, kRed, 8);
  };
  EXPECT_TRUE(screen_shows(windowed)) << x.log();
  x.key(*window, "F11");
  ASSERT_TRUE(x.wait_log("mode: Int(1)")) << x.log();
  EXPECT_TRUE(screen_shows([&](const Picture& p) { return whole_scene(p, 0, 0, 1024, 768); }))
      << "the screen does not show the whole scene" << x.log();
  x.key(*window, "F11");
  EXPECT_TRUE(screen_shows(windowed)) << "windowed again" << x.log();
  x.close_request(*window);
  EXPECT_EQ(x.wait_exit(), std::optional<int>(0)) << x.log();
}

// F11 pressed on the real window under Xvfb (xdotool, XTEST): windowed →
// borderless → windowed, as WindowMode(2) reports it each frame. Each press
// waits until the frames show the mode it expects; the window manager's close
// request ends the game.
TEST_F(VelkProcess, F11CyclesWindowModesUnderXvfb) {
  write_script(R"(
.title "F11Probe"
.mode 1
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall WindowMode 1
main:
  push_i8 3
  syscall ExitMode
loop:
  push_string "mode"
  push_i8 2
  syscall WindowMode
  push_return
  syscall Debmess
  syscall ThreadNext
  jmp loop
)");
  velk::process_test::XvfbSession x(dir_);
  if (!x.available()) GTEST_SKIP() << x.why();
  x.start_velk(dir_, {});
  const auto window = x.find_window("^F11Probe$", true);
  ASSERT_TRUE(window) << x.why() << "\n" << x.log();
  ASSERT_TRUE(x.wait_log("mode: Int(0)")) << x.log();
  x.key(*window, "F11");
  ASSERT_TRUE(x.wait_log("mode: Int(1)")) << x.log();
  x.key(*window, "F11");
  // Windowed again: a "mode: Int(0)" line after the first borderless one.
  const bool windowed_again = velk::process_test::wait_until(velk::process_test::kWaitSeconds, [&] {
    const std::string out = x.log();
    return out.find("mode: Int(0)", out.find("mode: Int(1)")) != std::string::npos || !x.velk_running();
  });
  EXPECT_TRUE(windowed_again && x.velk_running()) << x.log();
  x.close_request(*window);
  EXPECT_EQ(x.wait_exit(), std::optional<int>(0)) << x.log();
  const std::string out = x.log();
  const size_t first_windowed = out.find("mode: Int(0)");
  const size_t borderless = out.find("mode: Int(1)", first_windowed);
  EXPECT_NE(first_windowed, std::string::npos) << out;
  EXPECT_NE(borderless, std::string::npos) << out;
  EXPECT_NE(out.find("mode: Int(0)", borderless), std::string::npos) << out;
}

}  // namespace
