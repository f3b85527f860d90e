// Motions end to end: an assembled script fades a white sprite in while moving
// it, then turns it, then starts a five-minute fade out; a held Ctrl (injected
// input) skips to the end. The frame dumps are checked against the curves at
// the elapsed times the motion trace reports for the same frames, and the trace
// blocks are read back for their layout. Runs the real binary with SDL's
// offscreen video driver.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "hcbasm/assembler.hpp"
#include "hzc1_writer.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
using velk::process_test::dump_name;
using velk::process_test::offscreen_velk_command;
using velk::process_test::Picture;
using velk::process_test::run_shell;
using velk::process_test::RunResult;
using velk::process_test::velk_binary;

// Prim 12 shows graph 7 (64 x 64 white). Phase 1: alpha 0 -> 255 and a move
// (0, 0) -> (400, 100), both Linear over 10000 ms. Phase 2: a turn to 90 degrees
// over 1500 ms. Phase 3: alpha 255 -> 0 over 300000 ms. Each end is printed.
// Phase 1 is long: the first frames of a busy machine took more than 3 s
// together, and a phase that short had ended before any frame drew it (the
// held Ctrl cuts it short where frames come at their normal pace).
const char* kScript = R"(
.title "MotionProbe"
.mode 5
.syscall ExitMode 1
.syscall Debmess 2
.syscall GraphLoad 2
.syscall PrimSetSprt 4
.syscall PrimGroupIn 2
.syscall PrimSetAlpha 2
.syscall ThreadNext 0
.syscall MotionAlpha 4
.syscall MotionAlphaTest 1
.syscall MotionMove 7
.syscall MotionMoveTest 1
.syscall MotionMoveR 5
.syscall MotionMoveRTest 1
main:
  push_i8 3
  syscall ExitMode
  push_i8 7
  push_string "graph/white"
  syscall GraphLoad
  push_i8 12
  push_i8 7
  push_i8 0
  push_i8 0
  syscall PrimSetSprt
  push_i8 12
  push_i8 0
  syscall PrimGroupIn
  push_i8 12
  push_i8 0
  syscall PrimSetAlpha
  push_i8 12
  push_i8 0
  push_i16 255
  push_i16 10000
  syscall MotionAlpha
  push_i8 12
  push_i8 0
  push_i8 0
  push_i16 400
  push_i8 100
  push_i16 10000
  push_i8 1
  syscall MotionMove
wait_move:
  syscall ThreadNext
  push_i8 12
  syscall MotionMoveTest
  push_return
  jz turn
  jmp wait_move
turn:
  push_string "phase"
  push_string "moved"
  syscall Debmess
  push_i8 12
  push_i8 0
  push_i16 900
  push_i16 1500
  push_i8 1
  syscall MotionMoveR
wait_turn:
  syscall ThreadNext
  push_i8 12
  syscall MotionMoveRTest
  push_return
  jz fade
  jmp wait_turn
fade:
  push_string "phase"
  push_string "turned"
  syscall Debmess
  push_i8 12
  push_i16 255
  push_i8 0
  push_i32 300000
  syscall MotionAlpha
wait_fade:
  syscall ThreadNext
  push_i8 12
  syscall MotionAlphaTest
  push_return
  jz done
  jmp wait_fade
done:
  push_string "phase"
  push_string "faded"
  syscall Debmess
  ret
)";

RunResult run_velk(const fs::path& dir, const std::string& env) {
  return run_shell(offscreen_velk_command(dir, "SDL_AUDIODRIVER=dummy " + env,
                                          velk::process_test::kRunSeconds,
                                          "--project-dir '" + dir.string() + "' 2>&1"));
}

// The text of the trace block "motion frame=N", or nothing.
std::optional<std::string> motion_block(const std::string& out, int frame) {
  const std::string head = "=== motion frame=" + std::to_string(frame) + " ===\n";
  const std::string tail = "\n=== /motion frame=" + std::to_string(frame) + " ===";
  const auto begin = out.find(head);
  if (begin == std::string::npos) return std::nullopt;
  const auto end = out.find(tail, begin);
  if (end == std::string::npos) return std::nullopt;
  return out.substr(begin + head.size(), end - begin - head.size());
}

