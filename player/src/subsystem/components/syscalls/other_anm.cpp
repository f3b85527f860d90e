// The screen dissolve and snow syscalls: Dissolve starts a colour fade or a
// rule-image transition, DissolveWait answers whether one runs or puts the
// calling thread to wait for its end; Snow sets a snow instance up, SnowStart
// and SnowStop run and stop it (Snow's refusals are warnings).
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

// [SECTION] Snow

struct SnowArg {
  const char* type_message;
  const char* range_message;
  std::int32_t lo, hi;
};

// Arguments 0 (the instance) to 17 (the parameters), checked in order.
constexpr SnowArg kSnowArgs[18] = {
    {"snow: invalid id type", "snow: id should be in range 0..1", 0, 1},
    {"snow: invalid width type", "snow: width should be in range 0..4096", 0, 4096},
    {"snow: invalid height type", "snow: height should be in range 0..4096", 0, 4096},
    {"snow: invalid arg3 type", "snow: arg3 should be in range 0..4095", 0, 4095},
    {"snow: invalid arg4 type", "snow: arg4 should be in range 2..64", 2, 64},
    {"snow: invalid speed type", "snow: arg5 should be in range 2..64", 2, 64},
    {"snow: invalid arg6 type", "snow: arg6 should be in range 1..16", 1, 16},
    {"snow: invalid arg7 type", "snow: arg7 should be in range 10..10000", 10, 10000},
    {"snow: invalid arg8 type", "snow: arg8 should be in range 10..10000", 10, 10000},
    {"snow: invalid arg9 type", "snow: arg9 should be in range 1..1024", 1, 1024},
    {"snow: invalid arg10 type", "snow: arg10 should be in range 1..1024", 1, 1024},
    {"snow: invalid arg11 type", "snow: arg11 should be in range -4096..4096", -4096, 4096},
    {"snow: invalid arg12 type", "snow: arg12 should be in range -4096..4096", -4096, 4096},
    {"snow: invalid arg13 type", "snow: arg13 should be in range 0..1024", 0, 1024},
    {"snow: invalid arg14 type", "snow: arg14 should be in range 0..255", 0, 255},
    {"snow: invalid arg15 type", "snow: arg15 should be in range 0..255", 0, 255},
    {"snow: invalid arg16 type", "snow: arg16 should be in range 10..10000", 10, 10000},
    {"snow: invalid arg17 type", "snow: arg17 should be in range 0..255", 0, 255},
};

// Snow (id, 17 parameters): sets the instance up, stopped. Refusals are warnings.
Result<Variant> snow(World& world, SyscallArgs args) {
  std::array<std::int32_t, 18> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Variant& v = syscall_arg(args, i);
    if (!v.is_int()) {
      VELK_WARN(kTarget, "{}", kSnowArgs[i].type_message);
      return Variant();
    }
    if (v.as_int() < kSnowArgs[i].lo || v.as_int() > kSnowArgs[i].hi) {
      VELK_WARN(kTarget, "{}", kSnowArgs[i].range_message);
      return Variant();
    }
    values[i] = v.as_int();
  }
  SnowParams params;
  for (std::size_t i = 1; i < values.size(); ++i) params.at(i) = values[i];
  const WindowSize screen = scaled_window_size(world);
  snow_setup(world.motion_manager.snow[static_cast<std::size_t>(values[0])], params, screen.width,
             screen.height, world.snow_rng);
  return Variant();
}

// SnowStart / SnowStop (id): runs or stops an instance.
template <bool kRun>
Result<Variant> snow_run(World& world, SyscallArgs args) {
  const char* op = kRun ? "snow_start" : "snow_stop";
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) {
    VELK_ERROR(kTarget, "{}: invalid id type", op);
    return Variant();
  }
  if (id.as_int() < 0 || id.as_int() > 1) {
    VELK_ERROR(kTarget, "{}: id should be in range 0..1", op);
    return Variant();
  }
  world.motion_manager.snow[static_cast<std::size_t>(id.as_int())].running = kRun ? 1 : 0;
  return Variant();
}

}  // namespace

void register_other_anm_syscalls(SyscallRegistry& registry) {
  registry.add("Dissolve", dissolve);
  registry.add("DissolveWait", dissolve_wait);
  registry.add("Snow", snow);
  registry.add("SnowStart", snow_run<true>);
  registry.add("SnowStop", snow_run<false>);
}

}  // namespace velk
