// The VM worker thread "velk-vm": runs the script in lockstep with the frame
// loop. Each command takes the World write lock, runs one VM step
// (vm_runner::tick) unless `vm_halted` is set, replies while still holding the
// lock, and releases it. A fatal script fault (vm_runner::is_fatal_fault) is
// kept in the World's `vm_fault` and stops the steps; the worker never ends the
// process itself. The worker owns the ThreadManager and the Parser; it
// ends when every sender is gone and the queued commands are done.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "script/parser.hpp"
#include "subsystem/resources/thread_manager.hpp"
#include "subsystem/world.hpp"
#include "utils/error.hpp"

namespace velk {

// The reply of TickWithReply; it carries no information, always (0, false).
using TickReply = std::pair<std::uint32_t, bool>;

struct TickWithReply {
  std::promise<TickReply> reply;
  std::uint64_t ms = 0;
};

// A step of 0 ms right after a screen dissolve ended.
struct DissolveDoneWithReply {
  std::promise<void> reply;
};

using VmCommand = std::variant<TickWithReply, DissolveDoneWithReply>;

// The unbounded command channel: many senders, one receiver.
class VmCommandChannel {
 public:
  void send(VmCommand command);
  // The next command; nullopt once closed and empty.
  std::optional<VmCommand> receive();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<VmCommand> queue_;
  bool closed_ = false;
};

// The sending side; the channel closes when the last copy is destroyed.
class VmCommandSender {
 public:
  explicit VmCommandSender(std::shared_ptr<VmCommandChannel> channel);

  // Queues a command; false when the worker has ended.
  bool send(VmCommand command) const;

  // Sends TickWithReply and blocks until the step is over. nullopt when the
  // worker is gone (the send failed or the reply channel closed).
  std::optional<TickReply> tick_with_reply(std::uint64_t ms) const;
  // Sends TickWithReply; the reply arrives on the future once the step is
  // over. nullopt when the worker is gone.
  std::optional<std::future<TickReply>> send_tick(std::uint64_t ms) const;
  // Sends DissolveDoneWithReply; nullopt when the worker is gone.
  std::optional<std::future<void>> send_dissolve_done() const;
  // Sends DissolveDoneWithReply and blocks for the reply; false when the worker
  // is gone.
  bool dissolve_done_with_reply() const;

 private:
  struct Closer {
    explicit Closer(std::shared_ptr<VmCommandChannel> c) : channel(std::move(c)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { channel->close(); }
    std::shared_ptr<VmCommandChannel> channel;
  };
  std::shared_ptr<Closer> closer_;
};

struct VmWorker {
  VmCommandSender sender;
  // Ready once the worker thread has ended (after its state is released). The
  // thread itself is detached; the application never waits for it, tests and
  // the headless driver may.
  std::shared_future<void> finished;
};

// Starts "velk-vm". Fails with "failed to spawn VM thread" (with the system's
// reason) when the thread cannot be created.
Result<VmWorker> spawn_vm_worker(SharedWorld world, Parser parser, ThreadManager threads);

// The fault that stopped the script for good, once the worker met one: the
// frame loop ends the program with it.
std::optional<Error> vm_fault(const SharedWorld& world);

// The worker's body (exposed for tests that drive it on their own thread).
void vm_worker_main(std::shared_ptr<VmCommandChannel> commands, ThreadManager threads, Parser parser,
                    SharedWorld world);

}  // namespace velk
