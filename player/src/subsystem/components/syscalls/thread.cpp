// Thread syscalls: ThreadStart, ThreadWait, ThreadSleep, ThreadRaise,
// ThreadNext, ThreadExit. Each checks its arguments and queues one ThreadEvent;
// the interpreter applies it right after the syscall instruction. All return Nil.
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::thread";

// Valid ids run from 0 to kThreadCount - 1. The count is cast to signed so that the comparison
// stays between signed values.
bool is_thread_id(int32_t id) { return id >= 0 && id < static_cast<int32_t>(ThreadManager::kThreadCount); }

// Logs the reason and gives Nil, the same value an accepted call returns, so a script cannot tell
// a refusal from success. Callers return it before reaching push, so a refused call queues
// nothing.
Variant refuse(const char* message) {
  VELK_ERROR_REPEATED(kTarget, "{}", message);
  return Variant();
}

// Appends at the back, so events keep the order of the calls. What a and b mean depends on the
// kind; unused ones stay 0.
void push(World& world, ThreadEventKind kind, uint32_t a = 0, uint32_t b = 0) {
  world.thread_events.push_back(ThreadEvent{kind, a, b});
}

Result<Variant> thread_start(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  const Variant& addr = syscall_arg(args, 1);
  if (!id.is_int()) return refuse("thread_start: invalid id type");
  if (!addr.is_int()) return refuse("thread_start: invalid addr type");
  if (!is_thread_id(id.as_int())) return refuse("thread_start: invalid id");
  // The range check has already ruled out negative ids, so this cast keeps the id's value.
  push(world, ThreadEventKind::Start, static_cast<uint32_t>(id.as_int()),
       static_cast<uint32_t>(addr.as_int()));
  return Variant();
}

Result<Variant> thread_wait(World& world, SyscallArgs args) {
  const Variant& ms = syscall_arg(args, 0);
  if (!ms.is_int()) return refuse("thread_wait: invalid time type");
  // A negative time must stop here: cast to unsigned, -1 would become a wait of 4294967295.
  if (ms.as_int() < 0) return refuse("thread_wait: invalid time");
  push(world, ThreadEventKind::Wait, static_cast<uint32_t>(ms.as_int()));
  return Variant();
}

Result<Variant> thread_sleep(World& world, SyscallArgs args) {
  const Variant& value = syscall_arg(args, 0);
  if (!value.is_int()) return refuse("thread_sleep: invalid id type");
  // Any Int is accepted; only the type is checked.
  push(world, ThreadEventKind::Sleep, static_cast<uint32_t>(value.as_int()));
  return Variant();
}

Result<Variant> thread_raise(World& world, SyscallArgs args) {
  const Variant& value = syscall_arg(args, 0);
  if (!value.is_int()) return refuse("thread_raise: invalid id type");
  push(world, ThreadEventKind::Raise, static_cast<uint32_t>(value.as_int()));
  return Variant();
}

Result<Variant> thread_next(World& world, SyscallArgs) {
  push(world, ThreadEventKind::Next);
  return Variant();
}

// An argument that is not an Int is no error here: it selects the form without an id.
Result<Variant> thread_exit(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (id.is_int()) {
    if (!is_thread_id(id.as_int())) return refuse("thread_exit: invalid id");
    // The leading 1 says that the second value holds an id. Without it, thread 0 would look the
    // same as no id given.
    push(world, ThreadEventKind::Exit, 1, static_cast<uint32_t>(id.as_int()));
  } else {
    push(world, ThreadEventKind::Exit, 0);
  }
  return Variant();
}

}  // namespace

void register_thread_syscalls(SyscallRegistry& registry) {
  registry.add("ThreadStart", thread_start);
  registry.add("ThreadWait", thread_wait);
  registry.add("ThreadSleep", thread_sleep);
  registry.add("ThreadRaise", thread_raise);
  registry.add("ThreadNext", thread_next);
  registry.add("ThreadExit", thread_exit);
}

}  // namespace velk
