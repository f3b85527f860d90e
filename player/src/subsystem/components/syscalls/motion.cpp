// Motion syscalls: start, stop and test of the five motion pools, the prim
// pause byte, the V3D camera and the animations (subsystem/resources/motion_manager has the
// motions themselves).
//
// Checks run in argument order; a refused argument logs one error under the
// motion target and the call returns Nil with nothing changed. An ignored value
// (a curve type outside 1..5) returns Nil silently. Only a full alpha pool
// leaves a handler as an error value.
#include <optional>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/resources/motion_manager/easing.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::motion";
constexpr std::int32_t kMaxDuration = 300000;

using scene_args::low16;

Variant refused(const char* message) {
  VELK_ERROR_REPEATED(kTarget, "{}", message);
  return Variant();
}

// [SECTION] Argument checks

// A prim id 1..4095; `low_bits` takes the Int's low 16 bits first.
std::optional<std::int32_t> prim_arg(const Variant& v, const char* invalid, bool low_bits) {
  if (!v.is_int()) {
    refused(invalid);
    return std::nullopt;
  }
  const std::int32_t id = low_bits ? static_cast<std::uint16_t>(v.as_int()) : v.as_int();
  if (id < 1 || id > 4095) {
    refused("prim_id must be between 1 and 4095");
    return std::nullopt;
  }
  return id;
}

std::optional<std::int32_t> duration_arg(const Variant& v) {
  if (!v.is_int()) {
    refused("Invalid duration");
    return std::nullopt;
  }
  if (v.as_int() < 1 || v.as_int() > kMaxDuration) {
    refused("Duration must be between 1 and 300000");
    return std::nullopt;
  }
  return v.as_int();
}

// A MotionType 1..5, or nothing (the start is ignored).
std::optional<std::uint8_t> type_arg(const Variant& v) {
  if (!v.is_int() || v.as_int() < 1 || v.as_int() > kMotionTypeLast) return std::nullopt;
  return static_cast<std::uint8_t>(v.as_int());
}

// An Int cut to 16 bits, or the field's current value.
std::int16_t i16_or(const Variant& v, std::int16_t current) {
  return v.is_int() ? low16(v.as_int()) : current;
}

// A scale factor 100..10000, or the current one.
std::int16_t factor_or(const Variant& v, std::int16_t current) {
  return v.is_int() && v.as_int() >= 100 && v.as_int() <= 10000 ? static_cast<std::int16_t>(v.as_int())
                                                                : current;
}

// A pause byte's syscall: a Nil `value` returns `read()`, Int 0 or 1 goes to
// `write`, another Int is ignored; anything else is refused.
template <typename Read, typename Write>
Variant pause_syscall(const Variant& value, Read read, Write write) {
  if (value.is_nil()) return Variant::from_int(read());
  if (!value.is_int()) return refused("Invalid pause value");
  if (value.as_int() == 0 || value.as_int() == 1) write(static_cast<std::uint8_t>(value.as_int()));
  return Variant();
}

// The common head of the pooled starts: prim (16), then the duration and type
// at the given argument positions.
struct Start {
  std::int32_t prim;
  std::int32_t duration;
  std::uint8_t type;
  bool reverse;
};

// [SECTION] Alpha

Result<Variant> motion_alpha(World& world, SyscallArgs args) {
  auto prim = prim_arg(syscall_arg(args, 0), "Invalid alpha motion id", false);
  if (!prim) return Variant();
  const std::uint8_t current = world.motion_manager.prims.get(*prim)->alpha;
  auto alpha_or = [current](const Variant& v) {
    return v.is_int() && v.as_int() >= 0 && v.as_int() <= 255 ? static_cast<std::uint8_t>(v.as_int())
                                                              : current;
  };
  const std::uint8_t src = alpha_or(syscall_arg(args, 1));
  const std::uint8_t dst = alpha_or(syscall_arg(args, 2));
  auto duration = duration_arg(syscall_arg(args, 3));
  if (!duration) return Variant();
  const Variant& kind = syscall_arg(args, 4);
  const auto type =
      kind.is_int() && kind.as_int() == 1 ? AlphaMotionType::Immediate : AlphaMotionType::Linear;
  const bool reverse = syscall_arg(args, 5).truthy();
  auto started = world.motion_manager.alpha_motions.push_motion(*prim, src, dst, *duration,
                                                                static_cast<std::uint8_t>(type), reverse);
  if (!started) return std::unexpected(started.error());
  return Variant();
}

Result<Variant> motion_alpha_stop(World& world, SyscallArgs args) {
  auto prim = prim_arg(syscall_arg(args, 0), "Invalid alpha motion id", true);
  if (prim) world.motion_manager.alpha_motions.stop(*prim);
  return Variant();
}

Result<Variant> motion_alpha_test(World& world, SyscallArgs args) {
  auto prim = prim_arg(syscall_arg(args, 0), "Invalid id", true);
  if (!prim) return Variant();
  return Variant::from_bool(world.motion_manager.alpha_motions.test(*prim));
}

