// The exit-confirm dialog in the running program: a script that names
// "ConfigEtc" gets the dialog on a close request; Tab then Enter quits, Escape
// returns to the game, and the script is held while the dialog is open. A
// script without it closes at once. Runs the velk binary with SDL's offscreen
// video driver and input pushed through VELK_INPUT_SCRIPT.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hcbasm/assembler.hpp"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
};

fs::path velk_binary() { return fs::path(VELK_BINARY_DIR) / "player" / "velk"; }

RunResult run_velk(const fs::path& dir, const fs::path& input) {
  const std::string command = "cd '" + dir.string() +
                              "' && XDG_RUNTIME_DIR=/tmp SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy "
                              "VELK_INPUT_SCRIPT='" + input.string() + "' timeout 20 '" + velk_binary().string() +
                              "' --project-dir '" + dir.string() + "' 2>&1";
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
  push_i16 )" + std::to_string(frames) +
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
    const fs::path dir = fs::temp_directory_path() / ("velk_exit_confirm_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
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

}  // namespace
