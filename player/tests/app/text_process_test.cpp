// Text slots end to end: an assembled script prints a line of Japanese with a
// ruby group into a slot that types it out; the frame dumps show it partly
// and then fully revealed, the printing thread goes on only after the reveal,
// and a held Ctrl (injected input) shows a very slow second print at once.
// A second script has one thread clear a slot another thread waits on: the
// waiting thread is never resumed, not even by the slot's next reveal. A
// third prints a text that starts with a click pause: only a skip frame (a
// ControlPulse) lets its thread go on.
// Runs the real binary with SDL's offscreen video driver.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "hcbasm/assembler.hpp"
#include "offscreen_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

// Slot 0 (400 x 64, drawn by prim 12 at (0, 100)) types out at 20 ms per
// reveal unit, printed after three frames (the start-up is behind); slot 1
// (640 x 160, drawn by prim 13 at (0, 300)) types three lines at 0.3 s per
// unit, which only the held Ctrl finishes within the run's time limit.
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
.syscall ThreadNext 0
main:
  push_i8 3
  syscall ExitMode
  syscall ThreadNext
  syscall ThreadNext
  syscall ThreadNext
SLOT0_SETUP
  push_i8 13
  push_i8 1
  push_i8 0
  push_i16 300
  syscall PrimSetText
  push_i8 13
  push_i8 0
  syscall PrimGroupIn
  push_i8 0
  push_i8 0
  push_i8 2
  push_i8 0
  syscall TextFunction
  push_i8 0
  push_i32 20000
  syscall TextSpeed
  push_i8 0
  push_string "吾輩は[ねこ|猫]である"
  syscall TextPrint
  push_string "phase"
  push_string "shown"
  syscall Debmess
  push_i8 1
  push_i16 640
  push_i16 160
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
  push_string "名前はまだ無い。どこで生れたかとんと見当がつかぬ。何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。"
  syscall TextPrint
  push_string "phase"
  push_string "skipped"
  syscall Debmess
  ret
)";

// Thread 1 prints a long line into slot 0 at 0.3 s per unit and waits for its
// reveal; the main thread clears the slot under it, prints a short line at
// 10 ms per unit, waits for that reveal and ends, which ends the game.
const char* kClearScript = R"(
.title "TextClearProbe"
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
.syscall ThreadWait 1
main:
  push_i8 3
  syscall ExitMode
SLOT0_SETUP
  push_i8 0
  push_i32 300000
  syscall TextSpeed
  push_i8 1
  push_i32 @printer
  syscall ThreadStart
  push_i16 300
  syscall ThreadWait
  push_string "b"
  push_string "clear"
  syscall Debmess
  push_i8 0
  syscall TextClear
  push_i8 0
  push_i8 10
  syscall TextSpeed
  push_i8 0
  push_string "猫"
  syscall TextPrint
  push_string "b"
  push_string "shown"
  syscall Debmess
  push_i16 300
  syscall ThreadWait
  push_string "b"
  push_string "done"
  syscall Debmess
  ret
printer:
  push_string "a"
  push_string "printing"
  syscall Debmess
  push_i8 0
  push_string "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。"
  syscall TextPrint
  push_string "a"
  push_string "resumed"
  syscall Debmess
  ret
)";

// Slot 0 types "{}吾輩は猫" in brace mode 2 at 2 ms a unit: the click pause at
// unit 0 holds the main thread; thread 1 lets about a second of frames pass
// and sends a ControlPulse, whose skip frame releases it.
const char* kPauseScript = R"(
.title "TextPauseProbe"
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
.syscall ThreadStart 2
.syscall ThreadNext 0
.syscall ControlPulse 0
main:
  push_i8 3
  syscall ExitMode
SLOT0_SETUP
  push_i8 0
  push_i8 0
  push_i8 0
  push_i8 2
  syscall TextFunction
  push_i8 0
  push_i16 2000
  syscall TextSpeed
  push_i8 1
  push_i32 @pulser
  syscall ThreadStart
  push_string "a"
  push_string "printing"
  syscall Debmess
  push_i8 0
  push_string "{}吾輩は猫"
  syscall TextPrint
  push_string "a"
  push_string "resumed"
  syscall Debmess
  syscall ThreadNext
  syscall ThreadNext
  syscall ThreadNext
  push_string "a"
  push_string "done"
  syscall Debmess
  ret
pulser:
  init_stack 0 1
  push_i8 60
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
  jz pulse
  jmp frames
pulse:
  push_string "b"
  push_string "pulse"
  syscall Debmess
  syscall ControlPulse
  ret
)";

RunResult run_velk(const fs::path& dir, const std::string& env, int timeout = kRunSeconds) {
  return run_offscreen_velk(dir, env, timeout, "--nls utf8");
}

// The bright pixels (the white fill) inside a rectangle.
FrameInk ink_in(const Picture& p, int x0, int y0, int x1, int y1) {
  return frame_ink(p, x0, y0, x1, y1, [](std::array<int, 3> c) { return c[0] >= 128; });
}

class TextProcess : public OffscreenProcessTest {};

