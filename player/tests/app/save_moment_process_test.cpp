// A save holds the game as it stood when the script asked for it, also in
// the frames where two script steps run: the frame in which a dissolve ends
// (its DissolveDone step, then the frame's own step) and so the first frame
// after a load, whose load fade the loaded game replaces. Runs the real
// program with SDL's offscreen video driver: two runs, the second loading
// what the first saved, and a loop that saves a slot and loads it back at once
// for 40 rounds. A frame whose DissolveDone step asks for a save puts its own
// step off to the next frame: that step still sees every key press of both
// frames, once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "offscreen_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

// Global 0 (kept by saves) is the state a load must bring back; volatile
// global 1 is the run's phase, which loads leave alone (0 the first run, 1
// once it has loaded slot 1, 2 and 3 in the second run), volatile global 2
// counts the watchdog's frames.
//
// The first run: global 0 := 10, a 300 ms fade, DissolveWait, and SaveCreate
// 3 with slot 1, which runs in the dissolve's DissolveDone step. Right after
// it the script prints "a" with global 0 and sets it to 11, then loads slot 1;
// resumed there, in the first step after the load, it sets global 0 := 20 and
// saves slot 2 at once, then prints "b" with global 0 and sets it to 21.
// The second run loads slot 1 (which must print "a" with 10), then slot 2
// (which must print "b" with 20). A load that resumes anywhere else goes on
// after its Load and prints "not loaded"; a run stuck for 1200 frames ends
// with "watchdog".
const char* kMomentScript = R"(
.title "SaveMoment"
.mode 5
.globals 1 2
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall ThreadStart 2
.syscall ThreadExit 1
.syscall Dissolve 2
.syscall DissolveWait 1
.syscall SaveCreate 2
.syscall SaveData 3
.syscall Load 1
main:
  init_stack 0 1
  push_i8 3
  syscall ExitMode
  push_i8 0
  pop_global 2
  push_i8 1
  push_i32 watchdog
  syscall ThreadStart
  push_i8 1
  push_i8 2
  push_nil
  syscall SaveData
  push_return
  jz first_run
  push_i8 2
  pop_global 1
  push_i8 1
  syscall Load
idle:
  syscall ThreadNext
  jmp idle
first_run:
  push_i8 0
  pop_global 1
  push_i8 10
  pop_global 0
  push_i16 300
  push_i16 255
  syscall Dissolve
  push_i8 1
  syscall DissolveWait
  push_i8 3
  push_i8 1
  syscall SaveCreate
  push_global 1
  push_i8 1
  eq
  jz not_reloaded
  jmp save_b
not_reloaded:
  push_string "a"
  push_global 0
  syscall Debmess
  push_i8 11
  pop_global 0
  push_global 1
  push_i8 2
  eq
  jz first_pass
  push_i8 3
  pop_global 1
  push_i8 2
  syscall Load
  jmp not_loaded
first_pass:
  push_i8 1
  pop_global 1
  push_i8 1
  syscall Load
not_loaded:
  push_string "not loaded"
  push_global 0
  syscall Debmess
  ret
save_b:
  push_i8 20
  pop_global 0
  push_i8 3
  push_i8 2
  syscall SaveCreate
  push_string "b"
  push_global 0
  syscall Debmess
  push_i8 21
  pop_global 0
  push_i8 30
  pop_stack 0
tail:
  syscall ThreadNext
  push_stack 0
  push_i8 1
  sub
  pop_stack 0
  push_stack 0
  push_i8 0
  gt
  jz done
  jmp tail
done:
  push_string "done"
  push_global 1
  syscall Debmess
  ret
watchdog:
  push_global 2
  push_i8 1
  add
  pop_global 2
  push_global 2
  push_i16 1200
  gt
  jz watch_on
  push_string "watchdog"
  push_global 0
  syscall Debmess
  push_i8 0
  syscall ThreadExit
  ret
watch_on:
  syscall ThreadNext
  jmp watchdog
)";

