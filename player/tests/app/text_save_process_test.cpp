// Text slots across a load and a restyle, in the real program: a line typed
// out and then saved comes back whole after a load in the same run, though a
// shorter line was printed in between; a completed slot keeps its whole text
// through a colour change and a change of the window's DPI scale; and a
// thread saved while it waits on a reveal waits again in a new process until
// the restored reveal is complete, while a thread whose wait TextClear
// dropped stays suspended. Every run dumps its frames and is followed by its
// log (process_log.hpp), so nothing depends on the machine's pace. Runs with
// SDL's offscreen video driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hcbasm/assembler.hpp"
#include "offscreen_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

// The set-up the scripts share (each starts with ExitMode 3: the game ends
// with the main thread): the text tests' slot 0, typing at 2 ms a unit.
const char* kSlotSpeed = R"(  push_i8 0
  push_i16 2000
  syscall TextSpeed
)";

const char* kSyscalls = R"(
.mode 5
.nls utf8
.syscall ExitMode 1
.syscall Debmess 2
.syscall TextBuff 3
.syscall TextColor 4
.syscall TextSize 3
.syscall TextSpeed 2
.syscall TextPrint 2
.syscall TextClear 1
.syscall PrimSetText 4
.syscall PrimGroupIn 2
.syscall ThreadStart 2
.syscall ThreadNext 0
.syscall SaveCreate 2
.syscall SaveData 3
.syscall Load 1
.syscall ColorSet 5
)";

// The line is typed and saved to slot 4; a short line is printed; then slot 4
// is loaded (volatile global 1, which a load leaves alone, tells the thread
// that it goes on after the load).
const char* kLoadScript = R"(
.title "TextLoadProbe"
.globals 0 2
main:
  push_i8 3
  syscall ExitMode
SETUP
  push_i8 0
  push_string "吾輩は猫である"
  syscall TextPrint
  push_string "phase"
  push_string "typed"
  syscall Debmess
  syscall ThreadNext
  push_i8 3
  push_i8 4
  syscall SaveCreate
  syscall ThreadNext
  push_global 1
  jz first
  push_string "phase"
  push_string "loaded"
  syscall Debmess
  syscall ThreadNext
  syscall ThreadNext
  syscall ThreadNext
  push_string "phase"
  push_string "end"
  syscall Debmess
  ret
first:
  syscall ThreadNext
  syscall ThreadNext
  push_string "phase"
  push_string "saved"
  syscall Debmess
  push_i8 0
  push_string "猫"
  syscall TextPrint
  syscall ThreadNext
  syscall ThreadNext
  push_string "phase"
  push_string "second"
  syscall Debmess
  push_i8 1
  pop_global 1
  push_i8 4
  syscall Load
idle:
  syscall ThreadNext
  jmp idle
)";

// The typed line turns yellow (colour 21); the window's scale changes later
// (scripted input), while the thread idles for 150 frames.
const char* kRestyleScript = R"(
.title "TextRestyleProbe"
main:
  init_stack 0 1
  push_i8 3
  syscall ExitMode
SETUP
  push_i8 21
  push_i16 250
  push_i16 200
  push_i8 40
  push_i16 255
  syscall ColorSet
  push_i8 0
  push_string "吾輩は猫である"
  syscall TextPrint
  push_string "phase"
  push_string "typed"
  syscall Debmess
  syscall ThreadNext
  syscall ThreadNext
  push_i8 0
  push_i8 21
  push_i8 21
  push_i8 21
  syscall TextColor
  push_string "phase"
  push_string "restyled"
  syscall Debmess
  push_i16 150
  pop_stack 0
frames:
  syscall ThreadNext
  push_stack 0
  push_i8 1
  sub
  pop_stack 0
  push_stack 0
  push_i8 0
  ne
  jz end
  jmp frames
end:
  push_string "phase"
  push_string "end"
  syscall Debmess
  ret
)";

// First run: thread 1 prints into slot 0 at 20 ms a unit and waits; thread 2
// prints into slot 1 (prim 13 at (0, 300)) and waits, and the main thread
// clears slot 1 under it; then slot 5 is saved and the game ends, the reveal
// hardly begun. Second run: slot 5 is loaded; the main thread waits for
// thread 1 (volatile global 2) and ends the game.
const char* kWaitScript = R"(
.title "TextWaitProbe"
.globals 0 3
main:
  push_i8 3
  syscall ExitMode
  push_i8 1
  push_i8 5
  push_nil
  syscall SaveData
  push_return
  jz build
  push_i8 1
  pop_global 1
  push_i8 5
  syscall Load
idle:
  syscall ThreadNext
  jmp idle