// The offset of a trace block's end, or npos.
std::size_t block_end(const std::string& out, int frame) {
  return out.find("=== /motion frame=" + std::to_string(frame) + " ===");
}

// The elapsed time of the first match of `pattern` (one capture) in the block.
std::optional<int> captured(const std::string& block, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(block, m, std::regex(pattern))) return std::nullopt;
  return std::stoi(m[1].str());
}

// The sRGB code of a linear fraction: blending happens in linear light.
int encode(double linear) {
  const double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<int>(std::lround(c * 255.0));
}

class MotionProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
    dir_ = velk::process_test::fresh_dir("velk_motion_process_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "graph");
    auto written = hcbasm::assemble_to_file(kScript, dir_ / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 64 * 64; ++i) rgba.insert(rgba.end(), {255, 255, 255, 255});
    const auto file =
        hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 64, 64, {rgba}));
    std::ofstream(dir_ / "graph" / "white", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(MotionProcess, FramesFollowTheCurvesAndCtrlSkipsToTheEnd) {
  std::ofstream(dir_ / "input.txt") << "150 key down Left Ctrl\n";
  const std::string frames = velk::process_test::dump_list(4, 200, 4);
  const RunResult run = run_velk(
      dir_, "VELK_TRACE_MOTION=1 VELK_TRACE_MOTION_EVERY=1 VELK_DUMP_FRAMES=" + frames + " VELK_DUMP_DIR='" +
                dir_.string() + "' VELK_INPUT_SCRIPT='" + (dir_ / "input.txt").string() + "'");
  // Without the skip the last fade would run for five minutes.
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  for (const char* phase : {"moved", "turned", "faded"}) {
    EXPECT_TRUE(std::regex_search(run.out, std::regex(std::string("DEBUG => phase: \\w+\\(\"") + phase)))
        << phase;
  }

  // The frames of the first phase (drawn before the script saw the move end),
  // each checked at the elapsed times its own trace block reports.
  const auto moved = run.out.find("(\"moved\"");
  ASSERT_NE(moved, std::string::npos) << run.out.substr(0, 4000);
  int checked = 0, running = 0;
  for (int frame = 4; frame <= 200; frame += 4) {
    SCOPED_TRACE(frame);
    const auto block = motion_block(run.out, frame);
    if (!block || block_end(run.out, frame) > moved) continue;
    ++checked;
    if (block->find("alpha=1 move=1 rot=0") != std::string::npos) ++running;
    // While running, the curves at the reported elapsed times; once ended, the destinations.
    const int alpha_e =
        captured(*block,
                 R"(  \[alpha\] prim=12 src=0 dst=255 elapsed=(-?\d+) dur=10000 type=Linear rev=false)")
            .value_or(10000);
    const int move_e = captured(*block, R"(Motion ID: 0, Prim ID: 12, Src: \(0, 0\), Dst: \(400, 100\), )"
                                        R"(Elapsed: (-?\d+), Duration: 10000, Type: Linear, Reverse: false)")
                           .value_or(10000);
    const int alpha = 255 * alpha_e / 10000;
    const int x = 400 * move_e / 10000, y = 100 * move_e / 10000;
    const auto picture = Picture::load(dir_ / dump_name(frame));
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 640);
    const int grey = encode(alpha / 255.0);
    EXPECT_TRUE(picture->near(x + 32, y + 32, {grey, grey, grey}, 1))
        << "alpha " << alpha << " at " << x << "," << y << ": got " << picture->at(x + 32, y + 32)[0];
    EXPECT_TRUE(picture->near(x + 1, y + 1, {grey, grey, grey}, 1));
    EXPECT_TRUE(picture->near(x + 62, y + 62, {grey, grey, grey}, 1));
    EXPECT_TRUE(picture->near(x + 66, y + 32, {0, 0, 0}, 0));
    EXPECT_TRUE(picture->near(x + 32, y + 66, {0, 0, 0}, 0));
    if (x >= 3) {
      EXPECT_TRUE(picture->near(x - 3, y + 32, {0, 0, 0}, 0));
    }
    // The block's layout.
    EXPECT_TRUE(
        block->starts_with("Dissolve: type=None elapsed_ms=0 dur_ms=0 alpha=0.000 color_id=0\n"
                           "Dissolve2: mode=0 elapsed_ms=? dur_ms=? alpha=0.000 color_id=0 "
                           "transitioning=false\nRunning counts: alpha="))
        << *block;
    EXPECT_NE(block->find("  [v3d] current=(0, 0, 0)\n"), std::string::npos) << *block;
  }
  // Frames with the fade and the move both under way were among them.
  EXPECT_GT(running, 0) << checked << " frames checked";
}