// Saves slot 0 and loads it in the step after the save, 40 rounds, with no
// frame between them: volatile global 1 tells the step after SaveCreate
// whether the load has happened (1) or the save was just made (0), volatile
// global 2 counts the rounds, volatile global 3 the watchdog's frames.
const char* kLoopScript = R"(
.title "SaveLoadLoop"
.mode 5
.globals 1 3
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall ThreadStart 2
.syscall ThreadExit 1
.syscall SaveCreate 2
.syscall Load 1
main:
  push_i8 3
  syscall ExitMode
  push_i8 0
  pop_global 1
  push_i8 0
  pop_global 2
  push_i8 0
  pop_global 3
  push_i8 1
  push_i32 watchdog
  syscall ThreadStart
loop:
  push_i8 3
  push_i8 0
  syscall SaveCreate
  push_global 1
  push_i8 1
  eq
  jz saved
  push_i8 0
  pop_global 1
  push_global 2
  push_i8 1
  add
  pop_global 2
  push_string "round"
  push_global 2
  syscall Debmess
  push_global 2
  push_i8 40
  lt
  jz finished
  jmp loop
saved:
  push_i8 1
  pop_global 1
  push_i8 0
  syscall Load
  push_string "not loaded"
  push_global 2
  syscall Debmess
  ret
finished:
  push_string "done"
  push_global 2
  syscall Debmess
  ret
watchdog:
  push_global 3
  push_i8 1
  add
  pop_global 3
  push_global 3
  push_i16 1200
  gt
  jz watch_on
  push_string "watchdog"
  push_global 2
  syscall Debmess
  push_i8 0
  syscall ThreadExit
  ret
watch_on:
  syscall ThreadNext
  jmp watchdog
)";

// Thread 0 runs rounds of a 100 ms fade, DissolveWait and SaveCreate 3 with
// slot 1, so that most DissolveDone steps ask for a save; thread 1 waits 1 ms
// at a time and counts the steps whose InputGetDown holds Space (bit 8), and
// notes Return (bit 7), which the input presses after the last Space. The
// fades are timed in milliseconds and the presses in frames, so the rounds
// go on until Return has come and at least 70 have run, however slow the
// frames are (at most 400, should Return never come). Then, 60 frames on,
// thread 0 prints the rounds and the count, and ends the program. Globals: 0
// rounds, 1 Space presses seen, 2 tail frames, 3 Return seen.
const char* kDeferredInputScript = R"(
.title "DeferredInput"
.mode 5
.globals 0 4
.syscall ExitMode 1
.syscall Debmess 2
.syscall ThreadNext 0
.syscall ThreadStart 2
.syscall ThreadWait 1
.syscall Dissolve 2
.syscall DissolveWait 1
.syscall SaveCreate 2
.syscall InputGetDown 0
main:
  push_i8 3
  syscall ExitMode
  push_i8 0
  pop_global 0
  push_i8 0
  pop_global 1
  push_i8 0
  pop_global 2
  push_i8 0
  pop_global 3
  push_i8 1
  push_i32 counter
  syscall ThreadStart
round:
  push_i16 100
  push_i16 255
  syscall Dissolve
  push_i8 1
  syscall DissolveWait
  push_i8 3
  push_i8 1
  syscall SaveCreate
  push_global 0
  push_i8 1
  add
  pop_global 0
  push_global 0
  push_i8 70
  lt
  jz enough
  jmp round
enough:
  push_global 3
  push_i8 0
  eq
  jz tail
  push_global 0
  push_i16 400
  lt
  jz tail
  jmp round
tail:
  syscall ThreadNext
  push_global 2
  push_i8 1
  add
  pop_global 2
  push_global 2
  push_i8 60
  lt
  jz report
  jmp tail
report:
  push_string "rounds"
  push_global 0
  syscall Debmess
  push_string "spaces"
  push_global 1
  syscall Debmess
  ret