build:
SETUP
  push_i8 0
  push_i16 30000
  syscall TextSpeed
  push_i8 13
  push_i8 1
  push_i8 0
  push_i16 300
  syscall PrimSetText
  push_i8 13
  push_i8 0
  syscall PrimGroupIn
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
  push_i8 32
  push_i8 16
  syscall TextSize
  push_i8 1
  push_i16 20000
  syscall TextSpeed
  push_i8 2
  push_i32 @dropped
  syscall ThreadStart
  push_i8 1
  push_i32 @printer
  syscall ThreadStart
  syscall ThreadNext
  syscall ThreadNext
  push_i8 1
  syscall TextClear
  push_i8 3
  push_i8 5
  syscall SaveCreate
  syscall ThreadNext
  push_global 1
  jz first
  push_string "main"
  push_string "loaded"
  syscall Debmess
wait_printer:
  syscall ThreadNext
  push_global 2
  jz wait_printer
  syscall ThreadNext
  syscall ThreadNext
  push_string "main"
  push_string "done"
  syscall Debmess
  ret
first:
  syscall ThreadNext
  syscall ThreadNext
  push_string "main"
  push_string "saved"
  syscall Debmess
  ret
printer:
  push_string "a"
  push_string "printing"
  syscall Debmess
  push_i8 0
  push_string "吾輩は猫である"
  syscall TextPrint
  push_string "a"
  push_string "resumed"
  syscall Debmess
  push_i8 1
  pop_global 2
  ret
dropped:
  push_string "c"
  push_string "printing"
  syscall Debmess
  push_i8 1
  push_string "名前はまだ無い"
  syscall TextPrint
  push_string "c"
  push_string "resumed"
  syscall Debmess
  ret
)";

std::string script(const char* body) {
  std::string source = std::string(kSyscalls) + body;
  source.replace(source.find("SETUP\n"), 6, std::string(kTextSlot0Setup) + kSlotSpeed);
  return with_label_offsets(source);
}

RunResult run_velk(const fs::path& dir, const std::string& env) {
  return run_offscreen_velk(dir, env, 120, "--nls utf8");
}

bool white(std::array<int, 3> c) { return c[0] >= 128 && c[2] >= 128; }
bool yellow(std::array<int, 3> c) { return c[0] >= 128 && c[2] < 100; }
bool bright(std::array<int, 3> c) { return c[0] >= 128; }

// The ink of a dumped frame inside slot 0's region, (0, 100) 400 x 64 at
// scale 1 (the dump grows with the window's scale).
FrameInk slot_ink(const fs::path& dir, int frame, bool (*is_ink)(std::array<int, 3>), int top = 100) {
  const auto picture = Picture::load(dir / dump_name(frame));
  if (!picture) return {};
  const int s = picture->width / 640;
  return frame_ink(*picture, 0, top * s, 400 * s, (top + 64) * s, is_ink);
}

class TextSaveProcess : public OffscreenProcessTest {};

