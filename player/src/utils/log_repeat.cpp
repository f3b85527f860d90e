#include "utils/log_repeat.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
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

// [SECTION] The rule

std::optional<std::string> RepeatRule::count_line(Clock::time_point now) {
  if (counted_ == 0) return std::nullopt;
  const std::chrono::duration<double> took = std::min(now, *window_start_ + kWindow) - *window_start_;
  std::string line = fmt::format("{} (repeated {} times in {:.1f} s)", last_, counted_, took.count());
  counted_ = 0;
  last_.clear();
  return line;
}

std::optional<std::string> RepeatRule::roll(Clock::time_point now) {
  if (!window_start_) {
    window_start_ = now;
    budget_ = kBurst;
    return std::nullopt;
  }
  if (now < *window_start_ + kWindow) return std::nullopt;
  std::optional<std::string> count = count_line(now);
  const std::uint64_t passed = static_cast<std::uint64_t>((now - *window_start_) / kWindow);
  *window_start_ += passed * kWindow;
  window_ += passed;
  // A flood ends with a window of records none of which went past the
  // budget: a slow script's steps may leave windows between them empty.
  if (offered_ && !overflowed_) flooding_ = false;
  offered_ = false;
  overflowed_ = false;
  if (passed > kMemory) {
    // Quiet for longer than anything is remembered: a new run.
    flooding_ = false;
    seen_.clear();
  } else {
    std::erase_if(seen_, [&](const auto& entry) { return entry.second + kMemory < window_; });
  }
  budget_ = flooding_ ? kFloodBurst : kBurst;
  return count;
}

RepeatRule::Verdict RepeatRule::offer(Clock::time_point now, std::string_view message) {
  Verdict verdict{roll(now), false};
  offered_ = true;
  const std::uint64_t hash = std::hash<std::string_view>{}(message);
  if (auto known = seen_.find(hash); known != seen_.end()) {
    known->second = window_;
  } else if (budget_ > 0) {
    --budget_;
    if (seen_.size() < kRemembered) seen_.emplace(hash, window_);
    verdict.write = true;
    return verdict;
  } else {
    overflowed_ = true;
    flooding_ = true;
  }
  ++counted_;
  last_.assign(message);
  return verdict;
}

std::optional<std::string> RepeatRule::take_count(Clock::time_point now, bool all) {
  if (counted_ == 0 || (!all && now < *window_start_ + kWindow)) return std::nullopt;
  return count_line(now);
}

std::optional<RepeatRule::Clock::time_point> RepeatRule::count_due() const {
  if (counted_ == 0) return std::nullopt;
  return *window_start_ + kWindow;
}

// [SECTION] Call sites

LogRepeat& LogRepeat::site() {
  auto* site = new LogRepeat;
  RepeatSites& all = repeat_sites();
  std::lock_guard lock(all.mutex);
  all.sites.push_back(site);
  return *site;
}

void LogRepeat::log(LogLevel level, std::string_view target, std::string message) {
  // Counts of other sites whose windows are over come first.
  if (log_repeats_due()) flush_log_repeats();
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  RepeatRule::Verdict verdict = rule_.offer(now, message);
  std::optional<std::string> count_target;
  const LogLevel count_level = level_;
  if (verdict.count) count_target = target_;
  if (!verdict.write) {
    level_ = level;
    target_.assign(target);
    if (const auto due = rule_.count_due()) note_repeat_due(*due);
  }
  lock.unlock();
  if (verdict.count) write_record(count_level, *count_target, *verdict.count);
  if (verdict.write) write_record(level, target, message);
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
    if (std::optional<std::string> count = site->rule_.take_count(now, all)) {
      const LogLevel level = site->level_;
      const std::string target = site->target_;
      lock.unlock();
      write_record(level, target, *count);
    } else if (const auto due = site->rule_.count_due()) {
      note_repeat_due(*due);
    }
  }
}

void reset_log_repeats() {
  RepeatSites& sites = repeat_sites();
  std::lock_guard list_lock(sites.mutex);
  for (LogRepeat* site : sites.sites) {
    std::lock_guard lock(site->mutex_);
    site->rule_ = RepeatRule{};
  }
}

bool log_repeats_due() {
  return steady_ns(std::chrono::steady_clock::now()) >= g_repeat_due.load(std::memory_order_relaxed);
}

}  // namespace velk
