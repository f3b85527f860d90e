// DecodePool: the threads that decode the engine's playing sounds. Each sound
// has one of them to itself while it plays (a decode thread waits for room in
// its sound's feed, and a live stream's read may wait for its writer); when
// the sound ends the thread waits for the next one, and leaves after a while
// without work.
//
// A start never makes a thread on the caller's thread (the VM thread inside a
// script step: making a thread on a busy machine can take milliseconds), nor
// takes a lock a thread of the pool may hold: it queues its job without a
// lock and wakes an idle thread, and when none is idle the pool's launcher
// thread makes one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velk {

struct DecodePoolState;

class DecodePool {
 public:
  using Job = std::move_only_function<void()>;

  DecodePool();
  // Drops the jobs not begun, lets the idle threads go and waits up to
  // `kShutdownWait` for the busy ones (a read of a live stream may hold one).
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // Jobs are coming: the launcher is made now rather than at the first one.
  void prepare();
  // Runs the job on a thread of the pool; false when the pool cannot have a
  // thread at all (the job is dropped). Takes no lock and never waits.
  bool submit(Job job);

  // Jobs running now.
  std::size_t busy() const;

  static constexpr auto kShutdownWait = std::chrono::seconds(2);
  // How long a thread without work waits for the next job before it leaves.
  static constexpr auto kIdleLinger = std::chrono::seconds(10);

 private:
  // The launcher, made once; false when it cannot be made.
  bool make_launcher();

  std::shared_ptr<DecodePoolState> state_;
};

}  // namespace velk