// [SECTION] Pooled moves

// Reads the duration, type and reverse flag at `at`, `at + 1`, `at + 2`.
std::optional<Start> start_tail(std::int32_t prim, SyscallArgs args, std::size_t at) {
  auto duration = duration_arg(syscall_arg(args, at));
  if (!duration) return std::nullopt;
  auto type = type_arg(syscall_arg(args, at + 1));
  if (!type) return std::nullopt;
  return Start{prim, *duration, *type, syscall_arg(args, at + 2).truthy()};
}

Result<Variant> motion_move(World& world, SyscallArgs args) {
  auto prim = prim_arg(syscall_arg(args, 0), "Invalid id", true);
  if (!prim) return Variant();
  Prim now = *world.motion_manager.prims.get(*prim);
  const std::int16_t src_x = i16_or(syscall_arg(args, 1), now.x);
  const std::int16_t src_y = i16_or(syscall_arg(args, 2), now.y);
  const std::int16_t dst_x = i16_or(syscall_arg(args, 3), now.x);
  const std::int16_t dst_y = i16_or(syscall_arg(args, 4), now.y);
  auto s = start_tail(*prim, args, 5);
  if (s)
    world.motion_manager.normal_moves.push_motion(s->prim, src_x, src_y, dst_x, dst_y, s->duration, s->type,
                                                  s->reverse);
  return Variant();
}

// The one-value moves: a prim's `field` from source to destination through
// the pool `pool_of` (MotionMoveR the angle, MotionMoveZ the depth).
template <auto field, auto pool_of>
Result<Variant> motion_move_1d(World& world, SyscallArgs args) {
  auto prim = prim_arg(syscall_arg(args, 0), "Invalid id", true);
  if (!prim) return Variant();
  const std::int16_t now = (*world.motion_manager.prims.get(*prim)).*field;
  const std::int16_t src = i16_or(syscall_arg(args, 1), now);
  const std::int16_t dst = i16_or(syscall_arg(args, 2), now);
  auto s = start_tail(*prim, args, 3);
  if (s) (world.motion_manager.*pool_of).push_motion(s->prim, src, dst, s->duration, s->type, s->reverse);
  return Variant();
}

// Arguments: prim, source x, destination x, source y, destination y, ...
Result<Variant> motion_move_s2(World& world, SyscallArgs args) {
  auto prim = prim_arg(syscall_arg(args, 0), "Invalid id", true);
  if (!prim) return Variant();
  Prim now = *world.motion_manager.prims.get(*prim);
  const std::int16_t src_x = factor_or(syscall_arg(args, 1), now.factor_x);
  const std::int16_t dst_x = factor_or(syscall_arg(args, 2), now.factor_x);
  const std::int16_t src_y = factor_or(syscall_arg(args, 3), now.factor_y);
  const std::int16_t dst_y = factor_or(syscall_arg(args, 4), now.factor_y);
  auto s = start_tail(*prim, args, 5);
  if (s)
    world.motion_manager.s2_moves.push_motion(s->prim, src_x, src_y, dst_x, dst_y, s->duration, s->type,
                                              s->reverse);
  return Variant();
}

// Stop and Test of a pool reached through `pool_of`.
template <auto pool_of>
Result<Variant> pool_stop(World& world, SyscallArgs args) {
  auto prim = prim_arg(syscall_arg(args, 0), "Invalid id", true);
  if (prim) (world.motion_manager.*pool_of).stop(*prim);
  return Variant();
}

template <auto pool_of>
Result<Variant> pool_test(World& world, SyscallArgs args) {
  auto prim = prim_arg(syscall_arg(args, 0), "Invalid id", true);
  if (!prim) return Variant();
  return Variant::from_bool((world.motion_manager.*pool_of).test(*prim));
}

// [SECTION] Pause

Result<Variant> motion_pause(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) return refused("Invalid id");
  if (id.as_int() < 0 || id.as_int() > 4095) return refused("prim_id must be between 0 and 4095");
  return pause_syscall(
      syscall_arg(args, 1), [&] { return world.motion_manager.prims.get(id.as_int())->paused; },
      [&](std::uint8_t paused) { world.motion_manager.prims.get_mut(id.as_int())->paused = paused; });
}

// [SECTION] V3D camera

// A destination coordinate: Nil keeps the current one, an Int gives its value.
std::optional<std::int32_t> dest_arg(const Variant& v, std::int32_t current, const char* invalid) {
  if (v.is_nil()) return current;
  if (v.is_int()) return v.as_int();
  refused(invalid);
  return std::nullopt;
}

