// The graph syscalls: GraphLoad (also registered as GraphLoad2) puts an HZC1
// image from the packs into a graph slot or empties the slot, GraphRGB tones a
// graph, and PrimSetClip sizes a prim to the logical window.
//
// Arguments are checked in order, kind first, then range; the first failure
// logs at error level (the debug form for a wrong kind, the integer read as
// unsigned for an Int out of range), changes nothing and returns Nil.
// GraphLoad's read and decode errors are the only errors handed back to the
// dispatcher, which the interpreter logs as a syscall error and replaces by Nil.
#include <cstdint>
#include <optional>
#include <string_view>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

using scene_args::int_in;

constexpr const char* kTarget = "velk::subsystem::components::syscalls::graph";
constexpr std::int32_t kLastGraph = 4095;
constexpr std::int32_t kLastClipPrim = 1023;
constexpr std::int32_t kNeutralTone = 100;
constexpr std::int32_t kMaxTone = 200;

// The argument shows as its debug form for a wrong kind and as the integer read
// as unsigned for an Int out of range (only ids have a range).
void log_invalid(std::string_view op, std::string_view arg, const Variant& v) {
  VELK_ERROR(kTarget, "{}: invalid {} : {}", op, arg, scene_args::shown_unsigned(v));
}

// For arguments where every Int is accepted: only a wrong kind is refused.
void log_invalid_kind(std::string_view op, std::string_view arg, const Variant& v) {
  VELK_ERROR(kTarget, "{}: invalid {} : {}", op, arg, v.debug());
}

std::optional<std::uint16_t> checked_graph_id(std::string_view op, const Variant& v) {
  auto id = int_in(v, 0, kLastGraph);
  if (!id) {
    log_invalid(op, "id", v);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*id);
}

// GraphLoad (graph, path): a Nil path empties the slot; a text path loads the
// HZC1 file at it. A failed read or decode keeps the slot's previous image and
// is handed back as the handler's error.
Result<Variant> graph_load(World& world, SyscallArgs args) {
  constexpr std::string_view kOp = "graph_load";
  auto id = checked_graph_id(kOp, syscall_arg(args, 0));
  if (!id) return Variant();
  const Variant& path = syscall_arg(args, 1);
  if (path.is_nil()) {
    GraphBuff::unload(world.motion_manager, *id);
    return Variant();
  }
  if (!path.is_text()) {
    log_invalid_kind(kOp, "path", path);
    return Variant();
  }
  auto bytes = world.vfs.read_timed(path.text());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto loaded = load_nvsg_single(world.motion_manager.graphs[*id], path.text(), *bytes);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  world.motion_manager.mark_prims_showing_graph(*id);
  return Variant();
}

// GraphRGB (graph, r, g, b): each channel must be an Int; one outside 0..200
// counts as neutral (100). Evicted pixels are read back before the tone.
Result<Variant> graph_rgb(World& world, SyscallArgs args) {
  constexpr std::string_view kOp = "graph_rgb";
  auto id = checked_graph_id(kOp, syscall_arg(args, 0));
  if (!id) return Variant();
  std::int32_t tone[3];
  constexpr std::string_view kChannels[3] = {"r", "g", "b"};
  for (std::size_t c = 0; c < 3; ++c) {
    const Variant& v = syscall_arg(args, c + 1);
    if (!v.is_int()) {
      log_invalid_kind(kOp, kChannels[c], v);
      return Variant();
    }
    tone[c] = int_in(v, 0, kMaxTone).value_or(kNeutralTone);
  }
  world.motion_manager.graph_color_tone(*id, tone[0], tone[1], tone[2], pack_reader_from(world.vfs));
  return Variant();
}

// PrimSetClip (prim): u, v := 0 and w, h := the window's size in script units;
// type and attr bits 0..2 stay. Prims outside 1..1023 are refused silently.
Result<Variant> prim_set_clip(World& world, SyscallArgs args) {
  auto prim = int_in(syscall_arg(args, 0), 1, kLastClipPrim);
  if (!prim) return Variant();
  WindowSize size = scaled_window_size(world);
  auto p = world.motion_manager.prims.get_mut(*prim);
  p->u = 0;
  p->v = 0;
  p->w = static_cast<std::int16_t>(static_cast<std::uint16_t>(size.width));
  p->h = static_cast<std::int16_t>(static_cast<std::uint16_t>(size.height));
  p->attr |= kAttrChanged;
  return Variant();
}

}  // namespace

void register_graph_syscalls(SyscallRegistry& registry) {
  auto load = std::make_shared<FnSyscall>(graph_load);
  registry.add("GraphLoad", load);
  registry.add("GraphLoad2", load);
  registry.add("GraphRGB", graph_rgb);
  registry.add("PrimSetClip", prim_set_clip);
}

}  // namespace velk
