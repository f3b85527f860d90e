#include "utils/log_repeat.hpp"

#include <atomic>
#include <climits>
#include <vector>

namespace velk {

namespace {

// Every LogRepeat site (never freed: a site's static reference outlives
// everything), and when the next window of one of them is over (steady
// clock, ns; max: none is open).
struct RepeatSites {
  std::mutex mutex;
  std::vector<LogRepeat*> sites;
};
RepeatSites& repeat_sites() {
  static RepeatSites* sites = new RepeatSites;
  return *sites;
}
std::atomic<std::int64_t> g_repeat_due{INT64_MAX};

std::int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void note_repeat_due(std::chrono::steady_clock::time_point t) {
  const std::int64_t ns = steady_ns(t);
  for (std::int64_t due = g_repeat_due.load(); ns < due && !g_repeat_due.compare_exchange_weak(due, ns);) {
  }
}

}  // namespace

LogRepeat& LogRepeat::site() {
  auto* site = new LogRepeat;
  RepeatSites& all = repeat_sites();
  std::lock_guard lock(all.mutex);
  all.sites.push_back(site);
  return *site;
}

std::optional<std::string> LogRepeat::close_window(std::chrono::steady_clock::time_point now) {
  if (counted_ == 0) return std::nullopt;
  const std::chrono::duration<double> took = now - *window_start_;
  std::string line = fmt::format("{} (repeated {} times in {:.1f} s)", last_, counted_, took.count());
  last_.clear();
  last_.shrink_to_fit();
  return line;
}

void LogRepeat::log(LogLevel level, std::string_view target, std::string message) {
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  std::optional<std::string> count;
  const LogLevel count_level = level_;
  const std::string count_target = target_;
  if (!window_start_ || now - *window_start_ >= kWindow) {
    // A storm goes on: its count, and no new burst; else a new run.
    const bool storm = window_start_ && counted_ > 0;
    if (window_start_) count = close_window(now);
    window_start_ = now;
    written_ = storm ? kBurst : 0;
    counted_ = 0;
  }
  const bool write = written_ < kBurst;
  if (write) {
    ++written_;
  } else {
    if (counted_++ == 0) {
      level_ = level;
      target_ = target;
      note_repeat_due(*window_start_ + kWindow);
    }
    last_ = std::move(message);
  }
  lock.unlock();
  if (count) write_record(count_level, count_target, *count);
  if (write) write_record(level, target, message);
}

void flush_log_repeats(bool all) {
  const auto now = std::chrono::steady_clock::now();
  if (!all && steady_ns(now) < g_repeat_due.load(std::memory_order_relaxed)) return;
  g_repeat_due.store(INT64_MAX);
  RepeatSites& sites = repeat_sites();
  std::vector<LogRepeat*> list;
  {
    std::lock_guard lock(sites.mutex);
    list = sites.sites;
  }
  for (LogRepeat* site : list) {
    std::unique_lock lock(site->mutex_);
    if (site->counted_ == 0) continue;
    if (all || now - *site->window_start_ >= LogRepeat::kWindow) {
      const std::optional<std::string> count = site->close_window(now);
      const LogLevel level = site->level_;
      const std::string target = site->target_;
      // The run ended: the next record begins a new one.
      site->counted_ = 0;
      site->window_start_.reset();
      lock.unlock();
      if (count) write_record(level, target, *count);
    } else {
      note_repeat_due(*site->window_start_ + LogRepeat::kWindow);
    }
  }
}

void reset_log_repeats() {
  RepeatSites& sites = repeat_sites();
  std::lock_guard list_lock(sites.mutex);
  for (LogRepeat* site : sites.sites) {
    std::lock_guard lock(site->mutex_);
    site->window_start_.reset();
    site->counted_ = 0;
    site->written_ = 0;
    site->last_.clear();
  }
}

bool log_repeats_due() {
  return steady_ns(std::chrono::steady_clock::now()) >= g_repeat_due.load(std::memory_order_relaxed);
}

}  // namespace velk
