// The rule for records that come in storms: on a clock the tests move
// themselves, a generated grid of scripts (repeats, storms of distinct lines,
// a new line every step over one or ten sites, slow scripts, quiet gaps)
// held to a reference that counts every message; then the rule through the
// logger on the real clock, whose counts a timer writes.
#include "utils/log_repeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk {
namespace {

using std::chrono::milliseconds;
using Clock = RepeatLog::Clock;

// A script's steps, 50 a second.
constexpr milliseconds kStep{20};

struct Record {
  Clock::duration at;  // since the start
  std::uint32_t site;
  std::string message;
};

struct Written {
  Clock::duration at;
  std::size_t offered;  // records offered before it
  bool at_end;          // by the drain at the end
  RepeatLog::Line line;
};

// The rule fed `records` in order with a timer that runs exactly when the
// rule says something is due, then drained; every line it wrote.
std::vector<Written> run_rule(const std::vector<Record>& records) {
  const Clock::time_point start{std::chrono::hours(1)};
  RepeatLog rule(start);
  std::vector<Written> written;
  std::vector<RepeatLog::Line> out;
  std::size_t offered = 0;
  auto take = [&](Clock::time_point now, bool at_end) {
    const bool any = !out.empty();
    for (RepeatLog::Line& line : out) written.push_back({now - start, offered, at_end, std::move(line)});
    out.clear();
    return any;
  };
  auto run_timer = [&](Clock::time_point until) {
    std::optional<Clock::time_point> idle;  // a tick at this time wrote nothing
    while (auto due = rule.next_due()) {
      if (*due > until) break;
      // The timer never runs twice for nothing at one time.
      ASSERT_TRUE(!idle || *due > *idle) << "the timer would spin";
      rule.tick(*due, out);
      idle = take(*due, false) ? std::nullopt : due;
    }
  };
  for (const Record& r : records) {
    run_timer(start + r.at);
    rule.offer(start + r.at, r.site, LogLevel::Error, "velk::site" + std::to_string(r.site), r.message, out);
    ++offered;
    take(start + r.at, false);
  }
  const Clock::time_point end =
      start + (records.empty() ? Clock::duration{} : records.back().at) + milliseconds(500);
  run_timer(end);
  rule.drain(end, out);
  take(end, true);
  return written;
}

// What a line of the rule says.
struct Reading {
  enum Kind { kMessage, kCount, kCut } kind = kMessage;
  std::string message;  // the line's, the count's, or the last cut
  std::uint64_t n = 0;  // repeats, or lines cut
  std::uint64_t distinct = 0;
  double seconds = 0;
};

Reading read(const std::string& text) {
  static const std::regex count(R"(^(.*) \(repeated (\d+) more times? in (\d+\.\d) s\)$)");
  static const std::regex cut(
      R"(^(\d+) lines? of (more than )?(\d+) distinct messages? not written in (\d+\.\d) s: the log's budget of 32 KiB a minute was spent; the last: (.*)$)");
  std::smatch m;
  if (std::regex_match(text, m, cut))
    return {Reading::kCut, m[5], std::stoull(m[1]), std::stoull(m[3]), std::stod(m[4])};
  if (std::regex_match(text, m, count)) return {Reading::kCount, m[1], std::stoull(m[2]), 0, std::stod(m[3])};
  return {Reading::kMessage, text, 0, 0, 0};
}

// The reference: how often each message of each site came, and the checks
// of every line the rule wrote against it.
void check_against_reference(const std::vector<Record>& records, const std::vector<Written>& written,
                             bool expect_whole) {
  using Id = std::pair<std::string, std::string>;  // target, message
  struct IdHash {
    std::size_t operator()(const Id& id) const {
      return std::hash<std::string>{}(id.first) ^ (std::hash<std::string>{}(id.second) * 31);
    }
  };
  std::unordered_map<Id, std::uint64_t, IdHash> came, accounted;
  // Occurrences since the last line naming the message, and when the first
  // of them came.
  std::unordered_map<Id, std::uint64_t, IdHash> since;
  std::unordered_map<Id, Clock::duration, IdHash> first_since;
  std::uint64_t cut_records = 0, cut_distinct = 0;
  std::vector<std::pair<Clock::duration, std::size_t>> bytes;  // outside the end
  std::size_t r = 0;
  auto came_until = [&](std::size_t offered) {
    for (; r < offered; ++r) {
      const Id id{"velk::site" + std::to_string(records[r].site), records[r].message};
      ++came[id];
      if (since[id]++ == 0) first_since[id] = records[r].at;
    }
  };
  std::vector<std::string> last_cut;
  for (const Written& w : written) {
    came_until(w.offered);
    const Reading reading = read(w.line.text);
    const Id id{w.line.target, reading.message};
    if (!w.at_end) bytes.emplace_back(w.at, record_bytes(w.line.level, w.line.target, w.line.text));
    switch (reading.kind) {
      case Reading::kMessage:
        // Written as the record came: the last one offered.
        ASSERT_FALSE(w.at_end);
        ASSERT_EQ(records[w.offered - 1].message, reading.message);
        ASSERT_GE(since[id], 1u) << w.line.text;
        accounted[id] += 1;
        // Its earlier occurrences since its last line were cut.
        since[id] = 0;
        break;
      case Reading::kCount:
        // Exactly the times it came since it was last written.
        ASSERT_EQ(reading.n, since[id]) << w.line.text;
        if (!w.at_end) {
          ASSERT_GE(w.at - first_since[id], RepeatLog::kWindow) << "a count before its window ended";
          // With room in the budget, the count comes when its window ends.
          if (expect_whole) {
            ASSERT_EQ(w.at - first_since[id], RepeatLog::kWindow) << w.line.text;
          }
        }
        accounted[id] += reading.n;
        since[id] = 0;
        break;
      case Reading::kCut:
        ASSERT_GE(reading.n, reading.distinct);
        ASSERT_GE(reading.distinct, 1u);
        cut_records += reading.n;
        cut_distinct += reading.distinct;
        last_cut.push_back(reading.message);
        break;
    }
  }
  came_until(records.size());
  std::uint64_t missing = 0, missing_distinct = 0;
  for (const auto& [id, n] : came) {
    ASSERT_LE(accounted[id], n) << id.second;
    missing += n - accounted[id];
    missing_distinct += n != accounted[id];
  }
  // Every record not written nor counted by name is in a cut line.
  EXPECT_EQ(missing, cut_records);
  EXPECT_GE(cut_distinct, missing_distinct);
  for (const std::string& last : last_cut) {
    EXPECT_TRUE(std::any_of(
        came.begin(), came.end(),
        [&](const auto& item) { return item.first.second == last && item.second > accounted[item.first]; }))
        << "the last cut line names " << last;
  }
  if (expect_whole) {
    EXPECT_EQ(cut_records, 0u);
    for (const auto& [id, n] : came) EXPECT_EQ(accounted[id], n) << id.second;
  }
  // The budget: the bytes of any two minutes (and any minute).
  for (const auto span : {std::chrono::seconds(60), std::chrono::seconds(120)}) {
    std::size_t sum = 0, most = 0;
    for (std::size_t a = 0, b = 0; b < bytes.size(); ++b) {
      sum += bytes[b].second;
      while (bytes[b].first - bytes[a].first >= span) sum -= bytes[a++].second;
      most = std::max(most, sum);
    }
    EXPECT_LE(most, RepeatLog::most_bytes(span)) << span.count() << " s";
  }
}

std::string padded(std::mt19937_64& rng, std::string text) {
  // Lengths of real lines, a long one now and then.
  const std::size_t length = std::uniform_int_distribution<int>(0, 20)(rng) == 0
                                 ? std::uniform_int_distribution<std::size_t>(200, 3000)(rng)
                                 : std::uniform_int_distribution<std::size_t>(0, 80)(rng);
  text.append(": ");
  text.append(length, 'x');
  return text;
}

// A script of `kind`, drawn from `seed`.
std::vector<Record> generate(int kind, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<Record> out;
  Clock::duration t{};
  const Clock::duration length = std::chrono::seconds(uniform(30, 150));
  int fresh = 0;
  switch (kind) {
    case 0: {  // the same few lines in every step
      const int sites = uniform(1, 3), pool = uniform(1, 60), per_step = uniform(1, 20);
      std::vector<std::string> texts;
      for (int i = 0; i < pool; ++i) texts.push_back(padded(rng, "repeat " + std::to_string(i)));
      for (; t < length; t += kStep)
        for (int i = 0; i < per_step; ++i)
          out.push_back({t, std::uint32_t(uniform(0, sites - 1)), texts[uniform(0, pool - 1)]});
      break;
    }
    case 1: {  // storms of distinct lines in one step, quiet gaps, some repeats
      std::vector<std::string> seen;
      while (t < length) {
        const int n = uniform(0, 3) == 0 ? uniform(500, 3000) : uniform(1, 400);
        for (int i = 0; i < n; ++i) {
          std::string text = uniform(0, 4) == 0 && !seen.empty()
                                 ? seen[uniform(0, int(seen.size()) - 1)]
                                 : padded(rng, "missing " + std::to_string(fresh++));
          seen.push_back(text);
          out.push_back({t, std::uint32_t(uniform(0, 3)), text});
        }
        t += milliseconds(uniform(100, 15000));
      }
      break;
    }
    case 2: {  // a new line every step, on one site or ten
      const int sites = uniform(0, 1) == 0 ? 1 : 10;
      for (; t < length; t += kStep)
        for (int s = 0; s < sites; ++s)
          out.push_back({t, std::uint32_t(s), "set_flag: invalid id_bit_pos : " + std::to_string(fresh++)});
      break;
    }
    case 3: {  // a slow script: a few lines, seconds apart
      const int pool = uniform(1, 5);
      const milliseconds gap(uniform(500, 15000));
      for (; t < std::chrono::seconds(150); t += gap)
        out.push_back({t, 0, "slow " + std::to_string(uniform(0, pool - 1))});
      break;
    }
    default: {  // anything: steps, gaps, sites, known and new lines
      const milliseconds gaps[] = {milliseconds(0), kStep, milliseconds(300), milliseconds(2000),
                                   milliseconds(11000)};
      const int weights[] = {50, 40, 6, 3, 1};
      std::discrete_distribution<int> gap(std::begin(weights), std::end(weights));
      while (t < length) {
        const std::uint32_t site = std::uint32_t(uniform(0, 11));
        std::string text = uniform(0, 9) < 7
                               ? "known " + std::to_string(site) + "." + std::to_string(uniform(0, 19))
                               : padded(rng, "new " + std::to_string(fresh++));
        out.push_back({t, site, text});
        t += gaps[gap(rng)];
      }
      break;
    }
  }
  return out;
}

TEST(RepeatRule, EveryMessageIsWrittenOrCountedByNameOrInACutLineWithinTheBudget) {
  const char* kinds[] = {"repeats", "distinct storms", "new line every step", "slow script", "mixed"};
  for (int kind = 0; kind < 5; ++kind) {
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", kinds[kind], seed));
      const std::vector<Record> records = generate(kind, seed * 7919 + kind);
      const std::vector<Written> written = run_rule(records);
      check_against_reference(records, written, false);
      if (HasFatalFailure()) return;
    }
  }
}