// [SECTION] Screen dissolves

// A white screen fades to black over 2000 ms and back over 2000 ms, each time
// waited for with DissolveWait; a third fade to black of five minutes ends only
// through the held Ctrl.
const char* kFadeScript = R"(
.title "FadeProbe"
.mode 5
.syscall ExitMode 1
.syscall Debmess 2
.syscall ColorSet 5
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
.syscall ThreadNext 0
.syscall Dissolve 2
.syscall DissolveWait 1
main:
  push_i8 3
  syscall ExitMode
  push_i8 11
  push_i8 2
  push_i8 0
  push_i8 0
  push_i16 640
  push_i16 480
  syscall PrimSetTile
  push_i8 11
  push_i8 0
  syscall PrimGroupIn
  push_i16 2000
  push_i8 1
  syscall Dissolve
  push_i8 1
  syscall DissolveWait
  push_string "phase"
  push_string "black"
  syscall Debmess
  push_i16 2000
  push_nil
  syscall Dissolve
  push_i8 1
  syscall DissolveWait
  push_string "phase"
  push_string "back"
  syscall Debmess
  push_i32 300000
  push_i8 1
  syscall Dissolve
  push_i8 1
  syscall DissolveWait
  push_string "phase"
  push_string "skipped"
  syscall Debmess
  ret
)";

// The type name and progress the trace gives for the screen dissolve.
std::optional<std::pair<std::string, double>> dissolve_in(const std::string& block) {
  std::smatch m;
  if (!std::regex_search(block, m,
                         std::regex(R"(Dissolve: type=(\w+) elapsed_ms=\d+ dur_ms=\d+ alpha=([\d.]+))")))
    return std::nullopt;
  return std::pair{m[1].str(), std::stod(m[2].str())};
}

TEST_F(MotionProcess, FadeToBlackAndBackWaitsAndSkips) {
  ASSERT_TRUE(hcbasm::assemble_to_file(kFadeScript, dir_ / "game.hcb"));
  std::ofstream(dir_ / "input.txt") << "330 key down Left Ctrl\n";
  const RunResult run =
      run_velk(dir_,
               "VELK_TRACE_MOTION=1 VELK_TRACE_MOTION_EVERY=1 VELK_DUMP_FRAMES=30,90,180 "
               "VELK_DUMP_DIR='" +
                   dir_.string() + "' VELK_INPUT_SCRIPT='" + (dir_ / "input.txt").string() + "'");
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  for (int frame : {30, 90, 180}) {
    SCOPED_TRACE(frame);
    const auto block = motion_block(run.out, frame);
    ASSERT_TRUE(block);
    const auto dissolve = dissolve_in(*block);
    ASSERT_TRUE(dissolve) << *block;
    const double black = dissolve->first == "None" ? 0.0 : dissolve->second;
    const int grey = encode(1.0 - black);
    const auto picture = Picture::load(dir_ / dump_name(frame));
    ASSERT_TRUE(picture);
    for (auto [x, y] : {std::pair{10, 10}, std::pair{320, 240}, std::pair{630, 470}}) {
      EXPECT_TRUE(picture->near(x, y, {grey, grey, grey}, 1))
          << dissolve->first << " " << dissolve->second << ": " << picture->at(x, y)[0] << " want " << grey;
    }
  }
  // Each waiting thread goes on in the frame after its fade ended, not before.
  int ended = 0;
  for (int frame = 1; frame < 400 && ended == 0; ++frame) {
    const auto block = motion_block(run.out, frame);
    if (block && block->starts_with("Dissolve: type=Static")) ended = frame;
  }
  ASSERT_GT(ended, 1);
  const auto black_any = run.out.find("\"black\"");
  ASSERT_NE(black_any, std::string::npos);
  EXPECT_GT(black_any, block_end(run.out, ended));
  EXPECT_LT(black_any, block_end(run.out, ended + 1));
  EXPECT_NE(run.out.find("\"back\""), std::string::npos);
  EXPECT_NE(run.out.find("\"skipped\""), std::string::npos);
  EXPECT_NE(run.out.find("tick_dissolve: elapsed_ms=-1"), std::string::npos);
}