TEST_F(TextProcess, TypesOutWaitsForTheRevealAndCtrlShowsAtOnce) {
  const fs::path& dir = dir_;
  auto written = hcbasm::assemble_to_file(with_text_slot0(kScript), dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  // Every frame up to 200: each frame lasts at least a 60th of a second, so the
  // first reveal (about two seconds) has ended by then. Ctrl comes after it.
  constexpr int kLastDumped = 200;
  std::ofstream(dir / "input.txt") << kLastDumped + 10 << " key down Left Ctrl\n";
  const RunResult run = run_velk(
      dir, dump_env(dir, 1, kLastDumped) + " VELK_INPUT_SCRIPT='" + (dir / "input.txt").string() + "'");
  // Without the held Ctrl the second print would outlast the run's time limit.
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  const auto shown = run.out.find("phase: ConstString(\"shown\"");
  const auto skipped = run.out.find("phase: ConstString(\"skipped\"");
  ASSERT_NE(shown, std::string::npos) << run.out.substr(0, 4000);
  EXPECT_EQ(run.out.find("failed to decode"), std::string::npos) << run.out.substr(0, 4000);
  ASSERT_NE(skipped, std::string::npos);
  EXPECT_LT(shown, skipped);

  // The slot's region (prim at (0, 100), 400 x 64), fully revealed.
  const auto late = Picture::load(dir / dump_name(kLastDumped));
  ASSERT_TRUE(late);
  const FrameInk full = ink_in(*late, 0, 100, 400, 164);
  // Eight characters of about 30 pixels, and nothing outside the slot.
  EXPECT_GT(full.right, 200);
  EXPECT_EQ(ink_in(*late, 0, 0, 640, 80).pixels, 0u);

  // The frames in order: the reveal only grows, and some frames show it partly
  // done (the frame counter, not the clock, picks them out).
  int partial_frames = 0, last_partial = 0;
  FrameInk before;
  for (int frame = 1; frame <= kLastDumped; ++frame) {
    SCOPED_TRACE(frame);
    const auto picture = Picture::load(dir / dump_name(frame));
    ASSERT_TRUE(picture);
    const FrameInk ink = ink_in(*picture, 0, 100, 400, 164);
    EXPECT_GE(ink.right, before.right);
    if (ink.pixels > 0 && ink.right + 100 < full.right && full.pixels > ink.pixels * 2) {
      ++partial_frames;
      last_partial = frame;
    }
    before = ink;
  }
  EXPECT_EQ(before.right, full.right);
  ASSERT_GT(partial_frames, 0);
  // The printing thread goes on only after the reveal: its line comes after
  // the last partly revealed frame was drawn.
  const auto dumped = run.out.find(dump_name(last_partial));
  ASSERT_NE(dumped, std::string::npos) << run.out.substr(0, 4000);
  EXPECT_LT(dumped, shown);
}

TEST_F(TextProcess, ClearedSlotNeverResumesTheThreadWaitingOnIt) {
  const fs::path& dir = dir_;
  auto written =
      hcbasm::assemble_to_file(with_label_offsets(with_text_slot0(kClearScript)), dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  const RunResult run = run_velk(dir, "");
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  const auto printing = run.out.find("a: ConstString(\"printing\"");
  const auto clear = run.out.find("b: ConstString(\"clear\"");
  const auto shown = run.out.find("b: ConstString(\"shown\"");
  const auto done = run.out.find("b: ConstString(\"done\"");
  ASSERT_NE(printing, std::string::npos) << run.out.substr(0, 4000);
  ASSERT_NE(clear, std::string::npos) << run.out.substr(0, 4000);
  ASSERT_NE(shown, std::string::npos) << run.out.substr(0, 4000);
  ASSERT_NE(done, std::string::npos) << run.out.substr(0, 4000);
  EXPECT_LT(printing, clear);
  EXPECT_LT(clear, shown);
  EXPECT_LT(shown, done);
  // The printing thread stayed suspended through the clear and the next reveal.
  EXPECT_EQ(run.out.find("a: ConstString(\"resumed\""), std::string::npos) << run.out.substr(0, 4000);
}

TEST_F(TextProcess, AClickPauseAtTheStartIsReleasedByASkipFrame) {
  const fs::path& dir = dir_;
  auto written =
      hcbasm::assemble_to_file(with_label_offsets(with_text_slot0(kPauseScript)), dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  const RunResult run = run_velk(dir, dump_env(dir, 1, 1500), 120);
  // Without a way out of the pause the game would hang until the timeout.
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  const auto steps = log_steps(run.out);
  const auto printing = find_debug(steps, "a: ConstString(\"printing\"");
  const auto pulse = find_debug(steps, "b: ConstString(\"pulse\"");
  const auto resumed = find_debug(steps, "a: ConstString(\"resumed\"");
  const auto done = find_debug(steps, "a: ConstString(\"done\"");
  ASSERT_TRUE(printing && pulse && resumed && done) << run.out.substr(0, 4000);
  EXPECT_LT(*printing, *pulse);
  EXPECT_LT(*pulse, *resumed);  // held through about a second of frames, freed by the pulse
  EXPECT_LT(*resumed, *done);

  // Up to the pulse the slot shows nothing: the reveal stands at the pause.
  const auto held = frames_between(steps, *printing, *pulse);
  const auto after = frames_between(steps, *resumed, *done);
  ASSERT_GE(held.size(), 10u);
  ASSERT_FALSE(after.empty());
  const auto still = Picture::load(dir / dump_name(held.back()));
  const auto shown = Picture::load(dir / dump_name(after.back()));
  ASSERT_TRUE(still && shown);
  EXPECT_EQ(ink_in(*still, 0, 100, 400, 164).pixels, 0u);
  EXPECT_GT(ink_in(*shown, 0, 100, 400, 164).right, 100);  // four characters of about 30 pixels
}

}  // namespace