counter:
  push_i8 1
  syscall ThreadWait
  syscall InputGetDown
  push_return
  push_i8 7
  bit_test
  jz no_return
  push_i8 1
  pop_global 3
no_return:
  syscall InputGetDown
  push_return
  push_i8 8
  bit_test
  jz counter
  push_global 1
  push_i8 1
  add
  pop_global 1
  jmp counter
)";

// The script's Debmess lines of a run, from the name on ("a: Int(10)").
std::vector<std::string> debug_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const LogStep& step : log_steps(out)) {
    if (step.frame < 0) lines.push_back(step.debug);
  }
  return lines;
}

class SaveMomentProcess : public OffscreenProcessTest {
 protected:
  void assemble(const char* source) {
    auto written = hcbasm::assemble_to_file(source, dir_ / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
  }
  // A run that logs the script's lines and reports no failed save.
  std::vector<std::string> run() {
    const RunResult result = run_offscreen_velk(dir_, "VELK_LOG=debug");
    EXPECT_EQ(result.status, 0) << result.out.substr(0, 4000);
    EXPECT_EQ(result.out.find("render_frame"), std::string::npos) << result.out.substr(0, 4000);
    EXPECT_EQ(result.out.find("missing VM snapshot"), std::string::npos) << result.out.substr(0, 4000);
    return debug_lines(result.out);
  }
};

TEST_F(SaveMomentProcess, SavesAfterADissolveAndAfterALoadResumeRightAfterTheirSaveCreate) {
  assemble(kMomentScript);
  EXPECT_EQ(run(), (std::vector<std::string>{"a: Int(10)", "b: Int(20)", "done: Int(1)"}));
  ASSERT_TRUE(fs::exists(dir_ / "save" / "velk_s001.bin"));
  ASSERT_TRUE(fs::exists(dir_ / "save" / "velk_s002.bin"));
  // Each load resumes right after its SaveCreate, with global 0 as it was there.
  EXPECT_EQ(run(), (std::vector<std::string>{"a: Int(10)", "b: Int(20)", "done: Int(3)"}));
}

TEST_F(SaveMomentProcess, SaveThenLoadWorksFortyRoundsInARow) {
  assemble(kLoopScript);
  std::vector<std::string> expected;
  for (int round = 1; round <= 40; ++round) expected.push_back("round: Int(" + std::to_string(round) + ")");
  expected.push_back("done: Int(40)");
  EXPECT_EQ(run(), expected);
}

// 77 presses of Space, one every 3 frames from frame 5 on, and then one of
// Return, while most DissolveDone steps leave a save to be built and put their
// frame's step off.
TEST_F(SaveMomentProcess, AStepPutOffForASaveSeesEveryKeyPressOfItsFrames) {
  assemble(kDeferredInputScript);
  constexpr int kPresses = 77;
  {
    std::ofstream input(dir_ / "input.txt");
    for (int press = 0; press <= kPresses; ++press) {
      const int frame = 5 + 3 * press;
      const char* key = press < kPresses ? "Space" : "Return";
      input << frame << " key down " << key << "\n" << frame + 1 << " key up " << key << "\n";
    }
  }
  const RunResult result =
      run_offscreen_velk(dir_, "VELK_LOG=debug VELK_INPUT_SCRIPT='" + (dir_ / "input.txt").string() + "'");
  EXPECT_EQ(result.status, 0) << result.out.substr(0, 4000);
  EXPECT_EQ(result.out.find("render_frame"), std::string::npos) << result.out.substr(0, 4000);
  const std::vector<std::string> lines = debug_lines(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out.substr(0, 4000);
  // 70 rounds at least, and fewer than the 400 that end them when Return is lost.
  const double rounds = debug_int(result.out, "rounds");
  EXPECT_GE(rounds, 70);
  EXPECT_LT(rounds, 400) << "Return was never seen";
  EXPECT_EQ(lines[1], "spaces: Int(77)");
  EXPECT_TRUE(fs::exists(dir_ / "save" / "velk_s001.bin"));
}

}  // namespace