// Scene A (red) changes to scene B (blue) under a rule of four columns 0, 80,
// 160 and 240 over 3000 ms.
const char* kRuleScript = R"(
.title "RuleProbe"
.mode 5
.syscall ExitMode 1
.syscall Debmess 2
.syscall ColorSet 5
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
.syscall ThreadNext 0
.syscall Dissolve 2
.syscall DissolveWait 1
main:
  push_i8 3
  syscall ExitMode
  push_i8 3
  push_i16 200
  push_i8 0
  push_i8 0
  push_i16 255
  syscall ColorSet
  push_i8 4
  push_i8 0
  push_i8 0
  push_i16 200
  push_i16 255
  syscall ColorSet
  push_i8 11
  push_i8 3
  push_i8 0
  push_i8 0
  push_i16 640
  push_i16 480
  syscall PrimSetTile
  push_i8 11
  push_i8 0
  syscall PrimGroupIn
  syscall ThreadNext
  syscall ThreadNext
  syscall ThreadNext
  push_i8 11
  push_i8 4
  push_i8 0
  push_i8 0
  push_i16 640
  push_i16 480
  syscall PrimSetTile
  push_i16 3000
  push_string "rule/cols"
  syscall Dissolve
  push_i8 1
  syscall DissolveWait
  push_string "phase"
  push_string "ruled"
  syscall Debmess
  ret
)";

TEST_F(MotionProcess, RuleDissolveShowsAAboveTheThresholdAndBBelow) {
  ASSERT_TRUE(hcbasm::assemble_to_file(kRuleScript, dir_ / "game.hcb"));
  const std::array<std::uint8_t, 4> rule{0, 80, 160, 240};
  std::vector<std::uint8_t> rgba;
  for (std::uint8_t v : rule) rgba.insert(rgba.end(), {0, 0, 0, v});
  const auto file = hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single8Bit, 4, 1, {rgba}));
  fs::create_directories(dir_ / "rule");
  std::ofstream(dir_ / "rule" / "cols", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const RunResult run =
      run_velk(dir_, "VELK_TRACE_MOTION=1 VELK_TRACE_MOTION_EVERY=1 VELK_DUMP_FRAMES=" +
                         velk::process_test::dump_list(5, 300, 5) + " VELK_DUMP_DIR='" + dir_.string() + "'");
  ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
  EXPECT_NE(run.out.find("\"ruled\""), std::string::npos);
  const int red = encode(std::pow((200 / 255.0 + 0.055) / 1.055, 2.4));  // 200 stays 200
  int compared = 0;
  // Every frame drawn while the rule dissolve ran, as its own trace block tells.
  for (int frame = 5; frame <= 300; frame += 5) {
    SCOPED_TRACE(frame);
    const auto block = motion_block(run.out, frame);
    if (!block) continue;
    const auto dissolve = dissolve_in(*block);
    ASSERT_TRUE(dissolve);
    const auto picture = Picture::load(dir_ / dump_name(frame));
    ASSERT_TRUE(picture);
    if (dissolve->first != "MaskFadeIn") continue;
    const int threshold = static_cast<int>((1.0 - dissolve->second) * 255.0);
    for (int c = 0; c < 4; ++c) {
      if (std::abs(rule[c] - threshold) <= 2) continue;  // the trace rounds the progress
      const bool shows_a = rule[c] >= threshold;
      const std::array<int, 3> want = shows_a ? std::array<int, 3>{red, 0, 0} : std::array<int, 3>{0, 0, red};
      EXPECT_TRUE(picture->near(c * 160 + 80, 240, want, 1))
          << "column " << c << " threshold " << threshold << ": " << picture->at(c * 160 + 80, 240)[0] << ","
          << picture->at(c * 160 + 80, 240)[2];
      ++compared;
    }
  }
  EXPECT_GE(compared, 4);
}

}  // namespace
