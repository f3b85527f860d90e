// The process-wide budget of live table entries.
//
// A table bounds its own size (Table::kMaxNodes), but copies are deep and a
// script can keep many of them: in 256 stack slots per thread, in 65,536
// globals, in the return register. Every table entry that exists anywhere in
// the process is counted here: an insert of a new key and each entry of a deep
// copy add to the count, a destroyed table gives its entries back. The
// operations a script drives (copies onto the stack and into globals, inserts,
// reading saved tables) first ask `fits` and fail with "table too large" when
// the total would pass the budget, before anything changes.
//
// The counter is a relaxed atomic: the script threads run on one thread, but
// the main thread copies tables for saves and snapshots. A check and the copy
// that follows are not one step, so a copy racing with a save can pass the
// budget by what that save copies; the bound still holds up to that.
#pragma once

#include <atomic>
#include <cstdint>

namespace velk::table_budget {

// At most this many table entries alive at once (2,097,152). No game comes
// near it: a large one keeps tens of thousands. An entry takes 48 to 60 heap
// bytes in an array or a map and up to ~171 when each holds its own empty
// table (vm_bench prints the figures), so tables stay below ~100 MB in the
// common shapes and ~350 MB in the worst.
inline constexpr uint64_t kMaxLiveEntries = uint64_t{1} << 21;

namespace detail {
inline std::atomic<uint64_t> live{0};
inline std::atomic<uint64_t> limit{kMaxLiveEntries};
}  // namespace detail

// Table entries alive in the process now.
inline uint64_t live_entries() { return detail::live.load(std::memory_order_relaxed); }

// Whether `more` entries can be added without passing the budget.
inline bool fits(uint64_t more) {
  uint64_t live = detail::live.load(std::memory_order_relaxed);
  uint64_t limit = detail::limit.load(std::memory_order_relaxed);
  return live <= limit && more <= limit - live;
}

inline void charge(uint64_t entries) { detail::live.fetch_add(entries, std::memory_order_relaxed); }
inline void give_back(uint64_t entries) { detail::live.fetch_sub(entries, std::memory_order_relaxed); }

// Tests only: lowers the budget for the object's lifetime.
class ScopedLimitForTesting {
 public:
  explicit ScopedLimitForTesting(uint64_t limit) : saved_(detail::limit.exchange(limit)) {}
  ~ScopedLimitForTesting() { detail::limit.store(saved_); }
  ScopedLimitForTesting(const ScopedLimitForTesting&) = delete;
  ScopedLimitForTesting& operator=(const ScopedLimitForTesting&) = delete;

 private:
  uint64_t saved_;
};

}  // namespace velk::table_budget
