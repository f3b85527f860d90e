// The screen dissolve and snow syscalls: Dissolve starts a colour fade or a
// rule-image transition, DissolveWait answers whether one runs or puts the
// calling thread to wait for its end; Snow sets a snow instance up, SnowStart
// and SnowStop run and stop it (Snow's refusals are warnings); LipAnim binds a
// prim's mouth images to a BGM slot and LipSync makes it follow the slot.
//
// Dissolve logs its argument errors at error level under the other_anm target;
// a rule image that cannot be read or decoded is the handler's error (the
// interpreter logs it) and leaves the running dissolve as it was.
#include <optional>
#include <vector>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/resources/motion_manager/dissolve.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::other_anm";

// Reads and decodes the 8-bit rule image at `path`, then starts the transition.
Result<Variant> start_mask_dissolve(World& world, std::uint32_t duration, const std::string& path,
                                    bool in_out) {
  GraphBuff mask;
  auto loaded = world.vfs.load("image", path, [&](const std::vector<std::uint8_t>& bytes) {
    return load_nvsg_single8bit(mask, path, bytes);
  });
  if (!loaded) return std::unexpected(std::move(loaded).error());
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
    VELK_ERROR_REPEATED(kTarget, "dissolve: invalid duration type");
    return Variant();
  }
  if (duration.as_int() < 1 || duration.as_int() > 300000) {
    VELK_ERROR_REPEATED(kTarget, "dissolve: duration should be in range 1..300000");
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
      VELK_WARN_REPEATED(kTarget, "{}", kSnowArgs[i].type_message);
      return Variant();
    }
    if (v.as_int() < kSnowArgs[i].lo || v.as_int() > kSnowArgs[i].hi) {
      VELK_WARN_REPEATED(kTarget, "{}", kSnowArgs[i].range_message);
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
    VELK_ERROR_REPEATED(kTarget, "{}: invalid id type", op);
    return Variant();
  }
  if (id.as_int() < 0 || id.as_int() > 1) {
    VELK_ERROR_REPEATED(kTarget, "{}: id should be in range 0..1", op);
    return Variant();
  }
  world.motion_manager.snow[static_cast<std::size_t>(id.as_int())].running = kRun ? 1 : 0;
  return Variant();
}

// [SECTION] Lip motions

// An Int in lo..hi, or nothing after logging "{op}: invalid {what}: {}" with the
// number (an Int out of range) or the debug form (any other value).
std::optional<std::int32_t> lip_int(const Variant& v, const char* op, const char* what, std::int32_t lo,
                                    std::int32_t hi) {
  if (v.is_int() && v.as_int() >= lo && v.as_int() <= hi) return v.as_int();
  VELK_ERROR_REPEATED(kTarget, "{}: invalid {}: {}", op, what, scene_args::shown_signed(v));
  return std::nullopt;
}

// LipAnim (prim, channel, graph A, duration A, graph B, duration B, graph C,
// duration C): binds the prim's mouth to BGM slot `channel`; a Nil channel
// unbinds it.
Result<Variant> lip_anim(World& world, SyscallArgs args) {
  constexpr const char* kOp = "lip_anim";
  auto prim = lip_int(syscall_arg(args, 0), kOp, "id", 1, 4095);
  if (!prim) return Variant();
  LipEntries& lips = world.motion_manager.lips;
  const auto id = static_cast<std::int16_t>(*prim);
  const Variant& channel = syscall_arg(args, 1);
  if (channel.is_nil()) {
    lip_unbind(lips, id);
    return Variant();
  }
  if (!channel.is_int() || channel.as_int() < 0 || channel.as_int() > 3) {
    VELK_ERROR_REPEATED(kTarget, "lip_anim: invalid typ: {}", channel.debug());
    return Variant();
  }
  auto graph_a = lip_int(syscall_arg(args, 2), kOp, "id2", 1, 4095);
  if (!graph_a) return Variant();
  auto time_a = lip_int(syscall_arg(args, 3), kOp, "duration", 1, 300000);
  if (!time_a) return Variant();
  auto graph_b = lip_int(syscall_arg(args, 4), kOp, "id3", 1, 4095);
  if (!graph_b) return Variant();
  auto time_b = lip_int(syscall_arg(args, 5), kOp, "duration2", 1, 300000);
  if (!time_b) return Variant();
  const Variant& c = syscall_arg(args, 6);
  auto graph_c = c.is_nil() ? std::optional<std::int32_t>(0) : lip_int(c, kOp, "id4", 0, 4095);
  if (!graph_c) return Variant();
  auto time_c = lip_int(syscall_arg(args, 7), kOp, "duration3", 1, 300000);
  if (!time_c) return Variant();
  auto frame = [](std::int32_t graph, std::int32_t ms) {
    return LipFrame{graph, static_cast<std::uint32_t>(ms)};
  };
  lip_bind(lips, id, channel.as_int(), frame(*graph_a, *time_a), frame(*graph_b, *time_b),
           frame(*graph_c, *time_c));
  return Variant();
}

// LipSync (prim, flag): True or a non-zero Int follows the slot; Nil or 0
// stops following it (and closes every mouth).
Result<Variant> lip_sync_syscall(World& world, SyscallArgs args) {
  auto prim = lip_int(syscall_arg(args, 0), "lip_sync", "id", 1, 4095);
  if (!prim) return Variant();
  const Variant& flag = syscall_arg(args, 1);
  bool syncing = false;
  if (flag.kind() == VariantKind::True) {
    syncing = true;
  } else if (flag.is_int()) {
    syncing = flag.as_int() != 0;
  } else if (!flag.is_nil()) {
    VELK_ERROR_REPEATED(kTarget, "lip_sync: invalid sync flag: {}", flag.debug());
    return Variant();
  }
  lip_sync(world.motion_manager.lips, world.motion_manager.prims, static_cast<std::int16_t>(*prim), syncing);
  return Variant();
}

}  // namespace

void register_other_anm_syscalls(SyscallRegistry& registry) {
  registry.add("Dissolve", dissolve);
  registry.add("DissolveWait", dissolve_wait);
  registry.add("Snow", snow);
  registry.add("SnowStart", snow_run<true>);
  registry.add("SnowStop", snow_run<false>);
  registry.add("LipAnim", lip_anim);
  registry.add("LipSync", lip_sync_syscall);
}

}  // namespace velk
