// A process-wide count of live things against a limit: the shape shared by
// the text budget (text_budget.hpp) and the table budget (table_budget.hpp).
//
// The counter is a relaxed atomic: the script threads run on one thread, but
// the main thread copies values for saves and snapshots. A check and the copy
// that follows are not one step, so a copy racing with a save can pass the
// budget by what that save copies; the bound still holds up to that.
#pragma once

#include <atomic>
#include <cstdint>

namespace velk {

class LiveBudget {
 public:
  explicit constexpr LiveBudget(uint64_t limit) : limit_(limit) {}
  LiveBudget(const LiveBudget&) = delete;
  LiveBudget& operator=(const LiveBudget&) = delete;

  // How much is alive in the process now.
  uint64_t live() const { return live_.load(std::memory_order_relaxed); }

  // Whether `more` can be added without passing the budget.
  bool fits(uint64_t more) const {
    uint64_t live = live_.load(std::memory_order_relaxed);
    uint64_t limit = limit_.load(std::memory_order_relaxed);
    return live <= limit && more <= limit - live;
  }

  void charge(uint64_t n) { live_.fetch_add(n, std::memory_order_relaxed); }
  void give_back(uint64_t n) { live_.fetch_sub(n, std::memory_order_relaxed); }

  // Tests only: lowers the budget for the object's lifetime.
  class ScopedLimitForTesting {
   public:
    ScopedLimitForTesting(LiveBudget& budget, uint64_t limit)
        : budget_(budget), saved_(budget.limit_.exchange(limit)) {}
    ~ScopedLimitForTesting() { budget_.limit_.store(saved_); }
    ScopedLimitForTesting(const ScopedLimitForTesting&) = delete;
    ScopedLimitForTesting& operator=(const ScopedLimitForTesting&) = delete;

   private:
    LiveBudget& budget_;
    uint64_t saved_;
  };

 private:
  std::atomic<uint64_t> live_{0};
  std::atomic<uint64_t> limit_;
};

}  // namespace velk
