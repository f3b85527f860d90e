// The exit-confirm dialog in the running program: a script that names
// "ConfigEtc" gets the dialog on a close request; Tab then Enter quits, Escape
// returns to the game, and the script is held while the dialog is open. A
// script without it closes at once. The table runs the velk binary with SDL's
// offscreen video driver and input pushed through VELK_INPUT_SCRIPT; the
// dumped-frame test runs it under Xvfb with the window manager's close request
// and keys typed with xdotool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/xvfb_session.hpp"
#include "hcbasm/assembler.hpp"

namespace {

namespace fs = std::filesystem;

using velk::process_test::fresh_dir;
using velk::process_test::RunResult;
using velk::process_test::velk_binary;

RunResult run_velk(const fs::path& dir, const fs::path& input) {
  using velk::process_test::offscreen_velk_command;
  return velk::process_test::run_shell(
      offscreen_velk_command(dir, "SDL_AUDIODRIVER=dummy VELK_INPUT_SCRIPT='" + input.string() + "'",
                             velk::process_test::kRunSeconds, "--project-dir '" + dir.string() + "' 2>&1"));
}

// Counts the script's frames: one "tick" line per VM step that ran the script.
std::string ticking_script(bool config_etc, int frames) {
  return std::string(R"(
.title "Exit"
.mode 0
.globals 1 0
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
)") + (config_etc ? ".syscall ConfigEtc 0\n" : "") +
         R"(main:
  push_i8 3
  syscall ExitMode
  push_i8 0
  pop_global 0
loop:
  push_string "tick"
  push_global 0
  syscall Debmess
  syscall ThreadNext
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i16 )" +
         std::to_string(frames) +
         R"(
  lt
  jz end
  jmp loop
end:
  ret
)";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ExitConfirmProcessTest, CloseRequestTable) {
  if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
  struct Case {
    const char* name;
    bool config_etc;
    const char* input;
    size_t min_ticks, max_ticks;
  };
  const Case cases[] = {
      {"no ConfigEtc closes at once", false, "4 close\n", 1, 10},
      {"Tab then Enter quits", true, "4 close\n8 key down Tab\n12 key down Return\n", 1, 10},
      {"Enter alone cancels (NO selected)", true, "4 close\n8 key down Return\n", 100, 100},
      {"Escape returns to the game", true, "4 close\n8 key down Tab\n10 key down Escape\n", 100, 100},
  };
  for (const Case& c : cases) {
    const fs::path dir = fresh_dir("velk_exit_confirm_" + std::to_string(::getpid()));
    auto written = hcbasm::assemble_to_file(ticking_script(c.config_etc, 100), dir / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
    std::ofstream(dir / "input.txt") << c.input;
    const RunResult run = run_velk(dir, dir / "input.txt");
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.out;
    const size_t ticks = count(run.out, "DEBUG => tick");
    EXPECT_GE(ticks, c.min_ticks) << c.name << "\n" << run.out;
    EXPECT_LE(ticks, c.max_ticks) << c.name << "\n" << run.out;
    fs::remove_all(dir);
  }
}

// SIGTERM ends the program even when the game would answer a close request
// with the dialog (timeout reports 124 once its signal has ended velk).
TEST(ExitConfirmProcessTest, TerminationSignalIsNotACloseRequest) {
  if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
  const fs::path dir = fresh_dir("velk_exit_signal_" + std::to_string(::getpid()));
  auto written = hcbasm::assemble_to_file(ticking_script(true, 3000), dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  const std::string command = "cd '" + dir.string() +
                              "' && XDG_RUNTIME_DIR=/tmp SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy "
                              "timeout -s KILL 60 timeout 2 '" +
                              velk_binary().string() +
                              "' --project-dir . "
                              ">/dev/null 2>&1; echo $?";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 64> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  pclose(pipe);
  EXPECT_EQ(out, "124\n");
  fs::remove_all(dir);
}

// A full-screen tile of colour 10 (40, 120, 200), a frame counter in global 0,
// and the built-in dialog (ConfigEtc named). ExitMode 3: a confirmed quit ends
// the program; the script alone would run for about a minute.
const char* kDialogScene = R"(
.title "ExitDump"
.mode 0
.globals 1 0
.syscall ExitMode 1
.syscall ColorSet 5
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
.syscall ThreadNext 0
.syscall ConfigEtc 0
main:
  push_i8 3
  syscall ExitMode
  push_i8 10
  push_i8 40
  push_i8 120
  push_i16 200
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
  push_i8 0
  pop_global 0
loop:
  syscall ThreadNext
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i16 4000
  lt
  jz end
  jmp loop
end:
  ret
)";

// Under Xvfb: the window manager's close request shows the dialog in the dumped
// frames (veil over the scene, panel, title bar, NO selected); Escape returns to
// the game picture; a second close request and Tab, Enter end with status 0.
TEST(ExitConfirmProcessTest, DumpedFramesShowTheDialogUnderXvfb) {
  using velk::process_test::Picture;
  if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
  const fs::path dir = fs::temp_directory_path() / ("velk_exit_dump_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "frames");
  auto written = hcbasm::assemble_to_file(kDialogScene, dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  velk::process_test::XvfbSession x(dir);
  if (!x.available()) GTEST_SKIP() << x.why();
  x.start_velk(dir, {"VELK_DUMP_DIR=" + (dir / "frames").string(),
                     "VELK_DUMP_FRAMES=" + velk::process_test::dump_list(3, 4000, 3)});
  const auto window = x.find_window("^ExitDump$", true);
  ASSERT_TRUE(window) << x.why() << "\n" << x.log();

  // The dumps are looked at in order, each once: every wait sees the frames
  // after the one the last wait matched.
  velk::process_test::FrameDumps dumps(dir / "frames");
  auto wait_frame = [&](const char* what, const std::function<bool(const Picture&)>& check) {
    const bool ok = dumps.wait_for(check, [&] { return x.velk_running(); }).has_value();
    EXPECT_TRUE(ok && x.velk_running()) << "waiting for " << what << "\n" << x.log();
    return ok && x.velk_running();
  };
  const std::array<int, 3> scene{40, 120, 200};
  auto game_picture = [&](const Picture& p) {
    return p.width == 640 && p.height == 480 && p.near(8, 8, scene) && p.near(332, 278, scene) &&
           p.near(200, 175, scene);
  };
  auto dialog = [&](const Picture& p) {
    const auto veil = p.at(8, 8);
    return p.width == 640 && p.height == 480 && p.near(332, 278, {132, 164, 224}, 4) &&  // NO, selected
           p.near(216, 278, {248, 248, 248}, 4) &&                                       // YES
           p.near(200, 175, {72, 88, 128}, 4) &&                                         // title bar
           p.near(140, 250, {230, 230, 230}, 10) &&                                      // panel, alpha 246
           p.near(128, 200, {24, 24, 24}, 6) &&                                          // panel border
           veil[1] < 100 && veil[2] < 170 && veil[2] > veil[1];  // the scene, darkened by the veil
  };

  ASSERT_TRUE(wait_frame("the game picture", game_picture));
  x.close_request(*window);
  ASSERT_TRUE(wait_frame("the dialog in a dumped frame", dialog));
  x.key(*window, "Escape");
  ASSERT_TRUE(wait_frame("the game picture after Escape", game_picture));
  x.close_request(*window);
  ASSERT_TRUE(wait_frame("the dialog again", dialog));
  x.key(*window, "Tab Return");
  EXPECT_EQ(x.wait_exit(), std::optional<int>(0)) << x.log();
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
