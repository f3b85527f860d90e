// The rule for records that come in storms, on a clock the tests move
// themselves, and one call site through the logger on the real clock.
#include "utils/log_repeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk {
namespace {

using std::chrono::milliseconds;
using Clock = RepeatRule::Clock;

// A script's steps, 50 a second.
constexpr milliseconds kStep{20};

// One site's rule on a clock of its own, and every line it writes.
struct Site {
  RepeatRule rule;
  Clock::time_point now{std::chrono::hours(1)};
  std::vector<std::string> lines;

  void offer(const std::string& message) {
    RepeatRule::Verdict verdict = rule.offer(now, message);
    if (verdict.count) lines.push_back(*verdict.count);
    if (verdict.write) lines.push_back(message);
  }
  // `n` steps `period` apart, each offering `messages`.
  void steps(int n, const std::vector<std::string>& messages, Clock::duration period = kStep) {
    for (int step = 0; step < n; ++step) {
      for (const std::string& m : messages) offer(m);
      now += period;
    }
  }
  void end() {
    if (auto count = rule.take_count(now, true)) lines.push_back(*count);
  }
  bool wrote(const std::string& message) const {
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }
  std::size_t counts() const {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(" (repeated ") != std::string::npos;
    });
  }
};

std::vector<std::string> numbered(const std::string& stem, int first, int n) {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// A step that fails twenty ways writes all twenty; the same step for two
// minutes then adds one count line a second, and an error new in the middle
// of it is written at once.
TEST(RepeatRule, EveryDistinctLineOfAStepIsWrittenAndItsRepeatsAreCounted) {
  Site site;
  const std::vector<std::string> step = numbered("set_flag: invalid id_bit_pos : ", 2048, 20);
  site.steps(1, step);
  EXPECT_EQ(site.lines, step);
  site.steps(50 * 60 - 1, step);
  site.offer(step[0]);  // opens the next window
  const std::size_t before = site.lines.size();
  site.offer("timer_set: id should be in range 0..16");
  EXPECT_EQ(site.lines.size(), before + 1);
  EXPECT_EQ(site.lines.back(), "timer_set: id should be in range 0..16");
  site.steps(50 * 60, step);
  site.end();
  // The first window's count: 49 steps of 20, all repeats.
  EXPECT_EQ(site.lines[20], "set_flag: invalid id_bit_pos : 2067 (repeated 980 times in 1.0 s)");
  EXPECT_EQ(site.lines.size(), 21 + site.counts());
  EXPECT_LE(site.counts(), 121u);
}

// The burst at its edge: kBurst new lines in one window are all written and
// the next is counted; repeats in between take nothing from it. A line
// counted past the burst is written when it comes in a later window.
TEST(RepeatRule, TheBurstCoversEveryNewLineUpToItsSize) {
  constexpr int kBurst = RepeatRule::kBurst;
  for (const int distinct : {kBurst, kBurst + 1}) {
    SCOPED_TRACE(distinct);
    const int written = std::min(distinct, kBurst);
    Site site;
    for (const std::string& m : numbered("new ", 0, distinct)) {
      site.offer(m);
      site.offer("new 0");
    }
    ASSERT_EQ(site.lines.size(), static_cast<std::size_t>(written));
    EXPECT_EQ(site.lines.back(), fmt::format("new {}", written - 1));
    site.now += RepeatRule::kWindow;
    site.offer(fmt::format("new {}", distinct - 1));
    ASSERT_EQ(site.lines.size(), written + 1u + (distinct > kBurst));
    EXPECT_EQ(site.lines[written],
              fmt::format("new 0 (repeated {} times in 1.0 s)", distinct + (distinct - written)));
  }
}

// A site that floods (more new lines a window than the burst) writes at
// most kFloodBurst + 1 lines a window while it lasts: whether its lines are
// new every time or a set too big for one burst, and whether the script's
// steps come 50 a second or one every 1.5 s (windows without records between
// them); lines of that set are all written in time (two minutes of steps 50
// a second). A window whose records
// all fit the budget ends the flood.
TEST(RepeatRule, AFloodWritesAFewLinesAWindowAndEndsWhenTheLinesDo) {
  struct Case {
    const char* name;
    bool fresh;  // new lines in every step, or the same 256
    milliseconds period;
  };
  const Case cases[] = {
      {"new lines every step", true, kStep},
      {"a set of 256", false, kStep},
      {"a set of 256, slow steps", false, milliseconds(1500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    const Clock::time_point start = site.now;
    const std::vector<std::string> set = numbered("Tried to play BGM slot ", 0, 256);
    for (int step = 0; site.now < start + std::chrono::seconds(120); ++step)
      site.steps(1, c.fresh ? numbered("prim_id must be between 1 and 4095: ", step * 10, 10) : set,
                 c.period);
    const std::size_t most = RepeatRule::kBurst + 120 * (RepeatRule::kFloodBurst + 1) + 1;
    EXPECT_LE(site.lines.size(), most);
    if (!c.fresh && c.period == kStep) {
      for (const std::string& m : set) EXPECT_TRUE(site.wrote(m)) << m;
    }
    // One window of lines known or within the budget, then a whole burst
    // of new ones.
    site.steps(50, {c.fresh ? "prim_id must be between 1 and 4095: 0" : set[0]});
    const std::size_t before = site.lines.size();
    site.steps(1, numbered("after the flood ", 0, RepeatRule::kBurst));
    EXPECT_EQ(site.lines.size(), before + RepeatRule::kBurst + 1);  // with the last window's count
  }
}

// A line is counted while it comes back within kMemory windows of the last
// time it came; later it is written again, whether the site wrote other
// lines meanwhile or none (a new run).
TEST(RepeatRule, ALineThatComesBackLaterIsWrittenAgain) {
  struct Case {
    int gap_ms;
    bool others;  // another line every 100 ms meanwhile
    bool again;
  };
  const Case cases[] = {
      {500, false, false},  {5000, false, false}, {5000, true, false},
      {12000, false, true}, {12000, true, true},  {60000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ms, others {}", c.gap_ms, c.others));
    Site site;
    const Clock::time_point start = site.now;
    site.offer("save_write: invalid slot : Float(1.0)");
    for (int ms = 100; ms < c.gap_ms; ms += 100) {
      site.now += milliseconds(100);
      if (c.others) site.offer("other");
    }
    site.now = start + milliseconds(c.gap_ms);
    site.offer("save_write: invalid slot : Float(1.0)");
    EXPECT_EQ(std::count(site.lines.begin(), site.lines.end(), "save_write: invalid slot : Float(1.0)"),
              c.again ? 2 : 1);
  }
}

// A count waits for its window's end, or is taken at once at exit; once
// taken, the window's end writes no count of its own.
TEST(RepeatRule, ACountIsTakenWhenItsWindowIsOverOrAtExit) {
  const std::string refused = "graph_load: invalid path : Float(1.5)";
  Site site;
  const Clock::time_point start = site.now;
  site.steps(10, {refused});
  EXPECT_FALSE(site.rule.take_count(site.now, false));
  EXPECT_EQ(site.rule.count_due(), start + RepeatRule::kWindow);
  EXPECT_EQ(site.rule.take_count(site.now, true), refused + " (repeated 9 times in 0.2 s)");
  EXPECT_FALSE(site.rule.count_due());
  site.now = start + RepeatRule::kWindow + milliseconds(100);
  site.offer(refused);
  EXPECT_EQ(site.lines, std::vector<std::string>{refused});
  EXPECT_EQ(site.rule.take_count(site.now + RepeatRule::kWindow, false),
            refused + " (repeated 1 times in 1.0 s)");
}

// One call site through the logger, on the real clock.
void refused(int i) { VELK_ERROR_REPEATED("velk::test", "refused {}", i); }

// Distinct records are written and identical ones counted; the next record
// after the window writes the count with the last one counted first; the
// count left at the end is written by a flush.
TEST(LogRepeat, ASiteWritesEachLineOnceAndItsRepeatsInACountAWindow) {
  std::vector<std::pair<LogLevel, std::string>> lines;
  ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
    if (target == "velk::test") lines.emplace_back(level, std::string(message));
  });
  for (int step = 0; step < 10; ++step)
    for (int i = 0; i < 5; ++i) refused(i);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].second, "refused 4");
  std::this_thread::sleep_for(RepeatRule::kWindow + milliseconds(50));
  refused(5);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5].first, LogLevel::Error);
  EXPECT_TRUE(lines[5].second.starts_with("refused 4 (repeated 45 times in ")) << lines[5].second;
  EXPECT_EQ(lines[6].second, "refused 5");
  refused(5);
  flush_log_repeats(true);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(lines[7].second.starts_with("refused 5 (repeated 1 times in ")) << lines[7].second;
}

}  // namespace
}  // namespace velk
