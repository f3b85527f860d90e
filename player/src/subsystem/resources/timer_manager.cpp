/*
 * Counts frame time for the script's timers and checks the arguments of the timer syscalls.
 * timer_set starts a timer, tick moves the active ones forward, and timer_get reads one raw or
 * scaled. A suspension only stops tick, so timers can still be set and read meanwhile.
 */
#include "subsystem/resources/timer_manager.hpp"

#include <algorithm>
#include <limits>

namespace velk {

std::optional<std::size_t> TimerManager::index_of(std::int32_t id) {
  // A negative id turns into a huge unsigned value, so one comparison covers both ends: -1 becomes
  // 4294967295 and fails, 15 is the last id to pass.
  auto index = static_cast<std::uint32_t>(id);
  if (index >= kTimerCount) return std::nullopt;
  return index;
}

void TimerManager::start(std::size_t index, std::uint32_t limit) {
  timers_.at(index) = Timer{0, limit, true};
}

std::uint32_t TimerManager::read(std::size_t index) const {
  const Timer& t = timers_.at(index);
  return t.active ? t.elapsed : 0;
}

std::uint32_t TimerManager::read_scaled(std::size_t index, std::uint32_t scale) const {
  const Timer& t = timers_.at(index);
  // A timer that has run out or was never started reads as complete, where read gives 0. The zero
  // test also keeps the division below defined.
  if (!t.active || t.limit == 0) return scale;
  // Unsigned 32-bit arithmetic, truncated: scale <= 10^4 and elapsed <= limit <= 10^5 keep it exact.
  return scale * t.elapsed / t.limit;
}

void TimerManager::tick(std::uint64_t elapsed_ms) {
  if (elapsed_ms == 0 || suspended_) return;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Capped before it is narrowed: a frame of 2^32 ms would otherwise be cut to 0 and add no time.
  const auto ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed_ms, kMax));
  for (Timer& t : timers_) {
    if (!t.active) continue;
    // Compares before adding, so the sum stops at the maximum instead of wrapping to a small value
    // that would keep the timer running.
    t.elapsed = t.elapsed > kMax - ms ? kMax : t.elapsed + ms;
    // With limit 1000 and elapsed 990, a tick of 10 gives 1000 and the timer stays active; a
    // further tick of 16 gives 1016, which is cut to 1000 and stops it.
    if (t.elapsed > t.limit) {
      t.elapsed = t.limit;
      t.active = false;
    }
  }
}

// [SECTION] Syscall operations

Result<void> timer_set(TimerManager& timers, std::size_t arg_count, IntArg id, IntArg resolution) {
  if (arg_count != 2) return fail("timer_set: invalid number of arguments");
  if (!id) return fail("timer_set: invalid id type");
  auto index = TimerManager::index_of(*id);
  if (!index) return fail("timer_set: id should be in range 0..16");
  if (!resolution) return fail("timer_set: invalid resolution type");
  if (!TimerManager::valid_resolution(*resolution))
    return fail("timer_set: resolution should be in range 1..100000");
  timers.start(*index, static_cast<std::uint32_t>(*resolution));
  return {};
}

Result<std::optional<std::int32_t>> timer_get(const TimerManager& timers, std::size_t arg_count, IntArg id,
                                              IntArg scale) {
  if (arg_count != 2) return fail("timer_get: invalid number of arguments");
  if (!id) return fail("timer_get: invalid id type");
  auto index = TimerManager::index_of(*id);
  if (!index) return fail("timer_get: id should be in range 0..16");
  // A scale that is missing or not an Int is no error: it asks for the plain milliseconds.
  if (!scale) return static_cast<std::int32_t>(timers.read(*index));
  if (!TimerManager::valid_scale(*scale)) return std::optional<std::int32_t>{};
  return static_cast<std::int32_t>(timers.read_scaled(*index, static_cast<std::uint32_t>(*scale)));
}

Result<void> timer_suspend(TimerManager& timers, std::size_t arg_count, bool flag_is_true) {
  if (arg_count != 1) return fail("timer_suspend: invalid number of arguments");
  timers.set_suspended(!flag_is_true);
  return {};
}

}  // namespace velk
