// WakeWord: a word to sleep on and to be woken by, a Linux futex. A waker
// bumps the word and wakes the sleepers; a sleeper reads the word before it
// last looks for what it waits for, and sleeps only while the word still
// holds that value, so a wake-up that comes in between is never lost. Waking
// takes no lock and never waits: the output thread and the VM thread wake
// decode threads with it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velk {

class WakeWord {
 public:
  // The value to pass to sleep(), read before looking.
  std::uint32_t seen() const { return word_.load(std::memory_order_seq_cst); }
  // Bumps the word (a thread about to sleep on the value it saw then does
  // not) and, when `sleepers` says one may already sleep, wakes up to
  // `count` of them.
  void wake(int count, bool sleepers = true) {
    word_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers) syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  }
  // Sleeps while the word is `seen`, at most `timeout` (or until a signal).
  void sleep(std::uint32_t seen, std::chrono::nanoseconds timeout) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timespec ts{static_cast<time_t>(s.count()), static_cast<long>((timeout - s).count())};
    syscall(SYS_futex, address(), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
  }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  std::uint32_t* address() { return reinterpret_cast<std::uint32_t*>(&word_); }

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace velk
