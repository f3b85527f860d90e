// The plumbing of the process tests that run the real program with SDL's
// offscreen video driver and no sound device: a fresh game folder per test,
// one run of velk on it, the frame-dump variables, and the text slot the text
// tests' scripts draw into.
//
//   class MyProcess : public OffscreenProcessTest {};
//   TEST_F(MyProcess, Something) {
//     assemble_to_file(script, dir_ / "game.hcb");
//     const RunResult run = run_offscreen_velk(dir_, dump_env(dir_, 1, 200), kRunSeconds, "--nls utf8");
//     ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "process_log.hpp"
#include "xvfb_session.hpp"

namespace velk::process_test {

// velk on the game folder `dir` (also its working folder) with the extra
// variables `env` ("NAME=value ..."), its arguments `args` before the
// project folder, killed after `timeout` seconds; standard error joins the
// output.
inline RunResult run_offscreen_velk(const fs::path& dir, const std::string& env, int timeout = kRunSeconds,
                                    const std::string& args = "") {
  return run_shell(
      offscreen_velk_command(dir, "SDL_AUDIODRIVER=dummy " + env, timeout,
                             (args.empty() ? "" : args + " ") + "--project-dir '" + dir.string() + "' 2>&1"));
}

// VELK_DUMP_FRAMES and VELK_DUMP_DIR: frames `first` to `last` dumped into `dir`,
// each logged (at debug level) so that log_steps places it among the script's lines.
inline std::string dump_env(const fs::path& dir, int first, int last) {
  return "VELK_LOG=debug VELK_DUMP_FRAMES=" + dump_list(first, last) + " VELK_DUMP_DIR='" + dir.string() +
         "'";
}

// A test with its own empty game folder `dir_`, named after the test; skipped
// when velk is not built. The folder stays behind after a failure, to be
// looked at.
class OffscreenProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fresh_dir(std::string("velk_") + info->test_suite_name() + "_" + info->name() + "_" +
                     std::to_string(::getpid()));
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// The text tests' slot 0, in script assembly: 400 x 64, white (colour 2 with
// colour 1 outline and shadow), 32 px with 16 px ruby, drawn by prim 12 at
// (0, 100) in the root group. The script sets its speed.
inline constexpr const char* kTextSlot0Setup = R"(  push_i8 12
  push_i8 0
  push_i8 0
  push_i8 100
  syscall PrimSetText
  push_i8 12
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
)";

// `source` with its line "SLOT0_SETUP" replaced by kTextSlot0Setup.
inline std::string with_text_slot0(std::string source) {
  const std::string mark = "SLOT0_SETUP\n";
  const auto at = source.find(mark);
  if (at != std::string::npos) source.replace(at, mark.size(), kTextSlot0Setup);
  return source;
}

}  // namespace velk::process_test
