// The process-wide budget of live script text bytes.
//
// Texts are values like any other and copies are deep: a script that joins a
// text to itself doubles it with each add, and a few instructions reach
// gigabytes. Every byte of a String or ConstString value that exists anywhere
// in the process is counted here: a created or copied text adds its length, a
// destroyed one gives it back. The operations a script drives (text constants,
// copies onto the stack and out of globals and tables, the add of two texts,
// reading saved texts, restoring saved threads and globals) first ask `fits`
// and fail with "text too large" when the total would pass the budget, before
// anything changes. Texts that syscalls return are counted but not refused:
// they are small and bounded by their syscall.
//
// The count itself, and how it behaves when a save copies at the same time,
// is a LiveBudget (live_budget.hpp), as for the table budget.
#pragma once

#include <cstdint>

#include "script/live_budget.hpp"

namespace velk::text_budget {

// At most this many text bytes alive at once (64 MiB). A game's script file,
// which holds all of its text constants, is a few MiB at most; what a script
// builds from them at run time is a small multiple of that.
inline constexpr uint64_t kMaxLiveBytes = uint64_t{1} << 26;

inline LiveBudget budget{kMaxLiveBytes};

// Text bytes alive in the process now.
inline uint64_t live_bytes() { return budget.live(); }

// Whether `more` bytes can be added without passing the budget.
inline bool fits(uint64_t more) { return budget.fits(more); }

inline void charge(uint64_t bytes) { budget.charge(bytes); }
inline void give_back(uint64_t bytes) { budget.give_back(bytes); }

// Tests only: lowers the budget for the object's lifetime.
class ScopedLimitForTesting : public LiveBudget::ScopedLimitForTesting {
 public:
  explicit ScopedLimitForTesting(uint64_t limit) : LiveBudget::ScopedLimitForTesting(budget, limit) {}
};

}  // namespace velk::text_budget
