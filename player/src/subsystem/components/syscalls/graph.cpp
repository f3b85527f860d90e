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
#include <vector>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/arg_reader.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::graph";
constexpr std::int32_t kLastGraph = 4095;
constexpr std::int32_t kLastClipPrim = 1023;
constexpr std::int32_t kNeutralTone = 100;
constexpr std::int32_t kMaxTone = 200;

// Refusals with a message: "<op>: invalid <arg> : {}", a refused Int shown as
// unsigned (only ids have a range), any other kind as its debug form.
ArgReader logged(SyscallArgs args, std::string_view op) {
  return ArgReader(args, kTarget, op, ArgShown::Unsigned);
}

// GraphLoad (graph, path): a Nil path empties the slot; a text path loads the
// HZC1 file at it. A failed read or decode keeps the slot's previous image and
// is handed back as the handler's error.
Result<Variant> graph_load(World& world, SyscallArgs args) {
  const ArgReader in = logged(args, "graph_load");
  const auto id = static_cast<std::uint16_t>(VELK_ARG(in.int_in(0, "id", 0, kLastGraph)));
  if (in[1].is_nil()) {
    GraphBuff::unload(world.motion_manager, id);
    return Variant();
  }
  const std::string_view path = VELK_ARG(in.text(1, "path"));
  auto loaded = world.vfs.load("image", path, [&](const std::vector<std::uint8_t>& bytes) {
    return load_nvsg_single(world.motion_manager.graphs[id], path, bytes);
  });
  if (!loaded) return std::unexpected(std::move(loaded).error());
  world.motion_manager.mark_prims_showing_graph(id);
  return Variant();
}

// GraphRGB (graph, r, g, b): each channel must be an Int; one outside 0..200
// counts as neutral (100). Evicted pixels are read back before the tone.
Result<Variant> graph_rgb(World& world, SyscallArgs args) {
  const ArgReader in = logged(args, "graph_rgb");
  const auto id = static_cast<std::uint16_t>(VELK_ARG(in.int_in(0, "id", 0, kLastGraph)));
  std::int32_t tone[3];
  constexpr std::string_view kChannels[3] = {"r", "g", "b"};
  for (std::size_t c = 0; c < 3; ++c) {
    const std::int32_t v = VELK_ARG(in.any_int(c + 1, kChannels[c]));
    tone[c] = v >= 0 && v <= kMaxTone ? v : kNeutralTone;
  }
  world.motion_manager.graph_color_tone(id, tone[0], tone[1], tone[2], pack_reader_from(world.vfs));
  return Variant();
}

// PrimSetClip (prim): u, v := 0 and w, h := the window's size in script units;
// type and attr bits 0..2 stay. Prims outside 1..1023 are refused silently.
Result<Variant> prim_set_clip(World& world, SyscallArgs args) {
  const std::int32_t prim = VELK_ARG(ArgReader(args).int_in(0, 1, kLastClipPrim));
  WindowSize size = scaled_window_size(world);
  auto p = world.motion_manager.prims.get_mut(prim);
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
