// The scene container: construction, graph operations called through it, and the
// capture, validation and application of the saved scene.
//
// Index
//   [SECTION] Construction
//   [SECTION] Graph operations
//   [SECTION] Capture
//   [SECTION] Validation
//   [SECTION] Apply
#include "subsystem/resources/motion_manager/mod.hpp"

#include <string>

#include "subsystem/resources/gaiji_save.hpp"
#include "subsystem/resources/scene_log.hpp"
#include "text/text_save.hpp"

namespace velk {

// [SECTION] Construction

MotionManager::MotionManager() : graphs(kGraphCount) {}

// [SECTION] Graph operations

void GraphBuff::unload(MotionManager& scene, std::uint16_t id) {
  // The slot is emptied at once, while its id waits in released_graph_ids until
  // take_released_graph_ids collects it. An id unloaded twice in between is listed twice.
  scene.graphs[id].clear();
  scene.released_graph_ids.push_back(id);
}

// The id indexes `graphs` unchecked, so callers must keep it below kGraphCount.
Result<void> MotionManager::load_graph_from_buff(std::uint16_t id, std::vector<std::uint8_t> rgba,
                                                 std::uint32_t width, std::uint32_t height) {
  return load_from_buff(graphs[id], std::move(rgba), width, height, width, height, 0, 0, 0.0f);
}

void MotionManager::graph_color_tone(std::uint16_t id, std::int32_t r, std::int32_t g, std::int32_t b,
                                     const PackReader& reader) {
  GraphBuff& graph = graphs[id];
  // The tone works on CPU pixels, which evict_uploaded_cpu_pixels may have dropped, so they are
  // restored first. If that fails, the error is logged and the tone is not applied.
  auto restored = graph.load_graph(reader);
  if (!restored) {
    scene_log_error(
        "velk::subsystem::resources::motion_manager",
        fmt::format("graph_color_tone: failed to restore pixels for graph {}: {:?}", id, restored.error()));
    return;
  }
  graph.apply_color_tone(r, g, b);
}

// Sets the changed bit on prims that show the graph directly: sprites by src_id, and texts by
// slot, where text slot n shows graph kTextGraphFirst + n. The cast to unsigned turns an index of
// -1 into 65535, so the slot count test rejects it. Prim 0 is not examined, and `sprt` links are
// not followed.
void MotionManager::mark_prims_showing_graph(std::uint16_t id) {
  for (std::int32_t i = 1; i < static_cast<std::int32_t>(kPrimCount); ++i) {
    auto p = prims.get_mut(i);
    bool shows =
        (p->type == PrimType::PrimTypeSprt && p->src_id == static_cast<std::int32_t>(id)) ||
        (p->type == PrimType::PrimTypeText && static_cast<std::uint16_t>(p->text_index) < kTextSlotCount &&
         kTextGraphFirst + static_cast<std::uint16_t>(p->text_index) == id);
    if (shows) p->attr |= kAttrChanged;
  }
}

bool MotionManager::hit_test(std::int32_t prim, bool ignore_draw, bool cursor_in, std::int32_t x,
                             std::int32_t y) const {
  return prims.hit_test(prim, ignore_draw, cursor_in, x, y, graphs);
}

Result<void> MotionManager::parts_select(std::uint8_t parts_id, std::uint8_t entry,
                                         const PackReader& reader) {
  return parts.borrow()->select(graphs, parts_id, entry, reader);
}

// Swapping with an empty vector clears the member in the same move, so each queued id is handed
// out once.
std::vector<std::uint16_t> MotionManager::take_released_graph_ids() {
  std::vector<std::uint16_t> taken;
  taken.swap(released_graph_ids);
  return taken;
}

void MotionManager::evict_uploaded_cpu_pixels(const TextureIsCurrent& texture_is_current) {
  // The velk:: prefix is required: inside the class the plain name finds this member function, not
  // the free function.
  velk::evict_uploaded_cpu_pixels(graphs, texture_is_current);
}

void MotionManager::restore_evicted_cpu_pixels(const PackReader& reader,
                                               const TextureIsCurrent& texture_is_current) {
  velk::restore_evicted_cpu_pixels(graphs, reader, texture_is_current);
}

// Replaces the containers whole, which ends their motions without writing final values to the
// prims. The two dissolves are left as they are.
void MotionManager::reset_motions() {
  alpha_motions = AlphaMotionContainer();
  normal_moves = NormalMoveContainer();
  rotation_moves = RotationMoveContainer();
  s2_moves = S2MoveContainer();
  z_motions = ZMotionContainer();
  v3d = V3dMotion();
  anims.clear();
  snow = {};
}

// [SECTION] Capture

MotionManagerSnapshotV1 MotionManager::capture_snapshot_v1() const {
  MotionManagerSnapshotV1 s;
  s.colors = colors.items();
  s.prim = prims.capture_snapshot_v1();
  // A slot counts as in use if it is loaded, holds an image or merely has a path. Text slots are
  // left out here; the text state is captured separately in s.text.
  auto saved = [&](std::size_t id) {
    const GraphBuff& g = graphs[id];
    bool in_use = g.loaded != 0 || g.image.has_value() || !g.path.empty();
    bool text_slot = id >= kTextGraphFirst && id <= kTextGraphLast;
    return in_use && !text_slot;
  };
  // Counting first lets the vector be reserved at its exact size.
  std::size_t count = 0;
  for (std::size_t id = 0; id < graphs.size(); ++id) count += saved(id) ? 1 : 0;
  s.graphs.reserve(count);
  // Unused slots are skipped, so an entry's position says nothing about its slot; the id stored
  // with it does.
  for (std::size_t id = 0; id < graphs.size(); ++id) {
    if (saved(id))
      s.graphs.push_back(GraphBuff::capture_snapshot_v1(static_cast<std::uint16_t>(id), graphs[id]));
  }
  s.gaiji = capture_gaiji_snapshot(gaiji);
  s.text = capture_text_snapshot(text);
  s.parts = parts.borrow()->capture_snapshot_v1();
  // The kind is saved unchanged even for a mask dissolve; apply_snapshot_v1 decides which kinds
  // resume. The serial is not saved.
  s.dissolve1.type = dissolve.kind;
  s.dissolve1.color_id = dissolve.color_id;
  s.dissolve1.duration = dissolve.duration;
  s.dissolve1.elapsed = dissolve.elapsed;
  s.dissolve1.progress = dissolve.progress;
  s.dissolve1.area = prim_to_snapshot(dissolve.prim);
  // The mask lives outside `graphs`, so its id is only a filler: 0 passes the range check, and
  // apply_snapshot_v1 never uses it as an index.
  s.dissolve1.mask = GraphBuff::capture_snapshot_v1(0, dissolve_mask_graph);
  s.dissolve2 = Dissolve2SnapshotV1{dissolve2.mode,    dissolve2.color_index, dissolve2.duration,
                                    dissolve2.elapsed, dissolve2.alpha,       dissolve2.chained != 0};
  return s;
}

// [SECTION] Validation

namespace {

// -1 is accepted as well as 0..4095, so an absent link passes.
bool link_ok(std::int16_t id) { return id >= -1 && id < static_cast<std::int16_t>(kPrimCount); }

// `index` serves only to name the prim in the error; the dissolve area, which is no table entry,
// passes 0.
Result<void> validate_prim(const PrimSnapshotV1& p, std::size_t index) {
  for (std::int16_t link : {p.parent, p.sprt, p.prev, p.next, p.first_child, p.last_child}) {
    if (!link_ok(link)) {
      return fail(ErrorKind::InvalidData, "apply_snapshot_v1: prim {} links to prim {} outside -1..4095",
                  index, link);
    }
  }
  return {};
}

// The id check is what allows apply_snapshot_v1 to index its staged graphs by saved id without
// testing again.
Result<void> validate_graph(const GraphBuffSnapshotV1& g) {
  if (g.id >= kGraphCount) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: graph id {} outside 0..4095", g.id);
  }
  if (g.kind > kGraphBuffer) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: graph {} has kind {}", g.id, g.kind);
  }
  return {};
}

