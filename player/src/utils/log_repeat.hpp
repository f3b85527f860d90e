// Records that come in storms: a script can fail the same call in every step
// (a play refused, a file missing), and each failure is a log line. A call
// site written with VELK_ERROR_REPEATED (or VELK_WARN_REPEATED) writes the
// first kBurst records of a run as they are and counts the rest; once
// kWindow has passed since the window began, one line gives the last of them
// with the count:
//   {last message} (repeated {n} times in {s} s)
// While the storm lasts that line comes once per kWindow, so the site writes
// at most one line a second whatever the script does; after a window without
// records the next one begins a new run. A count left when a run ends is
// written before the next record of any site once its window is over, and at
// exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

class LogRepeat {
 public:
  static constexpr int kBurst = 3;
  static constexpr std::chrono::milliseconds kWindow{1000};

  // The state of a new call site, kept for the life of the process.
  static LogRepeat& site();
  // Writes the record, or counts it (the caller has checked log_enabled).
  void log(LogLevel level, std::string_view target, std::string message);

 private:
  LogRepeat() = default;
  // The line of a window that is over with records counted; under mutex_.
  std::optional<std::string> close_window(std::chrono::steady_clock::time_point now);
  friend void flush_log_repeats(bool all);
  friend void reset_log_repeats();

  std::mutex mutex_;
  LogLevel level_ = LogLevel::Error;  // of the records counted
  std::string target_;
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  int written_ = 0;            // in full, in this window
  std::uint64_t counted_ = 0;  // not written, in this window
  std::string last_;           // the last of those
};

}  // namespace velk

// A record of a call site whose records can come in storms (see LogRepeat).
#define VELK_LOG_REPEATED(level, target, ...)                               \
  do {                                                                      \
    if (::velk::log_enabled(level, target)) {                               \
      static ::velk::LogRepeat& velk_log_site_ = ::velk::LogRepeat::site(); \
      velk_log_site_.log(level, target, ::fmt::format(__VA_ARGS__));        \
    }                                                                       \
  } while (0)
#define VELK_ERROR_REPEATED(target, ...) VELK_LOG_REPEATED(::velk::LogLevel::Error, target, __VA_ARGS__)
#define VELK_WARN_REPEATED(target, ...) VELK_LOG_REPEATED(::velk::LogLevel::Warn, target, __VA_ARGS__)
