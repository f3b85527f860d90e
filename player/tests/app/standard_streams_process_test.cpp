// velk started with its standard output and standard error closed, as a
// detached start leaves them: the files it opens never take their numbers, so
// the log never lands in a save file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "offscreen_run.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/save_state.hpp"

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

}  // namespace
