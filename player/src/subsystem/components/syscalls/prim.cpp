// The Prim syscalls: scripts build and change the scene tree of the prim table
// (subsystem/resources/prim.hpp) through the MotionManager.
//
// Rules of the family:
//   - arguments are checked in order, each first for its kind, then for its
//     range; the first failure ends the call with nothing changed and Nil;
//   - refusals that have a message log "<handler>: invalid <arg> : {}" at error
//     level, with the integer for an Int out of range and the debug form for a
//     wrong kind; PrimExitGroup, the three group moves, PrimSetNull and PrimSetOP
//     on a prim that is not a sprite refuse silently;
//   - an accepted Int goes into an i16 field as its low 16 bits;
//   - every handler returns Nil, except PrimHit.
// The family logs under the graph syscalls' target: prims and graphs are one
// module of the scene's syscalls (PrimSetClip, a prim setter, lives in graph.cpp).
//
// Index
//   [SECTION] Argument checks
//   [SECTION] Tree and type
//   [SECTION] Fresh content (Text, Tile, Sprt, Snow)
//   [SECTION] Single fields
//   [SECTION] Hit test
//   [SECTION] Registration
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/world.hpp"
#include "trace.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

using scene_args::int_in;
using scene_args::int_or_zero;
using scene_args::low16;

constexpr const char* kTarget = "velk::subsystem::components::syscalls::graph";

constexpr std::int32_t kLastPrim = 4095;
constexpr std::int32_t kLastGraph = 4095;
constexpr std::int32_t kMinZ = 100;
constexpr std::int32_t kMaxZ = 10000;
constexpr std::int32_t kMinFactor = 100;
constexpr std::int32_t kMaxFactor = 10000;
constexpr std::int32_t kFullTurn = 3600;  // tenths of a degree

// [SECTION] Argument checks

void log_invalid(std::string_view op, std::string_view arg, const Variant& v) {
  VELK_ERROR(kTarget, "{}: invalid {} : {}", op, arg, scene_args::shown_signed(v));
}

// An Int in lo..hi, or nothing after "<op>: invalid <arg> : {}".
std::optional<std::int32_t> checked_int(std::string_view op, std::string_view arg, const Variant& v,
                                        std::int32_t lo, std::int32_t hi) {
  auto value = int_in(v, lo, hi);
  if (!value) log_invalid(op, arg, v);
  return value;
}

// Any Int, or nothing after the message.
std::optional<std::int32_t> checked_any_int(std::string_view op, std::string_view arg, const Variant& v) {
  if (!v.is_int()) {
    log_invalid(op, arg, v);
    return std::nullopt;
  }
  return v.as_int();
}

// An Int or Nil is accepted (the field takes the Int, Nil keeps it); any other
// kind logs the message. Returns false for a refusal.
bool checked_int_or_nil(std::string_view op, std::string_view arg, const Variant& v) {
  if (v.is_int() || v.is_nil()) return true;
  log_invalid(op, arg, v);
  return false;
}

std::int16_t clamp_z(std::int32_t z) { return static_cast<std::int16_t>(std::clamp(z, kMinZ, kMaxZ)); }
std::int16_t clamp_factor(std::int32_t f) {
  return static_cast<std::int16_t>(std::clamp(f, kMinFactor, kMaxFactor));
}
// The non-negative remainder modulo a full turn: -10 gives 3590.
std::int16_t reduce_angle(std::int32_t a) {
  std::int32_t r = a % kFullTurn;
  return static_cast<std::int16_t>(r < 0 ? r + kFullTurn : r);
}

PrimManager& prims_of(World& world) { return world.motion_manager.prims; }

// [SECTION] Tree and type

Result<Variant> prim_exit_group(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) return Variant();
  if (trace_enabled(TraceKind::Prim))
    trace_line(TraceKind::Prim, fmt::format("prim_exit_group: id={}", id.as_int()));
  if (auto root = int_in(id, 0, kLastPrim))
    prims_of(world).set_custom_root(static_cast<std::uint16_t>(*root));
  return Variant();
}

