#include "utils/log_repeat.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace velk {

// [SECTION] The rule

namespace {

using Clock = RepeatLog::Clock;

constexpr double kBudgetPerSecond = double(RepeatLog::kBudget) / 60.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::size_t record_bytes(LogLevel level, std::string_view target, std::string_view message) {
  // "[LEVEL][target] : \n    -> message\n"
  return 16 + level_name(level).size() + target.size() + message.size();
}

std::size_t RepeatLog::most_bytes(Clock::duration span) {
  return kBudgetHeld + static_cast<std::size_t>(kBudgetPerSecond * seconds(span));
}

RepeatLog::RepeatLog(Clock::time_point start) : tokens_(double(kBudgetHeld)), refilled_(start) {}

void RepeatLog::refill(Clock::time_point now) {
  if (now <= refilled_) return;
  tokens_ = std::min(double(kBudgetHeld), tokens_ + kBudgetPerSecond * seconds(now - refilled_));
  refilled_ = now;
}

bool RepeatLog::spend(std::size_t bytes) {
  // A line longer than all the budget holds goes out once the budget is
  // whole, leaving it in debt, or it could never be written.
  if (tokens_ < double(bytes) && tokens_ < double(kBudgetHeld)) return false;
  tokens_ -= double(bytes);
  return true;
}

void RepeatLog::forget_old(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& e = item.second;
    if (e.counted != 0 || now - e.last_seen <= kMemory) return false;
    entry_bytes_ -= e.text.size() + e.target.size();
    return true;
  });
}

bool RepeatLog::remember(const Key& key, LogLevel level, std::string_view target, std::string_view message,
                         Clock::time_point now) {
  const std::size_t bytes = message.size() + target.size();
  auto full = [&] { return entries_.size() >= kRemembered || entry_bytes_ + bytes > kRememberedBytes; };
  if (full()) forget_old(now);
  if (full()) return false;
  Entry& e = entries_[key];
  e.text.assign(message);
  e.target.assign(target);
  e.level = level;
  e.written = now;
  e.last_seen = now;
  entry_bytes_ += bytes;
  return true;
}

void RepeatLog::offer(Clock::time_point now, std::uint32_t site, LogLevel level, std::string_view target,
                      std::string_view message, std::vector<Line>& out) {
  const Key key{site, std::hash<std::string_view>{}(message)};
  if (auto found = entries_.find(key); found != entries_.end()) {
    Entry& e = found->second;
    if (e.text == message) {
      if (e.counted != 0 || now - e.last_seen <= kMemory) {
        e.last_seen = now;
        e.level = level;
        if (e.counted++ == 0) {
          e.first_counted = now;
          counting_.push_back(key);
        }
        return;
      }
      // Quiet for longer than it is remembered: new again.
      entry_bytes_ -= e.text.size() + e.target.size();
      entries_.erase(found);
    }
    // Else another message with the same hash holds the place: this one is
    // written as new every time (within the budget).
  }
  refill(now);
  if (!cut_ && spend(record_bytes(level, target, message))) {
    out.push_back({level, std::string(target), std::string(message)});
    if (!entries_.contains(key)) remember(key, level, target, message, now);
    return;
  }
  if (!cut_) {
    cut_.emplace();
    cut_->records = 0;
    cut_->distinct_full = false;
    cut_->first = now;
  }
  Cut& cut = *cut_;
  ++cut.records;
  cut.last = now;
  if (cut.distinct.size() < kCutDistinct) {
    cut.distinct.insert(KeyHash{}(key));
  } else if (!cut.distinct.contains(KeyHash{}(key))) {
    cut.distinct_full = true;
  }
  cut.message.assign(message);
  cut.target.assign(target);
  cut.level = level;
}

std::string RepeatLog::count_text(const Entry& e) const {
  return fmt::format("{} (repeated {} more {} in {:.1f} s)", e.text, e.counted,
                     e.counted == 1 ? "time" : "times", seconds(e.last_seen - e.written));
}