TEST_F(TextSaveProcess, ALoadInTheSameRunShowsTheSavedLineWhole) {
  auto written = hcbasm::assemble_to_file(script(kLoadScript), dir_ / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  const RunResult run = run_velk(dir_, dump_env(dir_, 1, 1500));
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  const auto steps = log_steps(run.out);
  const auto saved = find_debug(steps, "phase: ConstString(\"saved\"");
  const auto second = find_debug(steps, "phase: ConstString(\"second\"");
  const auto loaded = find_debug(steps, "phase: ConstString(\"loaded\"");
  const auto end = find_debug(steps, "phase: ConstString(\"end\"");
  ASSERT_TRUE(saved && second && loaded && end) << run.out.substr(0, 4000);
  ASSERT_LT(*saved, *second);
  ASSERT_LT(*second, *loaded);

  // The frames just before the save, before the load and after it.
  const auto before_save = frames_between(steps, 0, *saved);
  const auto before_load = frames_between(steps, *saved, *second);
  const auto after_load = frames_between(steps, *loaded, *end);
  ASSERT_FALSE(before_save.empty() || before_load.empty() || after_load.empty());
  const FrameInk typed = slot_ink(dir_, before_save.back(), white);
  const FrameInk short_line = slot_ink(dir_, before_load.back(), white);
  const FrameInk back = slot_ink(dir_, after_load.back(), white);
  ASSERT_GT(typed.right, 180);  // seven characters of about 30 pixels
  ASSERT_LT(short_line.right, 60);
  EXPECT_EQ(back.pixels, typed.pixels);
  EXPECT_EQ(back.left, typed.left);
  EXPECT_EQ(back.right, typed.right);
}

TEST_F(TextSaveProcess, ACompletedSlotKeepsItsTextThroughARestyleAndAScaleChange) {
  auto written = hcbasm::assemble_to_file(script(kRestyleScript), dir_ / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  // Frames last at least 16 ms, so the 0.4 s reveal is over long before frame 100.
  constexpr int kScaleFrame = 100;
  std::ofstream(dir_ / "input.txt") << kScaleFrame << " scale 2\n";
  // Dumps up to a few frames past the scale change, the last ones looked at:
  // the frames after it are four times the size, and dumping all of them made
  // the run outlast its time limit on a busy machine.
  const RunResult run = run_velk(dir_, dump_env(dir_, 1, kScaleFrame + 10) + " VELK_INPUT_SCRIPT='" +
                                           (dir_ / "input.txt").string() + "'");
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  const auto steps = log_steps(run.out);
  const auto restyled = find_debug(steps, "phase: ConstString(\"restyled\"");
  const auto end = find_debug(steps, "phase: ConstString(\"end\"");
  ASSERT_TRUE(restyled && end) << run.out.substr(0, 4000);
  const auto before = frames_between(steps, 0, *restyled);
  const auto after = frames_between(steps, *restyled, *end);
  ASSERT_FALSE(before.empty());
  ASSERT_GT(after.size(), 3u);
  ASSERT_LT(after[2], kScaleFrame) << "the restyle came after the scale change";
  ASSERT_GT(after.back(), kScaleFrame + 3);

  const FrameInk typed = slot_ink(dir_, before.back(), white);
  ASSERT_GT(typed.right, 180);
  // Restyled: the same text, all of it yellow.
  const FrameInk restyled_ink = slot_ink(dir_, after[2], yellow);
  EXPECT_EQ(slot_ink(dir_, after[2], white).pixels, 0u);
  EXPECT_NEAR(double(restyled_ink.pixels), double(typed.pixels), typed.pixels * 0.05);
  EXPECT_EQ(restyled_ink.right, typed.right);
  // At twice the scale: still the whole yellow text, drawn at twice the size.
  const auto scaled = Picture::load(dir_ / dump_name(kScaleFrame + 3));
  ASSERT_TRUE(scaled);
  ASSERT_EQ(scaled->width, 1280);
  const FrameInk big = slot_ink(dir_, kScaleFrame + 3, yellow);
  EXPECT_GT(big.pixels, typed.pixels * 3);
  EXPECT_NEAR(big.right, typed.right * 2, 16);
  EXPECT_EQ(slot_ink(dir_, kScaleFrame + 3, white).pixels, 0u);
}

TEST_F(TextSaveProcess, AThreadSavedWhileWaitingOnARevealWaitsForItAfterALoad) {
  auto written = hcbasm::assemble_to_file(script(kWaitScript), dir_ / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  const RunResult first = run_velk(dir_, "");
  ASSERT_EQ(first.status, 0) << first.out.substr(0, 4000);
  ASSERT_NE(first.out.find("main: ConstString(\"saved\""), std::string::npos) << first.out.substr(0, 4000);
  ASSERT_EQ(first.out.find("a: ConstString(\"resumed\""), std::string::npos)
      << "the reveal ended before the save";
  ASSERT_TRUE(fs::exists(dir_ / "save" / "velk_s005.bin"));

  const RunResult second = run_velk(dir_, dump_env(dir_, 1, 3000));
  ASSERT_EQ(second.status, 0) << second.out.substr(0, 4000);
  const auto steps = log_steps(second.out);
  const auto loaded = find_debug(steps, "main: ConstString(\"loaded\"");
  const auto resumed = find_debug(steps, "a: ConstString(\"resumed\"");
  const auto done = find_debug(steps, "main: ConstString(\"done\"");
  ASSERT_TRUE(loaded && resumed && done) << second.out.substr(0, 4000);
  ASSERT_LT(*loaded, *resumed);
  // The thread whose wait TextClear dropped stays suspended.
  EXPECT_FALSE(find_debug(steps, "c: ConstString(\"resumed\"").has_value());

  // While thread 1 waits, slot 0 types on from where it was saved; its next
  // line comes only after the frame that shows the last column.
  const auto waiting = frames_between(steps, *loaded, *resumed);
  const auto after = frames_between(steps, *resumed, *done);
  ASSERT_GT(waiting.size(), 2u);
  ASSERT_FALSE(after.empty());
  const FrameInk whole = slot_ink(dir_, after.back(), white);
  ASSERT_GT(whole.right, 180);
  // How far it gets in the first frame depends on that frame's delta, which
  // covers the load itself (long on a busy machine): it is still typing.
  const FrameInk first_after_load = slot_ink(dir_, waiting.front(), white);
  EXPECT_LT(first_after_load.pixels, whole.pixels);
  const FrameInk last_before = slot_ink(dir_, waiting.back(), white);
  EXPECT_EQ(last_before.pixels, whole.pixels);
  EXPECT_EQ(last_before.right, whole.right);
  // Slot 1 stays empty.
  EXPECT_EQ(slot_ink(dir_, after.back(), bright, 300).pixels, 0u);
}

}  // namespace