// The three tables must have their exact sizes, since a shorter one would leave slots without a
// value.
Result<void> validate_parts(const PartsManagerSnapshotV1& p) {
  if (p.items.size() != kPartsCount) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: {} parts items, expected 64", p.items.size());
  }
  if (p.motions.size() != kPartsMotionCount) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: {} parts switch slots, expected 8",
                p.motions.size());
  }
  if (p.free_slots.size() != kPartsMotionCount) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: parts free-slot stack holds {} slots, expected 8",
                p.free_slots.size());
  }
  for (std::uint8_t slot : p.free_slots) {
    if (slot >= kPartsMotionCount) {
      return fail(ErrorKind::InvalidData, "apply_snapshot_v1: parts free-slot stack names slot {}", slot);
    }
  }
  // `top` is a position in the stack and may equal 8, whereas a slot number must stay below 8.
  if (p.top > kPartsMotionCount) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: parts free-slot stack top {} above 8", p.top);
  }
  for (const auto& item : p.items) {
    if (item.graph_id >= kGraphCount) {
      return fail(ErrorKind::InvalidData, "apply_snapshot_v1: parts item graph id {} outside 0..4095",
                  item.graph_id);
    }
  }
  for (const auto& m : p.motions) {
    if (m.slot >= kPartsMotionCount || m.parts_id >= kPartsCount) {
      return fail(ErrorKind::InvalidData,
                  "apply_snapshot_v1: parts switch slot {} for parts id {} out of range", m.slot, m.parts_id);
    }
  }
  return {};
}

}  // namespace

