/*
 * Runs VM steps on a detached thread, fed by a queue of commands that each carry a promise. A
 * sender takes the future, moves the command into the channel and may block on the reply; the
 * worker loop takes commands in order and runs each under the World write lock. Faults travel back
 * through the World, not through the reply. When the last sender goes, the channel closes, the
 * loop drains what is queued and the thread ends.
 */
#include "vm_worker/vm_worker.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "script/interpreter.hpp"
#include "script/parser.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "vm_runner.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::vm_worker::native";

// Runs one command's step under the World write lock and replies before the
// lock is released.
template <typename Reply>
void step_and_reply(ThreadManager& threads, const Parser& parser, const SharedWorld& shared, std::uint64_t ms,
                    const char* error_format, Reply&& reply) {
  auto world = shared.write();
  // A fatal fault stored below makes this test skip the steps of later commands, while other
  // errors are only logged and the next command steps again.
  if (!world->vm_halted && !world->vm_fault) {
    auto r = vm_runner::tick(threads, *world, parser, ms);
    if (!r) {
      // The fatal fault has been logged where it happened, with the backtrace;
      // the frame loop ends the program with it.
      if (vm_runner::is_fatal_fault(r.error()))
        world->vm_fault = std::move(r).error().context(damaged_script_text(parser.path()));
      else
        VELK_ERROR_REPEATED(kTarget, fmt::runtime(error_format), r.error());
    }
  }
  // Outside the test above, so that skipped and failed steps are answered too and a waiting frame
  // is not left blocked.
  reply();
}

}  // namespace

void VmCommandChannel::send(VmCommand command) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(command));
  }
  // Notified after the lock is released, so the woken receiver does not at once wait for the
  // mutex.
  ready_.notify_one();
}

std::optional<VmCommand> VmCommandChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Emptiness decides, not `closed_`: with two commands queued before the close, two calls still
  // return them and the third gives nullopt.
  if (queue_.empty()) return std::nullopt;
  VmCommand command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

void VmCommandChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes a receiver asleep on an empty queue, which would otherwise never see the close.
  ready_.notify_all();
}

bool VmCommandChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

VmCommandSender::VmCommandSender(std::shared_ptr<VmCommandChannel> channel)
    : closer_(std::make_shared<Closer>(std::move(channel))) {}

bool VmCommandSender::send(VmCommand command) const {
  // A worker that has ended drops its receiver; the channel then refuses.
  if (closer_->channel->closed()) return false;
  closer_->channel->send(std::move(command));
  return true;
}

std::optional<std::future<TickReply>> VmCommandSender::send_tick(std::uint64_t ms) const {
  TickWithReply command;
  command.ms = ms;
  // The future must be taken before the move, after which the promise belongs to the queued
  // command.
  std::future<TickReply> reply = command.reply.get_future();
  if (!send(std::move(command))) return std::nullopt;
  return reply;
}

std::optional<std::future<void>> VmCommandSender::send_dissolve_done() const {
  DissolveDoneWithReply command;
  std::future<void> reply = command.reply.get_future();
  if (!send(std::move(command))) return std::nullopt;
  return reply;
}

std::optional<TickReply> VmCommandSender::tick_with_reply(std::uint64_t ms) const {
  std::optional<std::future<TickReply>> reply = send_tick(ms);
  if (!reply) return std::nullopt;
  try {
    // A promise destroyed without a value makes get() throw future_error, which becomes nullopt
    // here.
    return reply->get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the worker ended without replying
  }
}

bool VmCommandSender::dissolve_done_with_reply() const {
  std::optional<std::future<void>> reply = send_dissolve_done();
  if (!reply) return false;
  try {
    reply->get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void vm_worker_main(std::shared_ptr<VmCommandChannel> commands, ThreadManager threads, Parser parser,
                    SharedWorld world) {
  while (std::optional<VmCommand> command = commands->receive()) {
    if (auto* tick = std::get_if<TickWithReply>(&*command)) {
      step_and_reply(threads, parser, world, tick->ms, "VM thread tick error: {}", [&] {
        tick->reply.set_value(TickReply{0, false});
      });
    } else if (auto* done = std::get_if<DissolveDoneWithReply>(&*command)) {
      // With 0 ms the step runs the threads without advancing their time.
      step_and_reply(threads, parser, world, 0, "VM thread tick error (dissolve done): {}",
                     [&] { done->reply.set_value(); });
    }
  }
}

// Returns a copy made under the read lock, so the call waits while a step is running.
std::optional<Error> vm_fault(const SharedWorld& world) { return world.read()->vm_fault; }

Result<VmWorker> spawn_vm_worker(SharedWorld world, Parser parser, ThreadManager threads) {
  auto channel = std::make_shared<VmCommandChannel>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished_future = finished->get_future().share();
  try {
    // The lambda is mutable so that its captures can be moved on into the worker's body. That
    // call's parameters are destroyed before `finished` is set.
    std::thread thread([channel, finished, threads = std::move(threads), parser = std::move(parser),
                        world = std::move(world)]() mutable {
      vm_worker_main(channel, std::move(threads), std::move(parser), std::move(world));
      finished->set_value();
    });
    // Must come before detach(), after which the handle no longer refers to the thread.
    pthread_setname_np(thread.native_handle(), "velk-vm");
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(ErrorKind::Other, "failed to spawn VM thread: {}", e.what());
  }
  // The worker holds the channel directly, not through a Closer, so it does not keep the channel
  // open: only copies of this sender do.
  return VmWorker{VmCommandSender(channel), std::move(finished_future)};
}

}  // namespace velk
