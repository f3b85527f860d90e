// WindowMode: the script's request for windowed, borderless or exclusive full
// screen, and its queries. The frame loop applies a request at its next frame.
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::utils";

// Records the mode twice: window_mode answers later queries, and the request is what the frame
// loop picks up. A query right after a request therefore already reports the new mode.
void request(World& world, std::int32_t mode) {
  world.window_mode = mode;
  world.window_mode_request = WindowModeRequest{1, std::uint32_t(mode)};
}

// One argument selects either a change or a query, so the meaning of the result depends on it.
Result<Variant> window_mode(World& world, SyscallArgs args) {
  const Variant& arg = syscall_arg(args, 0);
  if (!arg.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "window_mode: invalid mode type");
    return Variant::nil();
  }
  switch (arg.as_int()) {
    case 0:
      request(world, 0);
      return Variant::from_int(0);
    case 1:
      request(world, 1);
      return Variant::from_int(1);
    case 2: {
      std::int32_t m = world.window_mode;
      // Stored modes 2 and 3 are reported as -1 and -2, while 0 and 1 pass unchanged. Thus -1 is
      // both the argument that requests mode 2 and the answer that reports it.
      return Variant::from_int(m == 2 ? -1 : m == 3 ? -2 : m);
    }
    case 3:
      return Variant::from_bool(world.exclusive_available);
    case 4:
      world.window_flag = true;
      return Variant::nil();
    case 5:
      world.window_flag = false;
      return Variant::nil();
    case 6:
      return Variant::from_bool(world.window_flag);
    case -1:
      // Without exclusive mode the answer is 1 and nothing is requested, so the stored mode stays
      // as it was.
      if (!world.exclusive_available) return Variant::from_int(1);
      request(world, 2);
      return Variant::from_int(-1);
    default:
      VELK_ERROR_REPEATED(kTarget, "window_mode: invalid mode value {}", arg.as_int());
      return Variant::nil();
  }
}

}  // namespace

void register_window_mode_syscalls(SyscallRegistry& registry) { registry.add("WindowMode", window_mode); }

}  // namespace velk