// Sets of distinct lines a game really has (missing files at start, scenes
// that each load images that are not there) fit the budget: every line is
// written, every repeat counted by name, each count when its window ends.
TEST(RepeatRule, ABoundedSetOfDistinctLinesIsWrittenWhole) {
  struct Case {
    const char* name;
    int scenes;
    int per_scene;
    milliseconds apart;
    int repeats;  // steps that load the scene's images again
  };
  const Case cases[] = {
      {"300 missing files in one step", 1, 300, milliseconds(0), 0},
      {"500 missing images in one step", 1, 500, milliseconds(0), 0},
      {"300 missing files, two a step", 150, 2, kStep, 0},
      {"5 scenes of 70, 4 s apart", 5, 70, milliseconds(4000), 0},
      {"5 scenes of 70, 4 s apart, each loaded 10 steps", 5, 70, milliseconds(4000), 10},
      {"100 then 5 others 3 s later", 2, 100, milliseconds(3000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    int fresh = 0;
    for (int scene = 0; scene < c.scenes; ++scene) {
      const int n = std::string(c.name).starts_with("100 then") && scene == 1 ? 5 : c.per_scene;
      const Clock::duration at = scene * c.apart;
      std::vector<std::string> texts;
      for (int i = 0; i < n; ++i)
        texts.push_back("syscall error: file not found in host pack cg: bg" + std::to_string(fresh++));
      for (int step = 0; step <= c.repeats; ++step)
        for (const std::string& text : texts) records.push_back({at + step * kStep, 0, text});
    }
    const std::vector<Written> written = run_rule(records);
    check_against_reference(records, written, true);
    std::size_t names = 0;
    for (const Written& w : written) {
      const Reading reading = read(w.line.text);
      names += reading.kind == Reading::kMessage;
      if (reading.kind == Reading::kCount && !w.at_end) {
        EXPECT_EQ(reading.seconds, 0.2) << w.line.text;
      }
    }
    EXPECT_EQ(names, std::size_t(fresh));
  }
}

// The text of each line, and the bytes a record takes.
TEST(RepeatRule, LinesSayWhatTheyCount) {
  std::vector<Record> records;
  for (int step = 0; step < 50; ++step) records.push_back({step * kStep, 0, "Playing SE slot 9"});
  records.push_back({milliseconds(2000), 0, "Playing SE slot 9"});
  records.push_back({milliseconds(5000), 0, "Playing BGM slot 0"});
  const std::vector<Written> written = run_rule(records);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].line.text, "Playing SE slot 9");
  EXPECT_EQ(written[1].line.text, "Playing SE slot 9 (repeated 49 more times in 1.0 s)");
  EXPECT_EQ(written[1].at, std::chrono::milliseconds(1020));
  EXPECT_EQ(written[2].line.text, "Playing SE slot 9 (repeated 1 more time in 1.0 s)");
  EXPECT_EQ(written[2].at, std::chrono::milliseconds(3000));
  for (const auto& [level, target, message] :
       {std::tuple{LogLevel::Error, "velk::a", "x"}, std::tuple{LogLevel::Trace, "", ""}})
    EXPECT_EQ(record_bytes(level, target, message), format_record(level, target, message).size() + 1);
}

