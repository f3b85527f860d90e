/*
 * Turns records into text and passes them to one process-wide logger and, during a test, to a
 * capture sink. A record comes in through log_write, goes on to write_record, which serves the
 * sink first, and ends in Logger::log, where it is filtered, formatted and then written, held or
 * copied to the ring. The logger is reached through an atomic pointer that is set once, so logging
 * takes no lock to find it. Holding must be followed by a release, which finish_log_output and its
 * signal variant also do at the end.
 */
#include "utils/logger.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/log_repeat.hpp"

namespace velk {

namespace {

std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

// Guards the sink, not the count. The count is a cheap gate that spares records the mutex while no
// capture is alive; whoever passes it must still test the sink under the lock, since the capture
// may have ended in between.
std::mutex g_capture_mutex;
std::atomic<int> g_capture_count{0};
ScopedLogCapture::Sink* g_capture_sink = nullptr;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Targets of a GPU abstraction layer (core, hardware layer, shader translator) are off.
bool is_gpu_target(std::string_view target) {
  for (std::string_view crate : {"wgpu_core", "wgpu_hal", "naga"}) {
    // The prefix test must come first: it ensures the target is long enough for the second substr,
    // which would otherwise throw. "naga::front" matches, "nagax" does not.
    if (target == crate || (starts_with(target, crate) && starts_with(target.substr(crate.size()), "::")))
      return true;
  }
  return false;
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "TRACE";
}

int level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return 31;
    case LogLevel::Warn:
      return 33;
    case LogLevel::Info:
      return 34;
    case LogLevel::Debug:
      return 37;
    case LogLevel::Trace:
      return 97;
  }
  return 97;
}

std::string format_record(LogLevel level, std::string_view target, std::string_view message) {
  return fmt::format("[{}][{}] : \n    -> {}", level_name(level), target, message);
}

Logger::Logger(LoggerConfig config, std::FILE* out, std::shared_ptr<LogRing> ring, bool colour)
    : config_(config), out_(out), colour_(colour), ring_(std::move(ring)) {
  if (ring_) ring_writer_ = std::make_unique<LogRingWriter>(ring_);
}

bool Logger::enabled(LogLevel level, std::string_view target) const {
  // Tested before the filters, so even a Trace filter does not let these targets through.
  if (is_gpu_target(target)) return false;
  bool own = target == "velk" || starts_with(target, "velk::");
  LevelFilter filter = own ? config_.app_level_filter : config_.level_filter;
  // Works because both enums share their numbers: under Info (3), Warn (2) passes and Debug (4)
  // does not; Off (0) is below every level.
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(filter);
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
  // Needed although the macros test first: during a capture log_enabled accepts everything, and
  // this keeps such records out of the normal output.
  if (!enabled(level, target)) return;
  std::string record = format_record(level, target, message);
  if (out_ != nullptr) {
    // One write per record so that lines of different threads do not interleave.
    std::string line =
        colour_ ? fmt::format("\x1b[{}m{}\x1b[0m\n", level_colour(level), record) : record + "\n";
    std::unique_lock lock(hold_mutex_);
    if (holding_) {
      held_.emplace_back(level, std::move(line));
    } else {
      // Given up before the write, so that a slow output does not block other threads at
      // hold_mutex_.
      lock.unlock();
      std::fwrite(line.data(), 1, line.size(), out_);
      std::fflush(out_);
    }
  }
  // Outside the hold logic, so the ring also gets held records at once. Its mutex keeps a record
  // and its line break together.
  if (ring_writer_) {
    std::lock_guard lock(ring_mutex_);
    ring_writer_->write(record);
    ring_writer_->write("\n");
    ring_writer_->flush();
  }
}

void Logger::hold() {
  const std::lock_guard lock(hold_mutex_);
  holding_ = true;
}

void Logger::release(bool all) {
  // Kept through the writes: a record logged meanwhile waits here and lands after the held ones.
  const std::lock_guard lock(hold_mutex_);
  if (!holding_) return;
  holding_ = false;
  if (out_ == nullptr) return;
  for (const auto& [level, line] : held_) {
    if (!all && !config_.info_asked && level == LogLevel::Info) continue;
    std::fwrite(line.data(), 1, line.size(), out_);
  }
  std::fflush(out_);
  held_.clear();
  held_.shrink_to_fit();
}

