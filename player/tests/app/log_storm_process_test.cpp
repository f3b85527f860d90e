// Scripts that fail calls in every step, through the real program: every
// distinct line of a step is written, a bounded set of distinct lines is
// written whole, storms (a new line every step too, on one site or ten) stay
// within the log's budget, and a signal mid-storm loses no count.
//
// Each storm runs in rounds of 10 s of game time (VELK_LOG_STORM_SECONDS
// sets the length, 20 s by default; 120 s gives the figures of two minutes).
// VELK_STORM_BINARY runs it on another build of velk (for figures before and
// after a change); the figures are printed either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/sound_game.hpp"
#include "app/watched_run.hpp"
#include "packtool/pack_writer.hpp"
#include "utils/log_repeat.hpp"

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
  std::vector<std::string> lines;  // every distinct line the first step writes
  bool repeats = true;             // the same lines in every step (else new ones)
  bool cut = false;                // more than the budget holds, even in a short run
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

// Calls refused with an id new in every step (global 1, from 100000 up),
// on one call site or on ten.
Storm new_id_every_step(bool ten_sites) {
  Storm s{ten_sites ? "a new id every step, ten sites" : "a new id every step",
          ".syscall FlagSet 2\n",
          "",
          {},
          false,
          ten_sites};
  const std::string id = "  push_global 1\n";
  s.step += id + "  push_true\n  syscall FlagSet\n";
  s.lines.push_back("set_flag: invalid id_bit_pos : 100000");
  if (ten_sites) {
    s.declarations +=
        ".syscall FlagGet 1\n.syscall HistorySet 2\n.syscall HistoryGet 2\n.syscall SaveWrite 1\n"
        ".syscall Load 1\n.syscall GaijiLoad 3\n.syscall SaveCreate 2\n.syscall WindowMode 1\n";
    s.step += id + "  syscall FlagGet\n";
    s.step += id + "  push_i8 0\n  syscall HistorySet\n";
    s.step += id + "  push_i8 0\n  syscall HistoryGet\n";
    s.step += id + "  syscall SaveWrite\n";
    s.step += id + "  syscall Load\n";
    s.step += "  push_string \"ab\"\n  push_i8 24\n" + id + "  syscall GaijiLoad\n";
    s.step += "  push_string \"ab\"\n" + id + "  push_string \"x\"\n  syscall GaijiLoad\n";
    s.step += id + "  push_i8 0\n  syscall SaveCreate\n";
    s.step += id + "  syscall WindowMode\n";
    for (const char* line :
         {"get_flag: invalid id_bit_pos : 100000", "history_set: unexpected fnid value: 100000",
          "history_get: unexpected kind value: 100000", "save_write: invalid slot : 100000",
          "load: invalid slot : 100000", "gaiji_load: invalid fname : Int(100000)",
          "gaiji_load: size out of range 100000 (expected 12..=64)", "save_create: invalid fnid: 100000",
          "window_mode: invalid mode value 100000"})
      s.lines.push_back(line);
  }
  s.step += "  push_global 1\n  push_i8 1\n  add\n  pop_global 1\n";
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
  s += "main:\n  push_i8 0\n  pop_global 0\n  push_i32 100000\n"
       "  pop_global 1\n  push_string \"storm\"\n  push_global 0\n  syscall Debmess\n";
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

// The bytes of the records in out[from, to) that the rule for repeated
// lines wrote: all but the script's own Debmess lines (a record is a header
// line and a "    -> message" line).
std::size_t rule_bytes(std::string_view out, std::size_t from, std::size_t to) {
  std::size_t bytes = 0;
  for (std::size_t at = out.find("\n    -> ", from); at != std::string_view::npos && at < to;
       at = out.find("\n    -> ", at + 1)) {
    const std::size_t header = out.rfind('\n', at - 1);
    const std::size_t end = std::min(out.find('\n', at + 1), out.size());
    if (out.substr(at + 8, 9) == "DEBUG => ") continue;
    bytes += end - (header == std::string_view::npos ? 0 : header);
  }
  return bytes;
}

// Each storm: the first step writes every one of its distinct lines; the
// same step for the rest of the run writes the repeats in counts, the last
// of them at exit, and a new line every step is cut once the budget is
// spent; the rule's lines stay within its budget, and the storm's log under
// a megabyte in two minutes (VELK_LOG_STORM_SECONDS=120 for those figures).
TEST_F(LogStorm, EveryDistinctLineIsWrittenAndTheStormsLogStaysSmall) {
  const int rounds = storm_rounds();
  for (const Storm& storm :
       {refused_calls(), missing_images(), new_id_every_step(false), new_id_every_step(true)}) {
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
    const std::size_t rule = rule_bytes(run.out, from, over);
    std::cout << "[ figures  ] " << storm.name << ": " << seconds << " s of storm, log " << run.out.size()
              << " bytes (" << storm_bytes << " in the storm, " << rule
              << " of them the rule's before the end)\n";
    for (const std::string& line : storm.lines) {
      // Written as it is, not only inside a count.
      const std::size_t at = run.out.find("-> " + line + "\n");
      EXPECT_TRUE(at != std::string::npos && at < over) << line;
    }
    if (storm.repeats) {
      EXPECT_NE(run.out.find(" (repeated ", over), std::string::npos) << "no count written at exit";
    }
    if (storm.cut) {
      EXPECT_NE(run.out.find(" not written in "), std::string::npos) << "nothing cut";
    }
    // The budget of the storm's time, with a second's slack for the steps'
    // clock against the rule's.
    EXPECT_LE(rule, RepeatLog::most_bytes(std::chrono::seconds(static_cast<int>(seconds) + 1)));
    EXPECT_LT(storm_bytes, kMegabyte);
    if (seconds >= 120) {
      EXPECT_LT(run.out.size(), kMegabyte);
    }
  }
}

// Scenes that each load images the game does not have, `apart` ms apart: a
// bounded set of distinct lines, every one written, however many in one step.
std::string scenes_script(int scenes, int per_scene, int apart_ms) {
  std::string s =
      ".title \"logscenes\"\n.syscall GraphLoad 2\n.syscall ThreadNext 0\n.syscall ExitMode 1\n"
      ".syscall TimerSet 2\n.syscall TimerGet 2\nmain:\n";
  for (int scene = 0; scene < scenes; ++scene) {
    for (int i = 0; i < per_scene; ++i)
      s += push_int(i % 64) + "  push_string \"cg/missing" + std::to_string(scene * per_scene + i) +
           "\"\n  syscall GraphLoad\n";
    const std::string n = std::to_string(scene);
    s += "  push_i8 1\n" + push_int(apart_ms) + "  syscall TimerSet\nwait" + n +
         ":\n  syscall ThreadNext\n  push_i8 1\n  push_i8 100\n  syscall TimerGet\n  push_return\n  push_i8 "
         "100\n  lt\n  jz done" +
         n + "\n  jmp wait" + n + "\ndone" + n + ":\n";
  }
  s += "  push_i8 3\n  syscall ExitMode\n  ret\n";
  return s;
}

TEST_F(LogStorm, ABoundedSetOfDistinctLinesIsWrittenWhole) {
  struct Case {
    const char* name;
    int scenes;
    int per_scene;
    int apart_ms;
  };
  const Case cases[] = {
      {"500 missing images in one step", 1, 500, 500},
      {"5 scenes of 70 missing images, 4 s apart", 5, 70, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_image_pack(dir_);
    process_test::write_game_script(dir_, scenes_script(c.scenes, c.per_scene, c.apart_ms));
    const process_test::WatchedRun run = process_test::run_watched(dir_, {"ALSOFT_DRIVERS=null"});
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 4000);
    std::set<std::string> names;
    const std::regex written(R"(-> syscall error: file not found in host pack cg: (missing\d+)\n)");
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), written), end; it != end; ++it)
      names.insert((*it)[1]);
    EXPECT_EQ(names.size(), std::size_t(c.scenes * c.per_scene)) << run.out.substr(0, 4000);
    EXPECT_EQ(run.out.find(" not written in "), std::string::npos);
  }
}

