// Scripts that fail calls in every step, through the real program: every
// distinct line of a step is written, and the log of a storm grows at a rate
// that keeps two minutes of it under a megabyte.
//
// Each storm runs in rounds of 10 s of game time (VELK_LOG_STORM_SECONDS
// sets the length, 20 s by default; 120 s gives the figures of two minutes).
// VELK_STORM_BINARY runs it on another build of velk (for figures before and
// after a change); the figures are printed either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/sound_game.hpp"
#include "app/watched_run.hpp"
#include "packtool/pack_writer.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using process_test::push_int;

constexpr int kCalls = 20;
constexpr double kRoundSeconds = 10;
constexpr std::size_t kMegabyte = 1024 * 1024;

int storm_rounds() {
  const char* seconds = std::getenv("VELK_LOG_STORM_SECONDS");
  const int n = seconds != nullptr ? std::atoi(seconds) / static_cast<int>(kRoundSeconds) : 0;
  return n > 0 ? n : 2;
}

struct Storm {
  const char* name;
  std::string declarations;        // the step's syscalls
  std::string step;                // the calls of one step
  std::vector<std::string> lines;  // every distinct line one step writes
};

// Twenty refused FlagSet calls (ids past the last flag) and twenty calls of
// names no handler has.
Storm refused_calls() {
  Storm s{"refused and unknown calls", ".syscall FlagSet 2\n", "", {}};
  for (int i = 0; i < kCalls; ++i) {
    s.declarations += ".syscall NoSuchCall" + std::to_string(i) + " 0\n";
    s.step += push_int(2048 + i) + "  push_true\n  syscall FlagSet\n";
    s.step += "  syscall NoSuchCall" + std::to_string(i) + "\n";
    s.lines.push_back("set_flag: invalid id_bit_pos : " + std::to_string(2048 + i));
    s.lines.push_back("Syscall NoSuchCall" + std::to_string(i) + " not found");
  }
  return s;
}

// Twenty GraphLoad calls of images the game's image pack does not have: the
// handler's error, which the interpreter writes.
Storm missing_images() {
  Storm s{"GraphLoad of missing images", ".syscall GraphLoad 2\n", "", {}};
  for (int i = 0; i < kCalls; ++i) {
    s.step += push_int(i) + "  push_string \"cg/missing" + std::to_string(i) + "\"\n  syscall GraphLoad\n";
    s.lines.push_back("syscall error: file not found in host pack cg: missing" + std::to_string(i));
  }
  return s;
}

// The game's image pack, cg.bin, with one entry that no storm asks for.
void write_image_pack(const fs::path& dir) {
  packtool::PackWriter w;
  w.add("present", "not an image");
  std::string error;
  ASSERT_TRUE(w.write_file(dir / "cg.bin", &error)) << error;
}

// The storm in every step for `rounds` rounds of timer 1 (10 s each: a
// timer counts at most 100 s), between the Debmess lines "storm" and "over"
// (which gives the rounds run), and once more after "over".
std::string storm_script(const Storm& storm, int rounds) {
  std::string s = ".title \"logstorm\"\n.globals 4 0\n" + storm.declarations +
                  ".syscall ThreadNext 0\n.syscall Debmess 2\n.syscall ExitMode 1\n"
                  ".syscall TimerSet 2\n.syscall TimerGet 2\n";
  s += "main:\n  push_i8 0\n  pop_global 0\n  push_string \"storm\"\n  push_global 0\n  syscall Debmess\n";
  s += "round:\n  push_i8 1\n  push_i16 10000\n  syscall TimerSet\nstep:\n";
  s += storm.step;
  // A running timer read on a scale of 100 is below 100; an ended one is 100.
  s += "  syscall ThreadNext\n"
       "  push_i8 1\n  push_i8 100\n  syscall TimerGet\n  push_return\n  push_i8 100\n  lt\n  jz round_done\n"
       "  jmp step\nround_done:\n"
       "  push_global 0\n  push_i8 1\n  add\n  pop_global 0\n  push_global 0\n" +
       push_int(rounds) + "  lt\n  jz over\n  jmp round\nover:\n";
  s += "  push_string \"over\"\n  push_global 0\n  syscall Debmess\n";
  // Once more, right before the end: repeats, whose count only the exit writes.
  s += storm.step;
  s += "  push_i8 3\n  syscall ExitMode\n  ret\n";
  return s;
}

class LogStorm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(process_test::velk_under_test()))
      GTEST_SKIP() << "velk binary not built: " << process_test::velk_under_test();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ =
        process_test::fresh_dir(std::string("velk_log_") + info->name() + "_" + std::to_string(::getpid()));
    fs::permissions(dir_, fs::perms::all);  // nobody writes its saves here
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  fs::path dir_;
};

// Each storm: the first step writes every one of its distinct lines; the
// same step for the rest of the run writes the repeats in counts, the last
// of them at exit, at a rate that keeps two minutes under a megabyte.
TEST_F(LogStorm, EveryDistinctLineIsWrittenAndTheStormsLogStaysSmall) {
  const int rounds = storm_rounds();
  for (const Storm& storm : {refused_calls(), missing_images()}) {
    SCOPED_TRACE(storm.name);
    write_image_pack(dir_);
    process_test::write_game_script(dir_, storm_script(storm, rounds));
    process_test::WatchOptions options;
    options.timeout = std::chrono::seconds(process_test::kRunSeconds + rounds * 10);
    const process_test::WatchedRun run = process_test::run_watched(dir_, {"ALSOFT_DRIVERS=null"}, options);
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
    ASSERT_EQ(run.game_ms("over"), rounds) << run.out.substr(0, 4000);
    const double seconds = rounds * kRoundSeconds;
    const std::size_t from = run.out.find("DEBUG => storm");
    const std::size_t over = run.out.find("DEBUG => over");
    const std::size_t storm_bytes = run.out.size() - from;
    const double two_minutes = storm_bytes * 120.0 / seconds;
    std::cout << "[ figures  ] " << storm.name << ": " << seconds << " s of storm, log " << run.out.size()
              << " bytes (" << storm_bytes << " in the storm, " << two_minutes / 1024
              << " KB a two minutes)\n";
    for (const std::string& line : storm.lines) {
      // Written as it is, not only inside a count.
      const std::size_t at = run.out.find("-> " + line + "\n");
      EXPECT_TRUE(at != std::string::npos && at < over) << line;
    }
    EXPECT_NE(run.out.find(" (repeated ", over), std::string::npos) << "no count written at exit";
    EXPECT_LT(two_minutes, kMegabyte);
    if (seconds >= 120) {
      EXPECT_LT(run.out.size(), kMegabyte);
    }
  }
}

}  // namespace
}  // namespace velk
