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
//   [SECTION] Helpers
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
#include "subsystem/components/syscalls/arg_reader.hpp"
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

// [SECTION] Helpers

// Refusals with a message: "<op>: invalid <arg> : {}", an Int shown signed.
ArgReader logged(SyscallArgs args, std::string_view op) { return ArgReader(args, kTarget, op); }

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
  const std::int32_t id = VELK_ARG(ArgReader(args).any_int(0));
  if (trace_enabled(TraceKind::Prim)) trace_line(TraceKind::Prim, fmt::format("prim_exit_group: id={}", id));
  if (id >= 0 && id <= kLastPrim) prims_of(world).set_custom_root(static_cast<std::uint16_t>(id));
  return Variant();
}

Result<Variant> prim_group_in(World& world, SyscallArgs args) {
  const ArgReader in(args);
  const std::int32_t prim = VELK_ARG(in.int_in(0, 1, kLastPrim));
  const std::int32_t group = VELK_ARG(in.int_in(1, 0, kLastPrim));
  // The table refuses a move that would put a group inside its own subtree.
  prims_of(world).attach_child(group, prim);
  return Variant();
}

Result<Variant> prim_group_move(World& world, SyscallArgs args) {
  const ArgReader in(args);
  const std::int32_t prim = VELK_ARG(in.int_in(0, 1, kLastPrim));
  const std::int32_t anchor = VELK_ARG(in.int_in(1, 1, kLastPrim));
  prims_of(world).insert_after(anchor, prim);
  return Variant();
}

Result<Variant> prim_group_out(World& world, SyscallArgs args) {
  prims_of(world).unlink(VELK_ARG(ArgReader(args).int_in(0, 1, kLastPrim)));
  return Variant();
}

Result<Variant> prim_set_null(World& world, SyscallArgs args) {
  prims_of(world).set_type(VELK_ARG(ArgReader(args).int_in(0, 1, kLastPrim)), PrimType::PrimTypeNone);
  return Variant();
}

// [SECTION] Fresh content (Text, Tile, Sprt, Snow)

Result<Variant> prim_set_text(World& world, SyscallArgs args) {
  const ArgReader in = logged(args, "prim_set_text");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  const std::int32_t slot = VELK_ARG(in.int_in(1, "text_id", 0, 31));
  prims_of(world).set_type(prim, PrimType::PrimTypeText);
  auto p = prims_of(world).get_mut(prim);
  p->alpha = 255;
  p->blend = 0;
  p->x = low16(int_or_zero(syscall_arg(args, 2)));
  p->y = low16(int_or_zero(syscall_arg(args, 3)));
  p->text_index = static_cast<std::int16_t>(slot);
  p->attr &= ~kAttrOwnSource;
  return Variant();
}

Result<Variant> prim_set_tile(World& world, SyscallArgs args) {
  const std::int32_t prim = VELK_ARG(logged(args, "prim_set_tile").int_in(0, "id", 1, kLastPrim));
  prims_of(world).set_type(prim, PrimType::PrimTypeTile);
  auto p = prims_of(world).get_mut(prim);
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
  const ArgReader in = logged(args, "prim_set_sprt");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  // -1 draws the previous frame, -2 the movie frame.
  const std::int32_t graph = VELK_ARG(in.int_in(1, "src_id", -2, kLastGraph));
  reset_as_sprite(prims_of(world), prim, PrimType::PrimTypeSprt, graph, args);
  return Variant();
}

Result<Variant> prim_set_snow(World& world, SyscallArgs args) {
  const ArgReader in = logged(args, "prim_set_snow");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  const std::int32_t system = VELK_ARG(in.int_in(1, "mode", 0, 1));
  reset_as_sprite(prims_of(world), prim, PrimType::PrimTypeSnow, system, args);
  return Variant();
}

// [SECTION] Single fields