// How often a message is named in the log: written, and in its counts.
std::uint64_t named(const std::string& out, const std::string& message) {
  std::uint64_t n = 0;
  const std::string line = "-> " + message;
  for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
    const std::size_t end = at + line.size();
    if (out.compare(end, 1, "\n") == 0) {
      n += 1;
    } else if (out.compare(end, 11, " (repeated ") == 0) {
      n += std::strtoull(out.c_str() + end + 11, nullptr, 10);
    }
  }
  return n;
}

// SIGINT, SIGTERM or SIGHUP while a script fails two calls in every step:
// velk ends by the signal, and every call the log took is written or
// counted by name. Each step is two refused calls, then a Debmess line of
// its own: the calls named form the start of the script's sequence
// (a signal lands between two records, never inside a count).
TEST_F(LogStorm, ASignalMidStormLosesNoCount) {
  const std::string refused = "set_flag: invalid id_bit_pos : 2048";
  const std::string missing = "syscall error: file not found in host pack cg: stormimage";
  const std::string script =
      ".title \"logsignal\"\n.globals 4 0\n.syscall FlagSet 2\n.syscall GraphLoad 2\n.syscall Debmess 2\n"
      ".syscall ThreadNext 0\nmain:\n  push_i8 0\n  pop_global 0\nstep:\n" +
      push_int(2048) +
      "  push_true\n  syscall FlagSet\n  push_i8 0\n  push_string \"cg/stormimage\"\n  syscall "
      "GraphLoad\n  push_string \"step\"\n  push_global 0\n  syscall Debmess\n  push_global 0\n  push_i8 1\n "
      " add\n"
      "  pop_global 0\n  syscall ThreadNext\n  jmp step\n";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    write_image_pack(dir_);
    process_test::write_game_script(dir_, script);
    const fs::path log = dir_ / "velk.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    const std::string binary = process_test::velk_under_test().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      // As a shell starts a program: the signals in their default action.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
      ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
      ::setenv("SDL_AUDIODRIVER", "dummy", 1);
      ::setenv("ALSOFT_DRIVERS", "null", 1);
      ::setenv("XDG_RUNTIME_DIR", "/tmp", 1);
      ::setenv("HOME", dir_.c_str(), 1);
      ::execl(binary.c_str(), "velk", "--project-dir", dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out);
    ASSERT_GT(pid, 0);
    // Mid-storm: past 120 steps, with counts written and counts open.
    const bool stormed = process_test::wait_until(process_test::kWaitSeconds, [&] {
      return process_test::read_file(log).find("DEBUG => step: Int(120)") != std::string::npos ||
             ::waitpid(pid, nullptr, WNOHANG) == pid;
    });
    ::kill(pid, sig);
    int raw = 0;
    const bool ended = process_test::wait_until(process_test::kWaitSeconds,
                                                [&] { return ::waitpid(pid, &raw, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
    }
    const std::string text = process_test::read_file(log);
    ASSERT_TRUE(stormed) << text.substr(0, 4000);
    ASSERT_TRUE(ended) << "velk did not end on the signal";
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == sig) << "status " << raw;
    const std::uint64_t a = named(text, refused), b = named(text, missing);
    std::uint64_t steps = 0;
    for (auto at = text.find("DEBUG => step: "); at != std::string::npos;
         at = text.find("DEBUG => step: ", at + 1))
      ++steps;
    std::cout << "[ figures  ] " << strsignal(sig) << " after " << steps << " steps: " << a << " and " << b
              << " calls named\n";
    EXPECT_GE(steps, 120u);
    EXPECT_TRUE(b <= a && a <= b + 1) << a << " " << b;
    EXPECT_TRUE(steps <= b && b <= steps + 1) << b << " calls named after " << steps << " steps";
    EXPECT_EQ(text.find(" not written in "), std::string::npos);
  }
}

}  // namespace
}  // namespace velk