std::string RepeatLog::cut_text() const {
  const Cut& c = *cut_;
  return fmt::format(
      "{} {} of {}{} distinct {} not written in {:.1f} s: the log's budget of {} KiB a minute was spent; the "
      "last: {}",
      c.records, c.records == 1 ? "line" : "lines", c.distinct_full ? "more than " : "", c.distinct.size(),
      c.distinct.size() == 1 && !c.distinct_full ? "message" : "messages", seconds(c.last - c.first),
      kBudget / 1024, c.message);
}

void RepeatLog::write_count(Entry& e, Clock::time_point now, std::vector<Line>& out) {
  out.push_back({e.level, e.target, count_text(e)});
  e.counted = 0;
  e.written = now;
}

void RepeatLog::write_cut(std::vector<Line>& out) {
  out.push_back({cut_->level, cut_->target, cut_text()});
  cut_.reset();
}

void RepeatLog::tick(Clock::time_point now, std::vector<Line>& out) {
  refill(now);
  if (cut_) {
    if (now < cut_->first + kWindow) return;
    // The counts wait behind the cut line.
    const std::size_t bytes = record_bytes(cut_->level, cut_->target, cut_text());
    if (!spend(bytes)) {
      waiting_bytes_ = bytes;
      return;
    }
    write_cut(out);
  }
  waiting_bytes_ = 0;
  while (!counting_.empty()) {
    auto found = entries_.find(counting_.front());
    if (found == entries_.end() || found->second.counted == 0) {
      counting_.pop_front();
      continue;
    }
    Entry& e = found->second;
    if (now < e.first_counted + kWindow) break;
    const std::size_t bytes = record_bytes(e.level, e.target, count_text(e));
    if (!spend(bytes)) {
      waiting_bytes_ = bytes;
      break;
    }
    write_count(e, now, out);
    counting_.pop_front();
  }
}

void RepeatLog::drain(Clock::time_point now, std::vector<Line>& out) {
  refill(now);
  if (cut_) {
    tokens_ -= double(record_bytes(cut_->level, cut_->target, cut_text()));
    write_cut(out);
  }
  for (const Key& key : counting_) {
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.counted == 0) continue;
    tokens_ -= double(record_bytes(found->second.level, found->second.target, count_text(found->second)));
    write_count(found->second, now, out);
  }
  counting_.clear();
  waiting_bytes_ = 0;
}

std::optional<Clock::time_point> RepeatLog::next_due() const {
  std::optional<Clock::time_point> due;
  if (cut_) {
    due = cut_->first + kWindow;
  } else {
    for (const Key& key : counting_) {
      auto found = entries_.find(key);
      if (found == entries_.end() || found->second.counted == 0) continue;
      due = found->second.first_counted + kWindow;
      break;
    }
  }
  // A line that did not fit waits for the budget to hold it.
  if (due && tokens_ < double(waiting_bytes_) && tokens_ < double(kBudgetHeld)) {
    const double wait = (std::min(double(waiting_bytes_), double(kBudgetHeld)) - tokens_) / kBudgetPerSecond;
    due = std::max(*due, refilled_ + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(wait)));
  }
  return due;
}

// [SECTION] The process's log