// A line is counted while it comes back within kMemory of the last time it
// came; later it is written again, whether other lines came meanwhile or not.
TEST(RepeatRule, ALineThatComesBackLaterIsWrittenAgain) {
  struct Case {
    int gap_ms;
    bool others;
    bool again;
  };
  const Case cases[] = {
      {500, false, false},  {5000, false, false}, {9900, true, false},
      {11700, false, true}, {12000, true, true},  {60000, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ms, others {}", c.gap_ms, c.others));
    std::vector<Record> records{{{}, 0, "save_write: invalid slot : Float(1.0)"}};
    for (int ms = 100; c.others && ms < c.gap_ms; ms += 100)
      records.push_back({milliseconds(ms), 0, "other"});
    records.push_back({milliseconds(c.gap_ms), 0, "save_write: invalid slot : Float(1.0)"});
    const std::vector<Written> written = run_rule(records);
    EXPECT_EQ(std::count_if(
                  written.begin(), written.end(),
                  [](const Written& w) { return w.line.text == "save_write: invalid slot : Float(1.0)"; }),
              c.again ? 2 : 1);
    check_against_reference(records, written, true);
  }
}

// A new line every step: once the budget is spent, the new lines are cut,
// and one line a window says how many, of how many messages, and the last;
// when they stop, a later scene's lines are written whole.
TEST(RepeatRule, AFloodIsCutThenEndsWhenItsLinesStop) {
  std::vector<Record> records;
  Clock::duration t{};
  int id = 0;
  for (; t < std::chrono::seconds(60); t += kStep)
    records.push_back({t, 0, "set_flag: invalid id_bit_pos : " + std::to_string(id++)});
  t += std::chrono::seconds(20);
  for (int i = 0; i < 70; ++i) records.push_back({t, 1, "scene image " + std::to_string(i)});
  const std::vector<Written> written = run_rule(records);
  check_against_reference(records, written, false);
  std::size_t cut_lines = 0, scene = 0;
  for (const Written& w : written) {
    const Reading reading = read(w.line.text);
    cut_lines += reading.kind == Reading::kCut;
    scene += reading.kind == Reading::kMessage && reading.message.starts_with("scene image ");
  }
  EXPECT_GE(cut_lines, 1u);
  EXPECT_EQ(scene, 70u);
}

// One call site through the logger, on the real clock: distinct records are
// written, identical ones counted, and the count is written when its window
// ends with no record after it; what is still open is written by a flush.
void refused(int i) { VELK_ERROR_REPEATED("velk::test", "refused {}", i); }

TEST(LogRepeat, ACountIsWrittenWhenItsWindowEndsWithNoRecordAfterIt) {
  std::mutex mutex;
  std::vector<std::pair<LogLevel, std::string>> lines;
  ScopedLogCapture capture([&](LogLevel level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex);
    if (target == "velk::test") lines.emplace_back(level, std::string(message));
  });
  auto snapshot = [&] {
    std::lock_guard lock(mutex);
    return lines;
  };
  for (int step = 0; step < 10; ++step)
    for (int i = 0; i < 5; ++i) refused(i);
  ASSERT_EQ(snapshot().size(), 5u);
  // The timer writes the five counts; nothing else is logged meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (snapshot().size() < 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  const auto seen = snapshot();
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[5 + i].first, LogLevel::Error);
    EXPECT_TRUE(seen[5 + i].second.starts_with(fmt::format("refused {} (repeated 9 more times in ", i)))
        << seen[5 + i].second;
  }
  refused(4);
  flush_log_repeats();
  ASSERT_EQ(snapshot().size(), 11u);
  EXPECT_TRUE(snapshot()[10].second.starts_with("refused 4 (repeated 1 more time in "))
      << snapshot()[10].second;
}

}  // namespace
}  // namespace velk
