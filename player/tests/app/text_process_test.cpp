// Text slots end to end: an assembled script prints a line of Japanese with a
// ruby group into a slot that types it out; the frame dumps show it partly
// and then fully revealed, the printing thread goes on only after the reveal,
// and a held Ctrl (injected input) shows a very slow second print at once.
// Runs the real binary with SDL's offscreen video driver.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hcbasm/assembler.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
using velk::process_test::Picture;
using velk::process_test::velk_binary;

// Slot 0 (400 x 64, drawn by prim 12 at (0, 100)) types out at 10 ms per
// reveal unit; slot 1 (drawn by prim 13 at (0, 300)) at 0.3 s per unit, which
// only the held Ctrl can finish.
const char* kScript = R"(
.title "TextProbe"
.mode 5
.nls utf8
.syscall ExitMode 1
.syscall Debmess 2
.syscall TextBuff 3
.syscall TextColor 4
.syscall TextSize 3
.syscall TextFunction 4
.syscall TextSpeed 2
.syscall TextPrint 2
.syscall PrimSetText 4
.syscall PrimGroupIn 2
main:
  push_i8 3
  syscall ExitMode
  push_i8 12
  push_i8 0
  push_i8 0
  push_i8 100
  syscall PrimSetText
  push_i8 12
  push_i8 0
  syscall PrimGroupIn
  push_i8 13
  push_i8 1
  push_i8 0
  push_i16 300
  syscall PrimSetText
  push_i8 13
  push_i8 0
  syscall PrimGroupIn
  push_i8 0
  push_i16 400
  push_i8 64
  syscall TextBuff
  push_i8 0
  push_i8 2
  push_i8 1
  push_i8 1
  syscall TextColor
  push_i8 0
  push_i8 32
  push_i8 16
  syscall TextSize
  push_i8 0
  push_i8 0
  push_i8 2
  push_i8 0
  syscall TextFunction
  push_i8 0
  push_i8 10
  syscall TextSpeed
  push_i8 0
  push_string "吾輩は[ねこ|猫]である"
  syscall TextPrint
  push_string "phase"
  push_string "shown"
  syscall Debmess
  push_i8 1
  push_i16 400
  push_i8 64
  syscall TextBuff
  push_i8 1
  push_i8 2
  push_i8 1
  push_i8 1
  syscall TextColor
  push_i8 1
  push_i32 300000
  syscall TextSpeed
  push_i8 1
  push_string "名前はまだ無い"
  syscall TextPrint
  push_string "phase"
  push_string "skipped"
  syscall Debmess
  ret
)";

struct RunResult {
  int status = -1;
  std::string out;
};

RunResult run_velk(const fs::path& dir, const std::string& env) {
  const std::string command = "cd '" + dir.string() +
                              "' && XDG_RUNTIME_DIR=/tmp SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy " +
                              env + " timeout 40 '" + velk_binary().string() +
                              "' --nls utf8 --project-dir '" + dir.string() + "' 2>&1";
  RunResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::string dump_name(int frame) {
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "frame_%05d.png", frame);
  return name.data();
}

// Bright pixels (the white fill) inside a rectangle, and the rightmost column holding one.
struct Ink {
  std::size_t pixels = 0;
  int right = -1;
};
Ink ink_in(const Picture& p, int x0, int y0, int x1, int y1) {
  Ink ink;
  for (int y = y0; y < y1 && y < p.height; ++y) {
    for (int x = x0; x < x1 && x < p.width; ++x) {
      if (p.at(x, y)[0] < 128) continue;
      ++ink.pixels;
      ink.right = std::max(ink.right, x);
    }
  }
  return ink;
}

TEST(TextProcess, TypesOutWaitsForTheRevealAndCtrlShowsAtOnce) {
  if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
  const fs::path dir = fs::temp_directory_path() / ("velk_text_process_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto written = hcbasm::assemble_to_file(kScript, dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  std::ofstream(dir / "input.txt") << "400 key down Left Ctrl\n";
  const RunResult run = run_velk(dir, "VELK_DUMP_FRAMES=6,300 VELK_DUMP_DIR='" + dir.string() +
                                          "' VELK_INPUT_SCRIPT='" + (dir / "input.txt").string() + "'");
  // Without the held Ctrl the second print would take about a minute.
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  const auto shown = run.out.find("phase: ConstString(\"shown\"");
  const auto skipped = run.out.find("phase: ConstString(\"skipped\"");
  ASSERT_NE(shown, std::string::npos) << run.out.substr(0, 4000);
  EXPECT_EQ(run.out.find("failed to decode"), std::string::npos) << run.out.substr(0, 4000);
  ASSERT_NE(skipped, std::string::npos);
  EXPECT_LT(shown, skipped);

  const auto early = Picture::load(dir / dump_name(6));
  const auto late = Picture::load(dir / dump_name(300));
  ASSERT_TRUE(early && late);
  // The slot's region (prim at (0, 100), 400 x 64): partly, then fully revealed.
  const Ink partial = ink_in(*early, 0, 100, 400, 164);
  const Ink full = ink_in(*late, 0, 100, 400, 164);
  EXPECT_GT(partial.pixels, 0u);
  EXPECT_GT(full.pixels, partial.pixels * 2);
  EXPECT_GT(full.right, partial.right + 100);
  // Eight characters of about 30 pixels, and nothing outside the slot.
  EXPECT_GT(full.right, 200);
  EXPECT_EQ(ink_in(*late, 0, 0, 640, 80).pixels, 0u);
  fs::remove_all(dir);
}

}  // namespace
