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
// As for the table budget (table_budget.hpp), the counter is a relaxed atomic
// and a check and the copy after it are not one step: a copy racing with a
// save's copy can pass the budget by what that save copies.
#pragma once

#include <atomic>
#include <cstdint>

namespace velk::text_budget {

// At most this many text bytes alive at once (64 MiB). A game's script file,
// which holds all of its text constants, is a few MiB at most; what a script
// builds from them at run time is a small multiple of that.
inline constexpr uint64_t kMaxLiveBytes = uint64_t{1} << 26;

namespace detail {
inline std::atomic<uint64_t> live{0};
inline std::atomic<uint64_t> limit{kMaxLiveBytes};
}  // namespace detail

// Text bytes alive in the process now.
inline uint64_t live_bytes() { return detail::live.load(std::memory_order_relaxed); }

// Whether `more` bytes can be added without passing the budget.
inline bool fits(uint64_t more) {
  uint64_t live = detail::live.load(std::memory_order_relaxed);
  uint64_t limit = detail::limit.load(std::memory_order_relaxed);
  return live <= limit && more <= limit - live;
}

inline void charge(uint64_t bytes) { detail::live.fetch_add(bytes, std::memory_order_relaxed); }
inline void give_back(uint64_t bytes) { detail::live.fetch_sub(bytes, std::memory_order_relaxed); }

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

}  // namespace velk::text_budget
