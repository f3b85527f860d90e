// ColorSet: sets bytes of one entry of the scene's colour table
// (subsystem/resources/color_manager.hpp).
#include <cstdint>
#include <optional>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::color";

// ColorSet (id, r, g, b, a): the id must be an Int in 0..255; each channel that
// is an Int replaces its byte with its low 8 bits, any other keeps the byte.
Result<Variant> color_set(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "Invalid color id");
    return Variant();
  }
  if (id.as_int() < 0 || id.as_int() >= static_cast<std::int32_t>(kColorCount)) {
    VELK_ERROR_REPEATED(kTarget, "id must be in range 0..256");
    return Variant();
  }
  using scene_args::as_int;
  world.motion_manager.colors.set_channels(static_cast<std::uint8_t>(id.as_int()),
                                           as_int(syscall_arg(args, 1)), as_int(syscall_arg(args, 2)),
                                           as_int(syscall_arg(args, 3)), as_int(syscall_arg(args, 4)));
  return Variant();
}

}  // namespace

void register_color_syscalls(SyscallRegistry& registry) { registry.add("ColorSet", color_set); }

}  // namespace velk
