// The VM step: one scheduling pass over the 32 script threads, run on the VM
// worker thread with the World write-locked.
//
// Thread events (ThreadEvent, subsystem/resources/thread_manager.hpp) are the
// only way syscalls and the scene update change threads. The interpreter
// applies them after each syscall instruction through `WorldSyscallHost`; the
// step applies queued Resume events before any thread runs.
//
// Event rules ("current" is the thread being run; "break" ends its run):
//   Start        clean-up of thread a, then start_thread(a, b)        no break
//   Wait         current waits a ms: Run cleared, Wait set            break
//   WaitDissolve current waits for the screen dissolve                break
//   Sleep        current sleeps a ms: Run cleared, Sleep set          break
//   Raise        sleeping threads whose wait_time == a run again      break
//   Next         yields the rest of the step                          break
//   Suspend      thread a: Run cleared, Suspend set                   break
//   Resume       thread a, when suspended: Suspend cleared, Run set   no break
//   Exit         clean-up of the target, then exit_thread             break
//   HostBreak    host_break set                                       break
// Clean-up of thread t: its queued Suspend/Resume events are dropped (all of
// them for t = 0) and the text slots waiting for it stop waiting.
#pragma once

#include <cstdint>

#include "script/parser.hpp"
#include "script/syscall_host.hpp"
#include "subsystem/resources/thread_manager.hpp"
#include "utils/error.hpp"

namespace velk {
class World;
}

namespace velk::vm_runner {

// The interpreter's view of the engine: dispatch through the syscall registry
// and the event rules over a ThreadManager and the World.
class WorldSyscallHost final : public SyscallHost {
 public:
  WorldSyscallHost(ThreadManager& threads, World& world) : threads_(threads), world_(world) {}

  Result<Variant> dispatch_syscall(const Context& caller, uint16_t index, std::string_view name,
                                   std::vector<Variant> args) override;
  bool drain_thread_events(Context& current) override;
  void end_thread(Context& current) override;

 private:
  ThreadManager& threads_;
  World& world_;
};

// Applies one event with `current` as the current thread; true when it breaks
// the current run.
bool apply_thread_event(ThreadManager& threads, World& world, Context& current, const ThreadEvent& event);

// The clean-up of thread `id` (queued Suspend/Resume events, text slot waits).
void clean_up_thread(World& world, std::uint32_t id);

// Runs thread `id` until it yields, ends or fails (records it as current in the
// manager and in the World first).
Result<void> run_thread(ThreadManager& threads, std::uint32_t id, World& world, const Parser& parser);

// One VM step with the frame's elapsed milliseconds.
Result<void> tick(ThreadManager& threads, World& world, const Parser& parser, std::uint64_t ms);

}  // namespace velk::vm_runner
