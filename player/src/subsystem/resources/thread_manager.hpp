// ThreadManager: the 32 cooperative script threads, and ThreadEvent, the only
// way the rest of the engine changes them.
//
// Syscall handlers and the scene update never touch a context: they append
// ThreadEvents to the World's `thread_events` queue, and the VM step applies
// them (vm_runner.hpp has the rules). The manager itself lives on the VM worker
// thread and nowhere else.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "script/context.hpp"
#include "utils/error.hpp"

namespace velk {

// [SECTION] ThreadEvent

enum class ThreadEventKind : std::uint32_t {
  Start = 0,         // a = thread id, b = code offset
  Wait = 1,          // a = milliseconds
  WaitDissolve = 2,  //
  Sleep = 3,         // a = value
  Raise = 4,         // a = value
  Next = 5,          //
  Suspend = 6,       // a = thread id
  Resume = 7,        // a = thread id
  Exit = 8,          // a = 1 when b names the thread, else 0 (the current one)
  HostBreak = 9,     //
};

struct ThreadEvent {
  ThreadEventKind kind = ThreadEventKind::Next;
  std::uint32_t a = 0;
  std::uint32_t b = 0;

  bool operator==(const ThreadEvent&) const = default;
};

using ThreadEventQueue = std::deque<ThreadEvent>;

// Removes every queued Suspend or Resume event of thread `id` (of every thread
// when `id` is 0); the other events keep their order.
void drop_suspend_resume_events(ThreadEventQueue& queue, std::uint32_t id);

// [SECTION] ThreadManager

struct ThreadManagerSnapshotV1 {
  std::uint32_t current_id = 0;
  bool host_break = false;
  std::vector<ContextSnapshotV1> contexts;  // 32, in id order
};

// The script threads as the debug HUD shows them.
struct HudThreadEntry {
  std::uint64_t wait_time = 0;
  std::uint32_t id = 0;
  std::uint32_t status = 0;

  bool operator==(const HudThreadEntry&) const = default;
};

struct HudThreadView {
  std::vector<HudThreadEntry> entries;
  std::uint64_t generation = 0;
  std::uint32_t current_id = 0;
};

class ThreadManager {
 public:
  static constexpr std::uint32_t kThreadCount = 32;

  // 32 stopped contexts, current id 0, no host break.
  ThreadManager();

  // id != 0: a fresh context at `offset`, running. id == 0: every thread is
  // stopped (with should_break) and thread 0 restarts the script at `offset`;
  // host_break is cleared.
  void start_thread(std::uint32_t id, std::uint32_t offset);
  // Stops thread `id` (or the current one without an id); stopping thread 0
  // stops them all and sets host_break.
  void exit_thread(bool has_id, std::uint32_t id);

  ThreadManagerSnapshotV1 snapshot() const;
  // Checks a saved record against this manager and a script of `code_size`
  // bytes before anything is applied: 32 contexts with their own ids, a current
  // id below 32, cursors inside the code, stacks of at most 256 values with
  // their base and position inside them, and copies of its values that keep
  // the table and text budgets (counting what the replaced values give back).
  // Refused records change nothing.
  Result<void> validate(const ThreadManagerSnapshotV1& saved, std::uint64_t code_size) const;
  Result<void> restore(const ThreadManagerSnapshotV1& saved, std::uint64_t code_size);

  void fill_debug_view(HudThreadView& view) const;

  Context& context(std::uint32_t id) { return contexts.at(id); }
  const Context& context(std::uint32_t id) const { return contexts.at(id); }

  std::vector<Context> contexts;  // always kThreadCount, index = thread id
  std::uint32_t current_id = 0;
  bool host_break = false;

 private:
  // A stopped context that breaks any run still using it.
  static Context stopped(std::uint32_t id);
};

}  // namespace velk
