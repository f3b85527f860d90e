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
// The count itself, and how it behaves when a save copies at the same time,
// is a LiveBudget (live_budget.hpp), as for the text budget.
#pragma once

#include <cstdint>

#include "script/live_budget.hpp"

namespace velk::table_budget {

// At most this many table entries alive at once (2,097,152). No game comes
// near it: a large one keeps tens of thousands. An entry takes 48 to 60 heap
// bytes in an array or a map and up to ~171 when each holds its own empty
// table (vm_bench prints the figures), so tables stay below ~100 MB in the
// common shapes and ~350 MB in the worst.
inline constexpr uint64_t kMaxLiveEntries = uint64_t{1} << 21;

inline LiveBudget budget{kMaxLiveEntries};

// Table entries alive in the process now.
inline uint64_t live_entries() { return budget.live(); }

// Whether `more` entries can be added without passing the budget.
inline bool fits(uint64_t more) { return budget.fits(more); }

inline void charge(uint64_t entries) { budget.charge(entries); }
inline void give_back(uint64_t entries) { budget.give_back(entries); }

// Tests only: lowers the budget for the object's lifetime.
class ScopedLimitForTesting : public LiveBudget::ScopedLimitForTesting {
 public:
  explicit ScopedLimitForTesting(uint64_t limit) : LiveBudget::ScopedLimitForTesting(budget, limit) {}
};

}  // namespace velk::table_budget