Result<Variant> v3d_motion(World& world, SyscallArgs args) {
  V3dMotion& camera = world.motion_manager.v3d;
  auto x = dest_arg(syscall_arg(args, 0), camera.x, "Invalid dest_x");
  if (!x) return Variant();
  auto y = dest_arg(syscall_arg(args, 1), camera.y, "Invalid dest_y");
  if (!y) return Variant();
  auto z = dest_arg(syscall_arg(args, 2), camera.z, "Invalid dest_z");
  if (!z) return Variant();
  auto duration = duration_arg(syscall_arg(args, 3));
  if (!duration) return Variant();
  auto type = type_arg(syscall_arg(args, 4));
  if (!type) return Variant();
  v3d_start(camera, *x, *y, *z, *duration, *type, syscall_arg(args, 5).truthy());
  return Variant();
}

Result<Variant> v3d_motion_pause(World& world, SyscallArgs args) {
  V3dMotion& camera = world.motion_manager.v3d;
  return pause_syscall(
      syscall_arg(args, 0), [&] { return camera.paused; },
      [&](std::uint8_t paused) { camera.paused = paused; });
}

Result<Variant> v3d_motion_stop(World& world, SyscallArgs) {
  v3d_stop(world.motion_manager.v3d);
  return Variant();
}

Result<Variant> v3d_motion_test(World& world, SyscallArgs) {
  return Variant::from_bool(world.motion_manager.v3d.running());
}

Result<Variant> v3d_set_syscall(World& world, SyscallArgs args) {
  v3d_set(world.motion_manager.v3d, scene_args::as_int(syscall_arg(args, 0)),
          scene_args::as_int(syscall_arg(args, 1)), scene_args::as_int(syscall_arg(args, 2)));
  return Variant();
}

// [SECTION] Animations

// MotionAnim (prim, sprt, time, mode): mode an Int up to 1 starts a looping
// animation, the Int 2 a one-shot one; anything else adds a frame to the
// prim's running animation. Invalid values do nothing, silently.
Result<Variant> motion_anim(World& world, SyscallArgs args) {
  const std::int32_t prim = scene_args::int_or_zero(syscall_arg(args, 0));
  const std::int32_t sprt = scene_args::int_or_zero(syscall_arg(args, 1));
  const std::int32_t time = scene_args::int_or_zero(syscall_arg(args, 2));
  const Variant& mode = syscall_arg(args, 3);
  AnimList& anims = world.motion_manager.anims;
  if (mode.is_int() && mode.as_int() <= 1) {
    anim_start(anims, prim, sprt, time, AnimMode::Loop);
  } else if (mode.is_int() && mode.as_int() == 2) {
    anim_start(anims, prim, sprt, time, AnimMode::Once);
  } else {
    anim_add_frame(anims, prim, sprt, time);
  }
  return Variant();
}

Result<Variant> motion_anim_stop(World& world, SyscallArgs args) {
  anim_stop(world.motion_manager.anims, scene_args::int_or_zero(syscall_arg(args, 0)));
  return Variant();
}

Result<Variant> motion_anim_test(World& world, SyscallArgs args) {
  return Variant::from_bool(
      anim_test(world.motion_manager.anims, scene_args::int_or_zero(syscall_arg(args, 0))));
}

}  // namespace

void register_motion_syscalls(SyscallRegistry& registry) {
  registry.add("MotionAlpha", motion_alpha);
  registry.add("MotionAlphaStop", motion_alpha_stop);
  registry.add("MotionAlphaTest", motion_alpha_test);
  registry.add("MotionMove", motion_move);
  registry.add("MotionMoveStop", pool_stop<&MotionManager::normal_moves>);
  registry.add("MotionMoveTest", pool_test<&MotionManager::normal_moves>);
  registry.add("MotionMoveR", motion_move_1d<&Prim::angle, &MotionManager::rotation_moves>);
  registry.add("MotionMoveRStop", pool_stop<&MotionManager::rotation_moves>);
  registry.add("MotionMoveRTest", pool_test<&MotionManager::rotation_moves>);
  registry.add("MotionMoveS2", motion_move_s2);
  registry.add("MotionMoveS2Stop", pool_stop<&MotionManager::s2_moves>);
  registry.add("MotionMoveS2Test", pool_test<&MotionManager::s2_moves>);
  registry.add("MotionMoveZ", motion_move_1d<&Prim::z, &MotionManager::z_motions>);
  registry.add("MotionMoveZStop", pool_stop<&MotionManager::z_motions>);
  registry.add("MotionMoveZTest", pool_test<&MotionManager::z_motions>);
  registry.add("MotionPause", motion_pause);
  registry.add("V3DMotion", v3d_motion);
  registry.add("V3DMotionPause", v3d_motion_pause);
  registry.add("V3DMotionStop", v3d_motion_stop);
  registry.add("V3DMotionTest", v3d_motion_test);
  registry.add("V3DSet", v3d_set_syscall);
  registry.add_late("MotionAnim", motion_anim);
  registry.add_late("MotionAnimStop", motion_anim_stop);
  registry.add_late("MotionAnimTest", motion_anim_test);
}

}  // namespace velk
