// TimerManager: the script's 16 timers, counting milliseconds of frame time
// up to a limit, and the switch that freezes them all.
//
// A timer ends one tick after it passes its limit, never earlier: reaching the
// limit exactly leaves it active; the next tick with time in it clamps
// `elapsed` to `limit` and stops it.
//
// The TimerSet / TimerGet / TimerSuspend syscalls are thin wrappers: they turn
// their Variant arguments into the typed views below, call timer_set /
// timer_get / timer_suspend, log an error result's text at error level
// (target velk::subsystem::components::syscalls::timer) and return Nil, or
// the Int the operation answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "utils/error.hpp"

namespace velk {

struct Timer {
  std::uint32_t elapsed = 0;  // milliseconds since TimerSet
  std::uint32_t limit = 0;    // 1 ... 100000 once set ("resolution")
  bool active = false;

  bool operator==(const Timer&) const = default;
};

class TimerManager {
 public:
  static constexpr std::size_t kTimerCount = 16;
  static constexpr std::int32_t kMaxResolution = 100000;
  static constexpr std::int32_t kMaxScale = 10000;

  // The timer index for a script id (read as unsigned: negatives fail).
  static std::optional<std::size_t> index_of(std::int32_t id);
  static bool valid_resolution(std::int32_t resolution) {
    return resolution >= 1 && resolution <= kMaxResolution;
  }
  static bool valid_scale(std::int32_t scale) { return scale >= 1 && scale <= kMaxScale; }

  // (Re)starts a timer from 0 with a new limit.
  void start(std::size_t index, std::uint32_t limit);
  // `elapsed` while active, 0 when not.
  std::uint32_t read(std::size_t index) const;
  // scale × elapsed / limit while active (truncated), `scale` when not.
  std::uint32_t read_scaled(std::size_t index, std::uint32_t scale) const;

  // The per-frame tick with the frame's elapsed milliseconds.
  void tick(std::uint64_t elapsed_ms);

  bool suspended() const { return suspended_; }
  void set_suspended(bool suspended) { suspended_ = suspended; }

  const Timer& timer(std::size_t index) const { return timers_.at(index); }
  const std::array<Timer, kTimerCount>& timers() const { return timers_; }

 private:
  std::array<Timer, kTimerCount> timers_{};
  bool suspended_ = false;
};

// [SECTION] Syscall operations
// A syscall argument as these operations see it: its Int payload, or nullopt
// for any other kind (a missing argument reads as Nil, so nullopt too).
using IntArg = std::optional<std::int32_t>;

// TimerSet(id, resolution). `arg_count` is the number of arguments passed.
// Errors (exact log texts): "timer_set: invalid number of arguments",
// "timer_set: invalid id type", "timer_set: id should be in range 0..16",
// "timer_set: invalid resolution type",
// "timer_set: resolution should be in range 1..100000". Nothing changes on error.
Result<void> timer_set(TimerManager& timers, std::size_t arg_count, IntArg id, IntArg resolution);

// TimerGet(id, scale): the Int to return, or nullopt for Nil (a scale outside
// 1..10000, no message). Errors: "timer_get: invalid number of arguments",
// "timer_get: invalid id type", "timer_get: id should be in range 0..16".
Result<std::optional<std::int32_t>> timer_get(const TimerManager& timers, std::size_t arg_count, IntArg id,
                                              IntArg scale);

// TimerSuspend(flag): only True lets the timers run; any other value suspends
// them. Error: "timer_suspend: invalid number of arguments".
Result<void> timer_suspend(TimerManager& timers, std::size_t arg_count, bool flag_is_true);

}  // namespace velk
