// ExitMode and ExitDialog: the close protocol between the window and the script.
#include "subsystem/components/syscalls/exit.hpp"

#include <mutex>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::utils";

// A flag and not a count: two ExitDialog calls before the next take are answered by a single true.
// The mutex is needed because the VM thread sets the flag and the frame loop takes it.
struct ExitRequest {
  std::mutex mutex;
  bool pending = false;
};

// The static is made on the first call, which C++ guarantees to be thread-safe, so either thread
// may come first.
ExitRequest& exit_request() {
  static ExitRequest request;
  return request;
}

Result<Variant> exit_mode(World& world, SyscallArgs args) {
  const Variant& mode = syscall_arg(args, 0);
  if (!mode.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "exit_mode: Invalid mode type");
    // Nil, not True: True is what a pending close request answers in mode 0,
    // and a bad argument must not read as one.
    return Variant::nil();
  }
  switch (mode.as_int()) {
    // Reading also clears: a pending close answers True once, and the next call answers False
    // unless a new request has come in between.
    case 0: {
      bool was = world.close_requested;
      world.close_requested = false;
      return Variant::from_bool(was);
    }
    case 1:
      world.close_immediately = true;
      break;
    case 2:
      world.close_immediately = false;
      break;
    // Watches the thread that makes this call. The ended mark is cleared so that an earlier thread
    // end does not count for the new watch. Mode 4 ends the watch but leaves the watched id in
    // place.
    case 3:
      world.exit_on_thread_end = true;
      world.exit_watch_thread = world.current_thread_id;
      world.exit_thread_ended = false;
      world.thread_events.push_back(ThreadEvent{ThreadEventKind::HostBreak, 0, 0});
      break;
    case 4:
      world.exit_on_thread_end = false;
      world.exit_thread_ended = false;
      break;
    default:
      break;
  }
  return Variant::nil();
}

Result<Variant> exit_dialog(World& world, SyscallArgs) {
  // The request is set before the break is queued, so it is already pending when that event is
  // handled.
  set_exit_request();
  world.thread_events.push_back(ThreadEvent{ThreadEventKind::HostBreak, 0, 0});
  return Variant::nil();
}

}  // namespace

void set_exit_request() {
  auto& request = exit_request();
  std::lock_guard lock(request.mutex);
  request.pending = true;
}

bool take_exit_request() {
  auto& request = exit_request();
  std::lock_guard lock(request.mutex);
  // Read and clear share one lock; a request set between two separate locks would be wiped without
  // being seen.
  bool pending = request.pending;
  request.pending = false;
  return pending;
}

void register_exit_syscalls(SyscallRegistry& registry) {
  registry.add("ExitMode", exit_mode);
  registry.add_late("ExitDialog", exit_dialog);
}

}  // namespace velk
