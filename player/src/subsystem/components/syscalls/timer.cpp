// Timer syscalls: TimerSet, TimerGet, TimerSuspend over the World's
// TimerManager (subsystem/resources/timer_manager.hpp has the rules).
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::timer";

// Turns a non-Int argument into nullopt instead of refusing it, leaving the decision to the timer
// function, which also receives the argument count.
IntArg int_arg(SyscallArgs args, std::size_t i) {
  const Variant& v = syscall_arg(args, i);
  return v.is_int() ? IntArg(v.as_int()) : std::nullopt;
}

// Ends the error here: it goes to the log and the script gets Nil, so the syscall itself still
// counts as successful.
Variant logged(const Error& error) {
  VELK_ERROR_REPEATED(kTarget, "{}", error.message());
  return Variant();
}

Result<Variant> timer_set_syscall(World& world, SyscallArgs args) {
  auto r = timer_set(world.timer_manager, args.size(), int_arg(args, 0), int_arg(args, 1));
  if (!r) return logged(r.error());
  return Variant();
}

Result<Variant> timer_get_syscall(World& world, SyscallArgs args) {
  auto r = timer_get(world.timer_manager, args.size(), int_arg(args, 0), int_arg(args, 1));
  if (!r) return logged(r.error());
  // The result has two layers: an error, handled above, and an optional that may be empty, which
  // gives Nil without a log line. Both checks must come before the double dereference below.
  if (!r->has_value()) return Variant();
  return Variant::from_int(**r);
}

Result<Variant> timer_suspend_syscall(World& world, SyscallArgs args) {
  // Only the True kind counts; an Int 1 is passed on as false.
  bool is_true = syscall_arg(args, 0).kind() == VariantKind::True;
  auto r = timer_suspend(world.timer_manager, args.size(), is_true);
  if (!r) return logged(r.error());
  return Variant();
}

}  // namespace

void register_timer_syscalls(SyscallRegistry& registry) {
  registry.add("TimerSet", timer_set_syscall);
  registry.add("TimerGet", timer_get_syscall);
  registry.add("TimerSuspend", timer_suspend_syscall);
}

}  // namespace velk
