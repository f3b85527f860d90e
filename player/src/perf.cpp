/*
 * Regions are timed by a begin/end pair that loads the clock hook at both ends and adds the
 * difference to a shared atomic counter; without a hook neither end reads a time or touches a
 * counter.
 */
#include "perf.hpp"

#include <fmt/core.h>

#include "utils/logger.hpp"

namespace velk {

PerfCounters& perf_counters() {
  static PerfCounters counters;
  return counters;
}

void set_perf_clock(PerfClock clock) { perf_clock_hook().store(clock); }
void set_perf_op_clock(PerfOpClock clock) { perf_op_clock_hook().store(clock); }
PerfClock perf_clock() { return perf_clock_hook().load(std::memory_order_relaxed); }
PerfOpClock perf_op_clock() { return perf_op_clock_hook().load(std::memory_order_relaxed); }

PerfScope perf_begin(uint32_t index) {
  PerfClock clock = perf_clock();
  return {index, clock ? clock() : 0};
}

void perf_end(PerfScope scope) {
  PerfClock clock = perf_clock();
  // perf_begin takes any index, so the range is tested here, before the table is indexed.
  if (clock == nullptr || scope.index >= kPerfRegionCount) return;
  uint64_t now = clock();
  uint64_t elapsed = now > scope.start ? now - scope.start : 0;
  if (elapsed > UINT32_MAX) elapsed = UINT32_MAX;
  // Relaxed order is enough: the sum stands alone and orders no other memory.
  perf_counters().regions[scope.index].fetch_add(static_cast<uint32_t>(elapsed), std::memory_order_relaxed);
}

void perf_diag(std::string_view message) {
  PerfClock clock = perf_clock();
  if (clock == nullptr || !log_enabled(LogLevel::Info, "velk::perf")) return;
  log_write(LogLevel::Info, "velk::perf", fmt::format("[diag t={}us] {}", clock(), message));
}

}  // namespace velk
