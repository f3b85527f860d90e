// Records that come in storms: a script can fail the same call in every step
// (a play refused, a file missing), and each failure is a log line. Call
// sites written with VELK_ERROR_REPEATED (or VELK_WARN_REPEATED) share one
// rule, which never says a message came more or fewer times than it did:
//
// - A message new to its site is written as it comes. Once written, the same
//   message of the same site is counted while it comes back within kMemory
//   (10 s) of the last time it came; later it is new again.
// - The repeats of a message are written as one line of their own, when
//   kWindow (1 s) has passed since the first of them:
//     {message} (repeated {n} more times in {s} s)
//   n is how often the message came since it was last written (the line or
//   its count; "1 more time" for one), s the time from then to the last of
//   them.
// - Everything the rule writes (lines, counts, the line for cut lines) takes
//   bytes from one budget for the whole log, all sites together: kBudget
//   (32 KiB) a minute, of which up to kBudgetHeld (128 KiB) can be spent at
//   once. In any span of T minutes the rule writes at most 128 KiB + T x 32
//   KiB: 192 KiB in two minutes, about 2 MiB in an hour. A few hundred
//   distinct lines (300 missing files, 500 missing images in one step) are
//   written whole.
// - A new message that does not fit the budget is cut: not written, only
//   counted; so are the new messages after it, until kWindow after the first
//   cut one, when one line (as soon as the budget has room for it) says how
//   many lines of how many distinct messages were not written and names the
//   last:
//     {n} lines of {k} distinct messages not written in {s} s: the log's
//     budget of 32 KiB a minute was spent; the last: {message}
//   From then on new messages are written again under what the budget holds;
//   nothing else is remembered of the cut.
// - A count that does not fit the budget waits, still counting, until the
//   budget has room (the cut line first, then counts in the order they came
//   due).
// - At velk's end (finish_log_output: every way velk ends, signals included)
//   the cut line and every count still open are written, whatever the
//   budget; records that come after that are written as they come.
//
// The counts are written by a thread of the logger's own when they are due,
// not by the next record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/logger.hpp"

namespace velk {

// Writes every open count and the cut line now, whatever their time and the
// budget (the log goes on).
void flush_log_repeats();
// Test aid: the rule starts anew, its budget whole (ScopedLogCapture does it).
void reset_log_repeats();
// The rule's part of velk's end (finish_log_output): the open counts and
// the cut line are written; later records are written as they come or, with
// `freeze`, never (the process is about to end on a signal: every record
// the log took is written or counted, and none comes after them).
void end_log_repeats(bool freeze);
// From now on every record waits for the process's end, except those of
// the thread that ends it (an end on a signal).
void freeze_log();
// Whether the log is frozen.
bool log_frozen();
// A record to the capture and the logger as it is, without the rule.
void write_record(LogLevel level, std::string_view target, std::string_view message);

// The bytes a record takes in the log, uncoloured: its two lines and their
// line breaks (format_record and "\n").
std::size_t record_bytes(LogLevel level, std::string_view target, std::string_view message);

// The rule on the times it is given, for every call site (numbered by the
// caller).
class RepeatLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{1000};
  static constexpr std::chrono::seconds kMemory{10};
  static constexpr std::size_t kBudget = 32 * 1024;       // bytes a minute
  static constexpr std::size_t kBudgetHeld = 128 * 1024;  // bytes that can be spent at once
  // Messages remembered as written, and the bytes of their text: past
  // either, a new message is written (within the budget) but not
  // remembered, so a script cannot grow the memory.
  static constexpr std::size_t kRemembered = 4096;
  static constexpr std::size_t kRememberedBytes = 1024 * 1024;
  // The distinct cut messages told apart in one cut line; past them the
  // line says "more than".
  static constexpr std::size_t kCutDistinct = 16384;

  struct Line {
    LogLevel level;
    std::string target;
    std::string text;
  };

  // The budget whole at `start`.
  explicit RepeatLog(Clock::time_point start);

  // A record of call site `site`: appends the line to write now, if any.
  void offer(Clock::time_point now, std::uint32_t site, LogLevel level, std::string_view target,
             std::string_view message, std::vector<Line>& out);
  // Appends the cut line and the counts whose time has come, as far as the
  // budget has room.
  void tick(Clock::time_point now, std::vector<Line>& out);
  // Appends the cut line and every open count, whatever the budget.
  void drain(Clock::time_point now, std::vector<Line>& out);
  // When tick will have something to write, if anything is open.
  std::optional<Clock::time_point> next_due() const;

  // The most bytes the rule writes in `span` (outside drain).
  static std::size_t most_bytes(Clock::duration span);

 private:
  struct Key {
    std::uint32_t site;
    std::uint64_t hash;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return k.hash ^ (std::size_t{k.site} * 0x9E3779B97F4A7C15u);
    }
  };
  struct Entry {
    std::string text;
    std::string target;
    LogLevel level = LogLevel::Error;
    Clock::time_point written;  // the line or its last count
    Clock::time_point last_seen;
    Clock::time_point first_counted;
    std::uint64_t counted = 0;  // since `written`
  };
  // No member initialisers: clang cannot default-construct a nested class
  // that has them inside std::optional before the enclosing class is
  // complete; offer sets every member when a cut begins.
  struct Cut {
    std::uint64_t records;
    std::unordered_set<std::uint64_t> distinct;
    bool distinct_full;
    Clock::time_point first;
    Clock::time_point last;
    std::string message;
    std::string target;
    LogLevel level;
  };

  void refill(Clock::time_point now);
  bool spend(std::size_t bytes);
  bool remember(const Key& key, LogLevel level, std::string_view target, std::string_view message,
                Clock::time_point now);
  void forget_old(Clock::time_point now);
  std::string count_text(const Entry& entry) const;
  std::string cut_text() const;
  void write_count(Entry& entry, Clock::time_point now, std::vector<Line>& out);
  void write_cut(std::vector<Line>& out);

  double tokens_;  // bytes the budget holds
  Clock::time_point refilled_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::size_t entry_bytes_ = 0;
  std::deque<Key> counting_;  // entries with repeats counted, in the order they came due
  std::optional<Cut> cut_;
  std::size_t waiting_bytes_ = 0;  // of the line tick could not write for the budget
};

class LogRepeat {
 public:
  // A new call site, kept for the life of the process.
  static LogRepeat& site();
  // Writes the record, or counts it (the caller has checked log_enabled).
  void log(LogLevel level, std::string_view target, std::string_view message);

 private:
  explicit LogRepeat(std::uint32_t id) : id_(id) {}
  std::uint32_t id_;
};

}  // namespace velk

// A record of a call site whose records can come in storms (see RepeatLog).
#define VELK_LOG_REPEATED(level, target, ...)                               \
  do {                                                                      \
    if (::velk::log_enabled(level, target)) {                               \
      static ::velk::LogRepeat& velk_log_site_ = ::velk::LogRepeat::site(); \
      velk_log_site_.log(level, target, ::fmt::format(__VA_ARGS__));        \
    }                                                                       \
  } while (0)
#define VELK_ERROR_REPEATED(target, ...) VELK_LOG_REPEATED(::velk::LogLevel::Error, target, __VA_ARGS__)
#define VELK_WARN_REPEATED(target, ...) VELK_LOG_REPEATED(::velk::LogLevel::Warn, target, __VA_ARGS__)
