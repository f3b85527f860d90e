// The switchable profiler: 35 region counters, an opcode count and per-opcode
// time and count tables, all hanging on one clock hook. Nothing installs the
// hooks in normal operation, so every site costs one test of the hook.
//
// Region counters in use: 0..10 the scene-update steps, 14 text slot work,
// 15 text slot to graph copy, 20 one syscall dispatch, 21 captures of the
// game for a save, 23 Vfs::read_timed, 24 single graph decode, 25 parts graph decode,
// 26 parts frame selection, 27 graph reload.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace velk {

inline constexpr size_t kPerfRegionCount = 35;

struct PerfCounters {
  std::array<std::atomic<uint32_t>, kPerfRegionCount> regions{};
  std::atomic<uint32_t> opcode_total{0};
  std::array<std::atomic<uint32_t>, 256> opcode_time{};
  std::array<std::atomic<uint32_t>, 256> opcode_count{};
};

// The process's counters.
PerfCounters& perf_counters();

using PerfClock = uint64_t (*)();    // microseconds
using PerfOpClock = uint32_t (*)();  // ticks for opcode timing

void set_perf_clock(PerfClock clock);  // nullptr removes it
void set_perf_op_clock(PerfOpClock clock);
PerfClock perf_clock();
PerfOpClock perf_op_clock();

struct PerfScope {
  uint32_t index;
  uint64_t start;
};

PerfScope perf_begin(uint32_t index);
// Adds the elapsed microseconds (0 when the clock went backwards, capped at
// 2^32-1) to the counter, wrapping; nothing when no clock is installed.
void perf_end(PerfScope scope);

// Ends its scope on every way out of a region.
class PerfRegion {
 public:
  explicit PerfRegion(uint32_t index) : scope_(perf_begin(index)) {}
  ~PerfRegion() { perf_end(scope_); }
  PerfRegion(const PerfRegion&) = delete;
  PerfRegion& operator=(const PerfRegion&) = delete;

 private:
  PerfScope scope_;
};

// "[diag t={}us] {}" under velk::perf, only with a clock installed and Info passing.
void perf_diag(std::string_view message);

// Opcode accounting helpers for the interpreter.
inline std::atomic<PerfClock>& perf_clock_hook() {
  static std::atomic<PerfClock> hook{nullptr};
  return hook;
}
inline std::atomic<PerfOpClock>& perf_op_clock_hook() {
  static std::atomic<PerfOpClock> hook{nullptr};
  return hook;
}
// Table slot of an opcode: its value below 40, else 255.
inline size_t perf_opcode_slot(uint8_t opcode) { return opcode < 40 ? opcode : 255; }

}  // namespace velk