// Checks sizes, ids and links without touching the scene, and returns the first failure. The
// colour table must hold exactly 256 entries, while the prim list may be shorter than 4096 but not
// longer.
Result<void> validate_snapshot_v1(const MotionManagerSnapshotV1& s) {
  if (s.colors.size() != kColorCount) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: colour table holds {} entries, expected 256",
                s.colors.size());
  }
  if (s.prim.custom_root >= kPrimCount) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: custom root {} outside 0..4095",
                s.prim.custom_root);
  }
  if (s.prim.prims.size() > kPrimCount) {
    return fail(ErrorKind::InvalidData, "apply_snapshot_v1: {} prims, at most 4096", s.prim.prims.size());
  }
  for (std::size_t i = 0; i < s.prim.prims.size(); ++i) VELK_TRY_VOID(validate_prim(s.prim.prims[i], i));
  for (std::uint16_t id : s.prim.prim_ids) {
    if (id >= kPrimCount)
      return fail(ErrorKind::InvalidData, "apply_snapshot_v1: prim id {} outside 0..4095", id);
  }
  for (const auto& g : s.graphs) VELK_TRY_VOID(validate_graph(g));
  // Gaiji graphs and the dissolve mask go through the same id and kind checks as ordinary graphs.
  for (const auto& e : s.gaiji) VELK_TRY_VOID(validate_graph(e.graph));
  VELK_TRY_VOID(validate_graph(s.dissolve1.mask));
  VELK_TRY_VOID(validate_prim(s.dissolve1.area, 0));
  VELK_TRY_VOID(validate_parts(s.parts));
  VELK_TRY_VOID(validate_text_snapshot(s.text));
  return {};
}

// [SECTION] Apply

namespace {

// A slot to restore into that continues the old slot's generation, so the
// renderer never mistakes new pixels for a texture it already holds.
GraphBuff continuation_of(const GraphBuff& old) {
  // The old generation and tone go in before clear(), so clear() works from the old slot's values
  // and not from those of a new one.
  GraphBuff g;
  g.generation = old.generation;
  g.tone_r = old.tone_r;
  g.tone_g = old.tone_g;
  g.tone_b = old.tone_b;
  g.clear();
  return g;
}

}  // namespace

