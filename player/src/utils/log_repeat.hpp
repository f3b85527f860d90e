// Records that come in storms: a script can fail the same call in every step
// (a play refused, a file missing), and each failure is a log line. A call
// site written with VELK_ERROR_REPEATED (or VELK_WARN_REPEATED) looks at its
// records in windows of kWindow:
// - a message the site has written is counted, not written again, while it
//   comes back within kMemory windows of the last time it came;
// - any other message is written, up to kBurst of them in a window; past
//   that the site floods: the rest are counted, and until a window whose
//   records all fit its budget, each window writes at most kFloodBurst new
//   messages;
// - when a window with records counted is over, one line gives the last of
//   them with the count:
//     {last message} (repeated {n} times in {s} s)
// So every distinct line of an ordinary script is written, a line repeated
// in every step comes once and then in one count a second, and a site that
// floods writes at most kFloodBurst + 1 lines a second whatever the script
// does. After kMemory windows without records the site begins a new run, in
// which every message is new again. A count is written before the next
// record of any site once its window is over, and at exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/logger.hpp"

namespace velk {

// Whether a window with records counted is over (one atomic load).
bool log_repeats_due();
// Writes the counts of the windows that are over (`all`: of every window).
void flush_log_repeats(bool all = false);
// Test aid: every call site begins a new run (ScopedLogCapture does it).
void reset_log_repeats();
// A record to the capture and the logger as it is, without the count check
// of log_write.
void write_record(LogLevel level, std::string_view target, std::string_view message);

// The rule of one call site, on the times it is given.
class RepeatRule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 64;
  static constexpr int kFloodBurst = 2;
  static constexpr std::chrono::milliseconds kWindow{1000};
  static constexpr std::uint64_t kMemory = 10;  // windows
  // Messages remembered as written; past them a new one is written (within
  // the budget) but not remembered, so a script cannot grow the memory.
  static constexpr std::size_t kRemembered = 1024;

  struct Verdict {
    std::optional<std::string> count;  // of the window the record closed, written first
    bool write = false;                // the record; else it is counted
  };
  Verdict offer(Clock::time_point now, std::string_view message);
  // The count line of the open window once it is over (`all`: at once).
  std::optional<std::string> take_count(Clock::time_point now, bool all);
  // When the open window ends, if it has records counted.
  std::optional<Clock::time_point> count_due() const;

 private:
  // Opens the window that `now` falls in; the count line of the one closed.
  std::optional<std::string> roll(Clock::time_point now);
  std::optional<std::string> count_line(Clock::time_point now);

  std::optional<Clock::time_point> window_start_;  // none: no run
  std::uint64_t window_ = 0;                       // of the run
  int budget_ = 0;                                 // new messages the window may still write
  bool offered_ = false;                           // records came in this window
  bool overflowed_ = false;                        // new messages were counted in this window
  bool flooding_ = false;                          // since a window overflowed
  std::uint64_t counted_ = 0;                      // in this window, not written yet
  std::string last_;                               // the last of those
  // The hash of each message remembered, and the last window it came in.
  std::unordered_map<std::uint64_t, std::uint64_t> seen_;
};

class LogRepeat {
 public:
  // The state of a new call site, kept for the life of the process.
  static LogRepeat& site();
  // Writes the record, or counts it (the caller has checked log_enabled).
  void log(LogLevel level, std::string_view target, std::string message);

 private:
  LogRepeat() = default;
  friend void flush_log_repeats(bool all);
  friend void reset_log_repeats();

  std::mutex mutex_;
  RepeatRule rule_;
  LogLevel level_ = LogLevel::Error;  // of the last record counted
  std::string target_;
};

}  // namespace velk

// A record of a call site whose records can come in storms (see RepeatRule).
#define VELK_LOG_REPEATED(level, target, ...)                               \
  do {                                                                      \
    if (::velk::log_enabled(level, target)) {                               \
      static ::velk::LogRepeat& velk_log_site_ = ::velk::LogRepeat::site(); \
      velk_log_site_.log(level, target, ::fmt::format(__VA_ARGS__));        \
    }                                                                       \
  } while (0)
#define VELK_ERROR_REPEATED(target, ...) VELK_LOG_REPEATED(::velk::LogLevel::Error, target, __VA_ARGS__)
#define VELK_WARN_REPEATED(target, ...) VELK_LOG_REPEATED(::velk::LogLevel::Warn, target, __VA_ARGS__)