Result<Variant> prim_group_in(World& world, SyscallArgs args) {
  auto prim = int_in(syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  auto group = int_in(syscall_arg(args, 1), 0, kLastPrim);
  if (!group) return Variant();
  // The table refuses a move that would put a group inside its own subtree.
  prims_of(world).attach_child(*group, *prim);
  return Variant();
}

Result<Variant> prim_group_move(World& world, SyscallArgs args) {
  auto prim = int_in(syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  auto anchor = int_in(syscall_arg(args, 1), 1, kLastPrim);
  if (!anchor) return Variant();
  prims_of(world).insert_after(*anchor, *prim);
  return Variant();
}

Result<Variant> prim_group_out(World& world, SyscallArgs args) {
  if (auto prim = int_in(syscall_arg(args, 0), 1, kLastPrim)) prims_of(world).unlink(*prim);
  return Variant();
}

Result<Variant> prim_set_null(World& world, SyscallArgs args) {
  if (auto prim = int_in(syscall_arg(args, 0), 1, kLastPrim))
    prims_of(world).set_type(*prim, PrimType::PrimTypeNone);
  return Variant();
}

// [SECTION] Fresh content (Text, Tile, Sprt, Snow)

Result<Variant> prim_set_text(World& world, SyscallArgs args) {
  constexpr std::string_view kOp = "prim_set_text";
  auto prim = checked_int(kOp, "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  auto slot = checked_int(kOp, "text_id", syscall_arg(args, 1), 0, 31);
  if (!slot) return Variant();
  prims_of(world).set_type(*prim, PrimType::PrimTypeText);
  auto p = prims_of(world).get_mut(*prim);
  p->alpha = 255;
  p->blend = 0;
  p->x = low16(int_or_zero(syscall_arg(args, 2)));
  p->y = low16(int_or_zero(syscall_arg(args, 3)));
  p->text_index = static_cast<std::int16_t>(*slot);
  p->attr &= ~kAttrOwnSource;
  return Variant();
}

Result<Variant> prim_set_tile(World& world, SyscallArgs args) {
  auto prim = checked_int("prim_set_tile", "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  prims_of(world).set_type(*prim, PrimType::PrimTypeTile);
  auto p = prims_of(world).get_mut(*prim);
  p->alpha = 255;
  p->blend = 0;
  p->x = low16(int_or_zero(syscall_arg(args, 2)));
  p->y = low16(int_or_zero(syscall_arg(args, 3)));
  p->w = low16(int_or_zero(syscall_arg(args, 4)));
  p->h = low16(int_or_zero(syscall_arg(args, 5)));
  // Never refused: a colour outside -1..255 (or not an Int) selects entry 255.
  p->tile = static_cast<std::int16_t>(int_in(syscall_arg(args, 1), -1, 255).value_or(255));
  return Variant();
}

// The sprite reset shared by PrimSetSprt and PrimSetSnow: the prim becomes a
// fresh `type` at x, y showing `src_id`, with no attr bit (not even the change mark).
void reset_as_sprite(PrimManager& prims, std::int32_t id, PrimType type, std::int32_t src_id,
                     SyscallArgs args) {
  prims.set_type(id, type);
  auto p = prims.get_mut(id);
  p->op_x = 0;
  p->op_y = 0;
  p->alpha = 255;
  p->blend = 0;
  p->angle = 0;
  p->factor_x = 1000;
  p->factor_y = 1000;
  p->u = 0;
  p->v = 0;
  p->w = 0;
  p->h = 0;
  p->x = low16(int_or_zero(syscall_arg(args, 2)));
  p->y = low16(int_or_zero(syscall_arg(args, 3)));
  p->z = 1000;
  p->src_id = static_cast<std::int16_t>(src_id);
  p->attr = 0;
}

Result<Variant> prim_set_sprt(World& world, SyscallArgs args) {
  constexpr std::string_view kOp = "prim_set_sprt";
  auto prim = checked_int(kOp, "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  // -1 draws the previous frame, -2 the movie frame.
  auto graph = checked_int(kOp, "src_id", syscall_arg(args, 1), -2, kLastGraph);
  if (!graph) return Variant();
  reset_as_sprite(prims_of(world), *prim, PrimType::PrimTypeSprt, *graph, args);
  return Variant();
}

Result<Variant> prim_set_snow(World& world, SyscallArgs args) {
  constexpr std::string_view kOp = "prim_set_snow";
  auto prim = checked_int(kOp, "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  auto system = checked_int(kOp, "mode", syscall_arg(args, 1), 0, 1);
  if (!system) return Variant();
  reset_as_sprite(prims_of(world), *prim, PrimType::PrimTypeSnow, *system, args);
  return Variant();
}

// [SECTION] Single fields

Result<Variant> prim_set_uv(World& world, SyscallArgs args) {
  constexpr std::string_view kOp = "prim_set_uv";
  auto prim = checked_int(kOp, "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  auto u = checked_any_int(kOp, "u", syscall_arg(args, 1));
  if (!u) return Variant();
  auto v = checked_any_int(kOp, "v", syscall_arg(args, 2));
  if (!v) return Variant();
  auto p = prims_of(world).get_mut(*prim);
  p->u = low16(*u);
  p->v = low16(*v);
  p->attr |= kAttrOwnSource | kAttrChanged;
  return Variant();
}

// PrimSetXY and PrimSetWH: each of the two values is an Int (stored) or Nil (kept).
// PrimSetWH also turns on the prim's own source rectangle.
template <std::int16_t Prim::*First, std::int16_t Prim::*Second, std::uint32_t ExtraAttr>
Result<Variant> set_pair(std::string_view op, std::string_view first_name, std::string_view second_name,
                         World& world, SyscallArgs args) {
  auto prim = checked_int(op, "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  const Variant& first = syscall_arg(args, 1);
  const Variant& second = syscall_arg(args, 2);
  if (!checked_int_or_nil(op, first_name, first) || !checked_int_or_nil(op, second_name, second))
    return Variant();
  auto p = prims_of(world).get_mut(*prim);
  if (first.is_int()) (*p).*First = low16(first.as_int());
  if (second.is_int()) (*p).*Second = low16(second.as_int());
  p->attr |= ExtraAttr | kAttrChanged;
  return Variant();
}

Result<Variant> prim_set_xy(World& world, SyscallArgs args) {
  return set_pair<&Prim::x, &Prim::y, 0>("prim_set_xy", "x", "y", world, args);
}

Result<Variant> prim_set_wh(World& world, SyscallArgs args) {
  return set_pair<&Prim::w, &Prim::h, kAttrOwnSource>("prim_set_wh", "w", "h", world, args);
}

// z Int: clamped and the depth flag on; True: the depth flag on, z kept;
// anything else (Nil included): the depth flag off, z kept.
Result<Variant> prim_set_z(World& world, SyscallArgs args) {
  auto prim = checked_int("prim_set_z", "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  const Variant& z = syscall_arg(args, 1);
  auto p = prims_of(world).get_mut(*prim);
  if (z.is_int()) {
    p->z = clamp_z(z.as_int());
    p->attr |= kAttrDepth;
  } else if (z.kind() == VariantKind::True) {
    p->attr |= kAttrDepth;
  } else {
    p->attr &= ~kAttrDepth;
  }
  p->attr |= kAttrChanged;
  return Variant();
}

// Shared shape of PrimSetAlpha, PrimSetBlend and PrimSetDraw: an id, then one
// u8 field in lo..hi; the change mark is left alone.
template <std::uint8_t Prim::*Field>
Result<Variant> set_byte(std::string_view op, std::string_view name, std::int32_t first_id, std::int32_t hi,
                         World& world, SyscallArgs args) {
  auto prim = checked_int(op, "id", syscall_arg(args, 0), first_id, kLastPrim);
  if (!prim) return Variant();
  auto value = checked_int(op, name, syscall_arg(args, 1), 0, hi);
  if (!value) return Variant();
  (*prims_of(world).get_mut(*prim)).*Field = static_cast<std::uint8_t>(*value);
  return Variant();
}

Result<Variant> prim_set_alpha(World& world, SyscallArgs args) {
  return set_byte<&Prim::alpha>("prim_set_alpha", "alpha", 1, 255, world, args);
}

// The root prim is accepted here, unlike PrimSetAlpha and PrimSetDraw.
Result<Variant> prim_set_blend(World& world, SyscallArgs args) {
  return set_byte<&Prim::blend>("prim_set_blend", "blend", 0, 1, world, args);
}

Result<Variant> prim_set_draw(World& world, SyscallArgs args) {
  return set_byte<&Prim::draw>("prim_set_draw", "draw", 1, 1, world, args);
}

// Only a sprite takes an own origin; on any other type nothing happens, silently.
Result<Variant> prim_set_op(World& world, SyscallArgs args) {
  auto prim = checked_int("prim_set_op", "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  auto p = prims_of(world).get_mut(*prim);
  if (p->type != PrimType::PrimTypeSprt) return Variant();
  const Variant& op_x = syscall_arg(args, 1);
  const Variant& op_y = syscall_arg(args, 2);
  if (op_x.is_int()) p->op_x = low16(op_x.as_int());
  if (op_y.is_int()) p->op_y = low16(op_y.as_int());
  if (op_x.is_int() || op_y.is_int()) p->attr |= kAttrOwnOrigin;
  p->attr |= kAttrChanged;
  return Variant();
}

// angle Int: reduced to 0..3599, else kept. factor Int: both factors take it,
// clamped; else both take the current factor_x.
Result<Variant> prim_set_rs(World& world, SyscallArgs args) {
  auto prim = checked_int("prim_set_rs", "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  const Variant& angle = syscall_arg(args, 1);
  const Variant& factor = syscall_arg(args, 2);
  auto p = prims_of(world).get_mut(*prim);
  if (angle.is_int()) p->angle = reduce_angle(angle.as_int());
  std::int16_t f = factor.is_int() ? clamp_factor(factor.as_int()) : p->factor_x;
  p->factor_x = f;
  p->factor_y = f;
  p->attr |= kAttrChanged;
  return Variant();
}

// As PrimSetRS, with one factor per axis; a factor that is not an Int keeps its field.
Result<Variant> prim_set_rs2(World& world, SyscallArgs args) {
  auto prim = checked_int("prim_set_rs2", "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  const Variant& angle = syscall_arg(args, 1);
  const Variant& factor_x = syscall_arg(args, 2);
  const Variant& factor_y = syscall_arg(args, 3);
  auto p = prims_of(world).get_mut(*prim);
  if (angle.is_int()) p->angle = reduce_angle(angle.as_int());
  if (factor_x.is_int()) p->factor_x = clamp_factor(factor_x.as_int());
  if (factor_y.is_int()) p->factor_y = clamp_factor(factor_y.as_int());
  p->attr |= kAttrChanged;
  return Variant();
}

// [SECTION] Hit test

// True when the cursor the input syscalls report lies on what the prim shows.
// Any second argument but Nil ignores the prim's own draw flag.
Result<Variant> prim_hit(World& world, SyscallArgs args) {
  auto prim = checked_int("prim_hit", "id", syscall_arg(args, 0), 1, kLastPrim);
  if (!prim) return Variant();
  bool ignore_draw = syscall_arg(args, 1).truthy();
  bool cursor_in;
  std::int32_t cursor_x, cursor_y;
  {
    const InputManager& input = world.input_manager;
    InputManager::Guard guard(input);
    cursor_in = input.cursor_in;
    cursor_x = input.cursor_x;
    cursor_y = input.cursor_y;
  }
  return Variant::from_bool(world.motion_manager.hit_test(*prim, ignore_draw, cursor_in, cursor_x, cursor_y));
}

}  // namespace

// [SECTION] Registration

void register_prim_syscalls(SyscallRegistry& registry) {
  registry.add("PrimExitGroup", prim_exit_group);
  registry.add("PrimGroupIn", prim_group_in);
  registry.add("PrimGroupOut", prim_group_out);
  registry.add("PrimGroupMove", prim_group_move);
  registry.add("PrimSetNull", prim_set_null);
  registry.add("PrimSetAlpha", prim_set_alpha);
  registry.add("PrimSetBlend", prim_set_blend);
  registry.add("PrimSetDraw", prim_set_draw);
  registry.add("PrimSetOP", prim_set_op);
  registry.add("PrimSetRS", prim_set_rs);
  registry.add("PrimSetRS2", prim_set_rs2);
  registry.add("PrimSetSnow", prim_set_snow);
  registry.add("PrimSetSprt", prim_set_sprt);
  registry.add("PrimSetText", prim_set_text);
  registry.add("PrimSetTile", prim_set_tile);
  registry.add("PrimSetUV", prim_set_uv);
  registry.add("PrimSetXY", prim_set_xy);
  registry.add("PrimSetWH", prim_set_wh);
  registry.add("PrimSetZ", prim_set_z);
  registry.add("PrimHit", prim_hit);
}

}  // namespace velk
