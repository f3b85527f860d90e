// velk's process-wide logger.
//
// Every record has a level and a target (the module path of its source, such as
// "velk::script::parser"). A record is formatted as two lines,
//   [LEVEL][target] :
//       -> message
// written to standard output, in the level's ANSI colour when standard output
// is a terminal, and, in test mode (JXT_TEST=1), appended uncoloured to the
// process's LogRing.
//
// Before init_logger runs no logger is installed and records go nowhere.
//
// While velk starts, before it knows whether there is a display to show the
// game on, the records for standard output are held (hold_log_output): velk
// that finds no display ends with its one line, not under its start-up's
// ordinary records.
//
// Use the macros: VELK_INFO("velk::app", "loaded {} files", n). They test the
// level and target before formatting, so disabled records cost one check.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "debug_ui/log_ring.hpp"

namespace velk {

enum class LogLevel : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
// A filter passes the records whose level is at or below it (Off passes none).
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A filter from its name, in any letter case ("off", "error", "warn", "info",
// "debug", "trace"); nothing for another text.
std::optional<LevelFilter> parse_level_filter(std::string_view name);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level);
// The ANSI foreground colour code of a level: 31, 33, 34, 37, 97.
int level_colour(LogLevel level);

struct LoggerConfig {
  LevelFilter app_level_filter = LevelFilter::Info;  // targets "velk" and "velk::..."
  LevelFilter level_filter = LevelFilter::Info;      // every other target
  // The user asked for velk's info records (VELK_LOG info, debug or trace):
  // the held ones are written at every end, where no display was found too.
  bool info_asked = false;
};

// The two-line text of a record, without colour and without the final line break.
std::string format_record(LogLevel level, std::string_view target, std::string_view message);

class Logger {
 public:
  // `out` receives the records (standard output for the process's logger),
  // in the level's colour when `colour` is set; `ring`, when given, receives
  // them uncoloured.
  Logger(LoggerConfig config, std::FILE* out, std::shared_ptr<LogRing> ring, bool colour = true);

  bool enabled(LogLevel level, std::string_view target) const;
  void log(LogLevel level, std::string_view target, std::string_view message);

  // From now on the records for `out` are kept back, in order, until
  // release: then written, all of them or (`all` false) all but those at
  // info level, the ordinary ones, unless the configuration says they were
  // asked for (warnings and errors are for the user, and debug ones were
  // asked for). The ring receives every record as it comes.
  void hold();
  void release(bool all);

 private:
  LoggerConfig config_;
  std::FILE* out_;
  std::mutex hold_mutex_;
  bool holding_ = false;
  std::vector<std::pair<LogLevel, std::string>> held_;  // each record's level and its text to write
  bool colour_;
  std::shared_ptr<LogRing> ring_;
  std::unique_ptr<LogRingWriter> ring_writer_;
  std::mutex ring_mutex_;
};

// Installs the process's logger (standard output, coloured only on a terminal;
// the LogRing when JXT_TEST is exactly "1"). Without a configuration both filters are Info. A second call
// logs "Logger can be set only one time, skipping." at debug level and returns.
void init_logger(std::optional<LoggerConfig> config = std::nullopt);

// The process's logger holds the records for standard output back, or
// writes those it held (Logger::hold, Logger::release). A logger not yet
// installed holds nothing; velk's end writes all that is still held.
void hold_log_output();
void release_log_output(bool all);
// At velk's end: writes what is held (info records too with `all`) and the
// counts of repeated lines not written yet. Exit's handlers call it; an end
// that skips them (_exit) calls it first.
void finish_log_output(bool all);
// At velk's end on a signal: as finish_log_output(true), and every record
// that comes from then on waits for the process's end, so that the log
// holds, written or counted, every record it took. Waits at most `wait` for
// the writes (standard output may be a pipe nobody reads); false when they
// were not done by then.
bool finish_log_output_on_signal(std::chrono::milliseconds wait);

// Whether a record of this level and target would be written anywhere.
bool log_enabled(LogLevel level, std::string_view target);
// Writes a record (the caller has checked log_enabled).
void log_write(LogLevel level, std::string_view target, std::string_view message);

// Test aid: while alive, every record of every level and target (whether or not
// a logger is installed or would pass it) is also handed to the callback.
class ScopedLogCapture {
 public:
  using Sink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;
  explicit ScopedLogCapture(Sink sink);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
};

}  // namespace velk

#define VELK_LOG(level, target, ...)                                                                      \
  do {                                                                                                    \
    if (::velk::log_enabled(level, target)) ::velk::log_write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define VELK_ERROR(target, ...) VELK_LOG(::velk::LogLevel::Error, target, __VA_ARGS__)
#define VELK_WARN(target, ...) VELK_LOG(::velk::LogLevel::Warn, target, __VA_ARGS__)
#define VELK_INFO(target, ...) VELK_LOG(::velk::LogLevel::Info, target, __VA_ARGS__)
#define VELK_DEBUG(target, ...) VELK_LOG(::velk::LogLevel::Debug, target, __VA_ARGS__)
#define VELK_TRACE(target, ...) VELK_LOG(::velk::LogLevel::Trace, target, __VA_ARGS__)