std::optional<LevelFilter> parse_level_filter(std::string_view name) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
  for (const auto& [text, filter] : kNames) {
    // Equal sizes are checked first because std::equal reads as many characters from the table's
    // name as the input has. Setting bit 0x20 lowers a letter: 'W' (0x57) becomes 'w' (0x77), so
    // the table must stay lower case.
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) { return (a | 0x20) == b; }))
      return filter;
  }
  return std::nullopt;
}

void init_logger(std::optional<LoggerConfig> config) {
  // Held over both test and store, so that two racing calls install one logger. The debug record
  // below is fine under it, as logging does not take this mutex.
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load(std::memory_order_acquire) != nullptr) {
    VELK_DEBUG("velk::utils::logger", "Logger can be set only one time, skipping.");
    return;
  }
  const char* test = std::getenv("JXT_TEST");
  std::shared_ptr<LogRing> ring;
  if (test != nullptr && std::string_view(test) == "1") ring = LogRing::instance();
  // The process's logger lives until the process ends.
  // Colour codes only where a terminal shows them, not in a file or a pipe.
  const bool colour = isatty(fileno(stdout)) != 0;
  g_logger.store(new Logger(config.value_or(LoggerConfig{}), stdout, std::move(ring), colour),
                 std::memory_order_release);
  // What is still held, and the counts of storms still going, when the
  // process ends.
  std::atexit([] { finish_log_output(true); });
}

void finish_log_output(bool all) {
  // Released first, so that the counts find the logger no longer holding and follow the held
  // records.
  release_log_output(all);
  end_log_repeats(false);
}

bool finish_log_output_on_signal(std::chrono::milliseconds wait) {
  // No record comes after those the log has: the threads that log wait.
  freeze_log();
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, because after a timeout this function returns while the detached thread may still use
  // the state.
  auto done = std::make_shared<Done>();
  auto finish = [done] {
    release_log_output(true);
    end_log_repeats(true);
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  };
  // The writes happen in a thread of their own, so that a write that never
  // ends cannot keep the process from ending.
  try {
    std::thread(finish).detach();
  } catch (const std::system_error&) {
    // Without a thread the writes run here, unbounded by `wait`; done is then already set and the
    // wait below returns at once.
    finish();
  }
  std::unique_lock lock(done->mutex);
  return done->cv.wait_for(lock, wait, [&] { return done->done; });
}

void hold_log_output() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->hold();
}

void release_log_output(bool all) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->release(all);
}

bool log_enabled(LogLevel level, std::string_view target) {
  if (g_capture_count.load(std::memory_order_relaxed) != 0) return true;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

// [SECTION] Writing

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  if (log_frozen()) {
    // velk ends on a signal once the log is written.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  write_record(level, target, message);
}

// Does not look at log_frozen, so lines written through here still get out after freeze_log, when
// log_write would block.
void write_record(LogLevel level, std::string_view target, std::string_view message) {
  if (g_capture_count.load(std::memory_order_relaxed) != 0) {
    // The sink runs with this mutex held, so it must not log itself.
    std::lock_guard lock(g_capture_mutex);
    if (g_capture_sink != nullptr) (*g_capture_sink)(level, target, message);
  }
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->log(level, target, message);
}

ScopedLogCapture::ScopedLogCapture(Sink sink) {
  // Repeats counted and budget spent before the capture would otherwise affect which records the
  // new sink sees.
  reset_log_repeats();
  std::lock_guard lock(g_capture_mutex);
  delete g_capture_sink;
  g_capture_sink = new Sink(std::move(sink));
  g_capture_count.fetch_add(1);
}

ScopedLogCapture::~ScopedLogCapture() {
  // Waits for a sink call in progress, so the sink is not deleted while it runs.
  std::lock_guard lock(g_capture_mutex);
  delete g_capture_sink;
  g_capture_sink = nullptr;
  g_capture_count.fetch_sub(1);
}

}  // namespace velk