Result<void> MotionManager::apply_snapshot_v1(const MotionManagerSnapshotV1& s, const PackReader& reader) {
  // Must come first: the code below uses saved ids as indexes without checking them.
  VELK_TRY_VOID(validate_snapshot_v1(s));

  // Everything that reads files is restored aside first. An image the scene
  // already holds as loaded (or that this restore has decoded) is copied, not
  // read and inflated again.
  HeldImages held;
  for (const auto& old : graphs) held.add(old);
  held.add(dissolve_mask_graph);
  std::vector<GraphBuff> staged_graphs;
  staged_graphs.reserve(kGraphCount);  // no reallocation: `held` points into it
  // Each slot gets a blank continuation, not just the saved ones. A graph absent from the snapshot
  // therefore ends up empty instead of keeping its old image, and any valid saved id has a slot to
  // restore into.
  for (const auto& old : graphs) staged_graphs.push_back(continuation_of(old));
  // A failure here or in the staging steps below returns while the live graphs, parts, gaiji and
  // mask are still the old ones.
  for (const auto& saved : s.graphs)
    VELK_TRY_VOID(staged_graphs[saved.id].apply_snapshot_v1(saved, reader, &held));
  PartsManager staged_parts;
  VELK_TRY_VOID(staged_parts.apply_snapshot_v1(s.parts, reader));
  GaijiStore staged_gaiji = VELK_TRY(restore_gaiji_store(s.gaiji, reader));
  GraphBuff staged_mask = continuation_of(dissolve_mask_graph);
  // The mask is restored before `graphs` is replaced, because `held` was filled from the old
  // graphs and is still needed here.
  VELK_TRY_VOID(staged_mask.apply_snapshot_v1(s.dissolve1.mask, reader, &held));

  // Nothing below can fail.
  colors.replace(s.colors);
  prims.apply_snapshot_v1(s.prim);
  // From here on the old graphs are gone, so no restore that takes `held` may follow.
  graphs = std::move(staged_graphs);
  apply_text_snapshot(text, s.text);
  *parts.borrow_mut() = std::move(staged_parts);
  gaiji = std::move(staged_gaiji);
  // A mask dissolve is not resumed: its rule image is restored, its run is not.
  dissolve.kind = s.dissolve1.type < 4 ? s.dissolve1.type : 0;
  // The remaining fields are copied even when the kind was dropped. A saved type 5 becomes 0, and
  // the next tick_dissolve sets progress to 0; a type 3 saved at 400 of 1000 ms carries on from
  // 400.
  dissolve.color_id = static_cast<std::uint8_t>(s.dissolve1.color_id);
  dissolve.duration = s.dissolve1.duration;
  dissolve.elapsed = s.dissolve1.elapsed;
  dissolve.progress = s.dissolve1.progress;
  dissolve.prim = prim_from_snapshot(s.dissolve1.area);
  dissolve_mask_graph = std::move(staged_mask);
  // The mode is not range-checked here; tick_dissolve2 turns an unknown one into 0.
  dissolve2.mode = s.dissolve2.mode;
  dissolve2.chained = s.dissolve2.chained ? 1 : 0;
  dissolve2.elapsed = s.dissolve2.elapsed;
  dissolve2.alpha = s.dissolve2.alpha;
  // A saved duration of 0 is stored as 1, the same value tick_dissolve2 would use for it.
  dissolve2.duration = s.dissolve2.duration == 0 ? 1 : s.dissolve2.duration;
  dissolve2.color_index = s.dissolve2.color_id;
  // The snapshot holds no running prim motions, so those of the replaced scene are dropped;
  // otherwise they would go on moving the restored prims.
  reset_motions();
  return {};
}

}  // namespace velk