namespace {

enum class Phase : std::uint8_t { Running, Ended, Frozen };

// The rule of every call site, and the thread that writes the counts when
// they are due. Never freed: records may come while the process ends.
struct RepeatState {
  std::mutex mutex;
  std::condition_variable timer_wake;
  std::condition_variable idle;  // no line in flight
  RepeatLog log{Clock::now()};
  Phase phase = Phase::Running;
  int in_flight = 0;  // lines taken from the rule and not written yet
  bool timer_started = false;
  Clock::time_point timer_due = Clock::time_point::max();
};

RepeatState& state() {
  static RepeatState* s = new RepeatState;
  return *s;
}

std::atomic<std::uint32_t> g_next_site{0};
std::atomic<bool> g_frozen{false};

// The writes happen outside the lock, so that a record only counted never
// waits on standard output; the end waits for the lines in flight.
void write_lines(std::unique_lock<std::mutex>& lock, std::vector<RepeatLog::Line>& lines) {
  if (lines.empty()) return;
  RepeatState& s = state();
  ++s.in_flight;
  lock.unlock();
  for (const RepeatLog::Line& line : lines) write_record(line.level, line.target, line.text);
  lines.clear();
  lock.lock();
  if (--s.in_flight == 0) s.idle.notify_all();
}

void timer_main() {
  pthread_setname_np(pthread_self(), "velk-log-timer");
  RepeatState& s = state();
  std::vector<RepeatLog::Line> lines;
  std::unique_lock lock(s.mutex);
  for (;;) {
    const std::optional<Clock::time_point> due =
        s.phase == Phase::Running ? s.log.next_due() : std::optional<Clock::time_point>();
    s.timer_due = due.value_or(Clock::time_point::max());
    if (!due) {
      s.timer_wake.wait(lock);
    } else if (Clock::now() < *due) {
      s.timer_wake.wait_until(lock, *due);
    } else {
      s.log.tick(Clock::now(), lines);
      write_lines(lock, lines);
    }
  }
}

// Wakes the timer for a count due sooner than it waits for (under the lock).
void schedule(RepeatState& s) {
  const std::optional<Clock::time_point> due = s.log.next_due();
  if (!due || *due >= s.timer_due) return;
  s.timer_due = *due;
  if (!s.timer_started) {
    try {
      std::thread(timer_main).detach();
      s.timer_started = true;
    } catch (const std::system_error&) {
      // No thread to spare: the counts go out with the next record.
      return;
    }
  }
  s.timer_wake.notify_one();
}

[[noreturn]] void wait_for_the_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

LogRepeat& LogRepeat::site() { return *new LogRepeat(g_next_site.fetch_add(1)); }

void LogRepeat::log(LogLevel level, std::string_view target, std::string_view message) {
  if (g_frozen.load(std::memory_order_acquire)) wait_for_the_end();
  RepeatState& s = state();
  thread_local std::vector<RepeatLog::Line> lines;
  std::unique_lock lock(s.mutex);
  if (s.phase == Phase::Frozen) {
    lock.unlock();
    wait_for_the_end();
  }
  if (s.phase == Phase::Ended) {
    lock.unlock();
    write_record(level, target, message);
    return;
  }
  const auto now = Clock::now();
  // Counts due whose timer has not run yet (a busy machine) come first.
  if (s.timer_due <= now || !s.timer_started) s.log.tick(now, lines);
  s.log.offer(now, id_, level, target, message, lines);
  schedule(s);
  write_lines(lock, lines);
}

void flush_log_repeats() {
  RepeatState& s = state();
  std::vector<RepeatLog::Line> lines;
  std::unique_lock lock(s.mutex);
  s.log.drain(Clock::now(), lines);
  write_lines(lock, lines);
}

void reset_log_repeats() {
  RepeatState& s = state();
  std::lock_guard lock(s.mutex);
  s.log = RepeatLog(Clock::now());
  s.phase = Phase::Running;
  s.timer_due = Clock::time_point::max();
  g_frozen.store(false);
  s.timer_wake.notify_one();
}

void end_log_repeats(bool freeze) {
  RepeatState& s = state();
  std::vector<RepeatLog::Line> lines;
  std::unique_lock lock(s.mutex);
  if (freeze) {
    g_frozen.store(true, std::memory_order_release);
    s.phase = Phase::Frozen;
  } else if (s.phase == Phase::Running) {
    s.phase = Phase::Ended;
  }
  // The lines other threads took from the rule go out first; a write that
  // never ends (a pipe nobody reads) keeps the end waiting a moment only.
  s.idle.wait_for(lock, std::chrono::seconds(2), [&] { return s.in_flight == 0; });
  s.log.drain(Clock::now(), lines);
  lock.unlock();
  for (const RepeatLog::Line& line : lines) write_record(line.level, line.target, line.text);
}

bool log_frozen() { return g_frozen.load(std::memory_order_acquire); }

void freeze_log() { g_frozen.store(true, std::memory_order_release); }

}  // namespace velk
