// velk's standard streams: started with its standard output and standard
// error closed, as a detached start leaves them, the files it opens never take
// their numbers, so the log never lands in a save file; and the records held
// while velk starts come out however it ends (a signal while the display
// keeps it waiting, no display with VELK_LOG asking for them).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "offscreen_run.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/save_state.hpp"
#include "xlib_calls.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

// Saves slots 0 to 3 in turn, one a frame, for 600 frames (about 10 s), each
// with non-volatile global 0 set to 100 + its slot; volatile global 1 counts
// the rounds. Every frame logs a line (VELK_LOG=debug adds more).
std::string saving_script() {
  std::string source = R"(
.title "SavesEveryFrame"
.mode 5
.globals 1 1
.syscall ExitMode 1
.syscall Debmess 2
.syscall SaveCreate 2
.syscall ThreadNext 0
main:
  push_i8 3
  syscall ExitMode
  push_i8 0
  pop_global 1
round:
)";
  for (int slot = 0; slot < 4; ++slot) {
    source += "  push_i8 " + std::to_string(100 + slot) + "\n  pop_global 0\n  push_i8 3\n  push_i8 " +
              std::to_string(slot) +
              "\n  syscall SaveCreate\n  push_string \"saved\"\n  push_global 0\n  syscall Debmess\n"
              "  syscall ThreadNext\n";
  }
  source += R"(  push_global 1
  push_i8 1
  add
  pop_global 1
  push_global 1
  push_i16 150
  lt
  jz done
  jmp round
done:
  ret
)";
  return source;
}

class StandardStreams : public OffscreenProcessTest {};

TEST_F(StandardStreams, ClosedOutputsNeverLandInASaveFile) {
  auto script = hcbasm::assemble_to_file(saving_script(), dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  struct Case {
    const char* name;
    std::string redirections;
  };
  const Case cases[] = {
      {"standard output closed", ">&- 2>/dev/null"},
      {"both closed", ">&- 2>&-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "save");
    const RunResult run = run_shell(offscreen_velk_command(
        dir_, "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null VELK_LOG=debug", kRunSeconds,
        "--project-dir '" + dir_.string() + "' " + c.redirections + "; echo status $?"));
    EXPECT_EQ(run.out, "status 0\n");
    for (int slot = 0; slot < 4; ++slot) {
      SCOPED_TRACE(slot);
      const std::string bytes = read_file(dir_ / "save" / ("velk_s00" + std::to_string(slot) + ".bin"));
      const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size());
      auto chunk = velk::read_tagged_chunk(file, velk::kSaveStateTag, velk::kMaxChunkPayload);
      ASSERT_TRUE(chunk && *chunk) << "no state in the slot file of " << bytes.size() << " bytes";
      auto state = velk::deserialize_save_state(**chunk);
      ASSERT_TRUE(state) << state.error().alternate();
      ASSERT_FALSE(state->globals_non_volatile.empty());
      EXPECT_EQ(state->globals_non_volatile[0].as_int(), 100 + slot);
    }
    for (const auto& entry : fs::directory_iterator(dir_ / "save")) {
      const std::string bytes = read_file(entry.path());
      for (const char* log_text : {"DEBUG", "INFO", "velk::", "saved"})
        EXPECT_EQ(bytes.find(log_text), std::string::npos) << entry.path() << " holds " << log_text;
    }
  }
}

constexpr const char* kStartRecord = "Starting the app, with the following configuration";

// SIGTERM or SIGINT 8 s into a server grab, while velk waits for its display:
// the records held since the start are on standard output, and velk ends by
// the signal.
TEST(HeldLog, ASignalWhileTheDisplayKeepsVelkWaitingWritesTheHeldRecords) {
  const fs::path dir = fresh_dir("velk_held_signal_" + std::to_string(::getpid()));
  auto script = hcbasm::assemble_to_file(
      ".title \"Held\"\n.syscall ExitMode 1\n.syscall ThreadNext 0\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\nforever:\n  syscall ThreadNext\n  jmp forever\n",
      dir / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path work = dir / std::to_string(sig);
    fs::create_directories(work);
    XvfbSession x(work);
    if (!x.available()) GTEST_SKIP() << x.why();
    _XDisplay* holder = XOpenDisplay(x.display().c_str());
    ASSERT_NE(holder, nullptr);
    XGrabServer(holder);
    XSync(holder, 0);
    // Standard output alone in velk.log.
    x.start_velk(dir, {"XAUTHORITY=/nonexistent", "ALSOFT_DRIVERS=null"}, work / "stderr.log");
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const bool waiting = x.velk_running();
    x.signal_velk(sig);
    const std::optional<int> status = x.wait_exit();
    XUngrabServer(holder);
    XCloseDisplay(holder);
    ASSERT_TRUE(waiting) << "velk ended before the signal: " << x.log() << read_file(work / "stderr.log");
    EXPECT_EQ(status, 128 + sig) << read_file(work / "stderr.log");
    EXPECT_NE(x.log().find(kStartRecord), std::string::npos) << x.log();
  }
  fs::remove_all(dir);
}

// With no display, the records VELK_LOG asks for come out (info and below);
// without it the one line stands alone.
TEST(HeldLog, NoDisplayWritesTheRecordsVelkLogAsksFor) {
  const fs::path dir = fresh_dir("velk_held_no_display_" + std::to_string(::getpid()));
  auto script =
      hcbasm::assemble_to_file(".title \"Held\"\n.syscall ExitMode 1\nmain:\n  ret\n", dir / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  struct Case {
    const char* level;
    bool written;
  };
  for (const Case& c :
       {Case{"", false}, Case{"warn", false}, Case{"info", true}, Case{"debug", true}, Case{"TRACE", true}}) {
    SCOPED_TRACE(c.level);
    const RunResult run = run_shell(offscreen_velk_command(
        dir,
        std::string("SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null env -u SDL_VIDEODRIVER -u DISPLAY -u "
                    "WAYLAND_DISPLAY ") +
            (*c.level != '\0' ? std::string("VELK_LOG=") + c.level : std::string("-u VELK_LOG")),
        60, "--project-dir '" + dir.string() + "' 2>/dev/null; echo status $?"));
    EXPECT_EQ(run.out.find(kStartRecord) != std::string::npos, c.written) << run.out;
    EXPECT_TRUE(run.out.ends_with("status 1\n")) << run.out;
  }
  fs::remove_all(dir);
}

}  // namespace