Result<Variant> prim_set_uv(World& world, SyscallArgs args) {
  const ArgReader in = logged(args, "prim_set_uv");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  const std::int32_t u = VELK_ARG(in.any_int(1, "u"));
  const std::int32_t v = VELK_ARG(in.any_int(2, "v"));
  auto p = prims_of(world).get_mut(prim);
  p->u = low16(u);
  p->v = low16(v);
  p->attr |= kAttrOwnSource | kAttrChanged;
  return Variant();
}

// PrimSetXY and PrimSetWH: each of the two values is an Int (stored) or Nil (kept).
// PrimSetWH also turns on the prim's own source rectangle.
template <std::int16_t Prim::*First, std::int16_t Prim::*Second, std::uint32_t ExtraAttr>
Result<Variant> set_pair(std::string_view op, std::string_view first_name, std::string_view second_name,
                         World& world, SyscallArgs args) {
  const ArgReader in = logged(args, op);
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  const IntOrNil first = VELK_ARG(in.int_or_nil(1, first_name));
  const IntOrNil second = VELK_ARG(in.int_or_nil(2, second_name));
  auto p = prims_of(world).get_mut(prim);
  if (first.is_int) (*p).*First = low16(first.value);
  if (second.is_int) (*p).*Second = low16(second.value);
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
  const ArgReader in = logged(args, "prim_set_z");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  const Variant& z = in[1];
  auto p = prims_of(world).get_mut(prim);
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
  const ArgReader in = logged(args, op);
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", first_id, kLastPrim));
  const std::int32_t value = VELK_ARG(in.int_in(1, name, 0, hi));
  (*prims_of(world).get_mut(prim)).*Field = static_cast<std::uint8_t>(value);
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
  const ArgReader in = logged(args, "prim_set_op");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  auto p = prims_of(world).get_mut(prim);
  if (p->type != PrimType::PrimTypeSprt) return Variant();
  const Variant& op_x = in[1];
  const Variant& op_y = in[2];
  if (op_x.is_int()) p->op_x = low16(op_x.as_int());
  if (op_y.is_int()) p->op_y = low16(op_y.as_int());
  if (op_x.is_int() || op_y.is_int()) p->attr |= kAttrOwnOrigin;
  p->attr |= kAttrChanged;
  return Variant();
}

// angle Int: reduced to 0..3599, else kept. factor Int: both factors take it,
// clamped; else both take the current factor_x.
Result<Variant> prim_set_rs(World& world, SyscallArgs args) {
  const ArgReader in = logged(args, "prim_set_rs");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  const Variant& angle = in[1];
  const Variant& factor = in[2];
  auto p = prims_of(world).get_mut(prim);
  if (angle.is_int()) p->angle = reduce_angle(angle.as_int());
  std::int16_t f = factor.is_int() ? clamp_factor(factor.as_int()) : p->factor_x;
  p->factor_x = f;
  p->factor_y = f;
  p->attr |= kAttrChanged;
  return Variant();
}

// As PrimSetRS, with one factor per axis; a factor that is not an Int keeps its field.
Result<Variant> prim_set_rs2(World& world, SyscallArgs args) {
  const ArgReader in = logged(args, "prim_set_rs2");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  const Variant& angle = in[1];
  const Variant& factor_x = in[2];
  const Variant& factor_y = in[3];
  auto p = prims_of(world).get_mut(prim);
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
  const ArgReader in = logged(args, "prim_hit");
  const std::int32_t prim = VELK_ARG(in.int_in(0, "id", 1, kLastPrim));
  bool ignore_draw = in[1].truthy();
  bool cursor_in;
  std::int32_t cursor_x, cursor_y;
  {
    const InputManager& input = world.input_manager;
    InputManager::Guard guard(input);
    cursor_in = input.cursor_in;
    cursor_x = input.cursor_x;
    cursor_y = input.cursor_y;
  }
  return Variant::from_bool(world.motion_manager.hit_test(prim, ignore_draw, cursor_in, cursor_x, cursor_y));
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
