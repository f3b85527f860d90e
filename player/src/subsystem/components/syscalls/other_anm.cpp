// The screen dissolve syscalls: Dissolve starts a colour fade or a rule-image
// transition, DissolveWait answers whether one runs or puts the calling thread
// to wait for its end.
//
// Dissolve logs its argument errors at error level under the other_anm target;
// a rule image that cannot be read or decoded is the handler's error (the
// interpreter logs it) and leaves the running dissolve as it was.
#include <optional>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/resources/motion_manager/dissolve.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::other_anm";

// Reads and decodes the 8-bit rule image at `path`, then starts the transition.
Result<Variant> start_mask_dissolve(World& world, std::uint32_t duration, const std::string& path,
                                    bool in_out) {
  auto bytes = world.vfs.read_timed(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  GraphBuff mask;
  auto loaded = load_nvsg_single8bit(mask, path, *bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  MotionManager& scene = world.motion_manager;
  mask.generation = scene.dissolve_mask_graph.generation + 1;
  scene.dissolve_mask_graph = std::move(mask);
  start_mask_fade(scene.dissolve, duration, in_out);
  return Variant();
}

// Dissolve (duration, what, flag, x, y, w, h): `what` a path starts a rule-image
// transition, an Int 1..255 a fade to that colour over the screen (or the
// rectangle of x, y, w, h), anything else a fade back from the last colour.
Result<Variant> dissolve(World& world, SyscallArgs args) {
  const Variant& duration = syscall_arg(args, 0);
  if (!duration.is_int()) {
    VELK_ERROR(kTarget, "dissolve: invalid duration type");
    return Variant();
  }
  if (duration.as_int() < 1 || duration.as_int() > 300000) {
    VELK_ERROR(kTarget, "dissolve: duration should be in range 1..300000");
    return Variant();
  }
  const auto ms = static_cast<std::uint32_t>(duration.as_int());
  const Variant& what = syscall_arg(args, 1);
  DissolveState& d = world.motion_manager.dissolve;
  if (what.is_text()) {
    return start_mask_dissolve(world, ms, what.text(), syscall_arg(args, 2).kind() == VariantKind::True);
  }
  if (!what.is_int()) {
    start_colored_fade_in(d, ms);
    return Variant();
  }
  if (what.as_int() < 1 || what.as_int() > 255) return Variant();
  const WindowSize screen = scaled_window_size(world);
  auto side = [&](std::size_t i, std::int64_t whole) {
    const Variant& v = syscall_arg(args, i);
    return v.is_int() ? scene_args::low16(v.as_int()) : static_cast<std::int16_t>(whole);
  };
  start_colored_fade_out(d, ms, static_cast<std::uint8_t>(what.as_int()), side(3, 0), side(4, 0),
                         side(5, screen.width), side(6, screen.height));
  return Variant();
}

// DissolveWait (wait): Nil answers whether a dissolve is shown; anything else
// makes the calling thread wait for the running transition.
Result<Variant> dissolve_wait(World& world, SyscallArgs args) {
  const bool shown = world.motion_manager.dissolve.kind != kDissolveNone;
  if (syscall_arg(args, 0).is_nil()) return Variant::from_bool(shown);
  if (shown) world.thread_events.push_back(ThreadEvent{ThreadEventKind::WaitDissolve, 0, 0});
  return Variant();
}

}  // namespace

void register_other_anm_syscalls(SyscallRegistry& registry) {
  registry.add("Dissolve", dissolve);
  registry.add("DissolveWait", dissolve_wait);
}

}  // namespace velk
