// A small mutual-exclusion lock for records that are locked for a few
// instructions at a time and almost never contended, such as the script
// globals, which the VM thread reads and writes on nearly every script line
// while the main thread looks at them only between VM steps. Taking it is one
// atomic exchange inline and releasing it a plain store; a waiter spins
// briefly and then yields its time slice.
#pragma once

#include <atomic>
#include <thread>

namespace velk {

class SpinLock {
 public:
  [[gnu::always_inline]] void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) [[unlikely]] wait();
  }
  [[gnu::always_inline]] void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  [[gnu::noinline]] void wait() noexcept {
    for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }

  std::atomic<bool> locked_{false};
};

}  // namespace velk
