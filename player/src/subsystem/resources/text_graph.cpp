/*
 * Carries the text slots' rasterised pixels into the graphs that prims show, one graph per slot
 * counted from kTextGraphFirst. An update advances the text by the elapsed time, finds the slots
 * that are fading out, syncs the others and then collects the finished waits. A complete raster
 * gives its pixel buffer to the graph and takes the graph's old one in return, while a partial
 * raster stays with the slot and only updates the graph.
 */
#include "subsystem/resources/text_graph.hpp"

#include <algorithm>

#include "subsystem/resources/motion_manager/mod.hpp"
#include "text/font_registry.hpp"
#include "text/slot_raster.hpp"
#include "text/text_limits.hpp"

namespace velk {

std::uint32_t text_slots_fading_out(const MotionManager& scene) {
  std::vector<std::int32_t> fading;
  for (const AlphaMotion& motion : scene.alpha_motions.slots) {
    // Only a running motion towards a lower alpha counts: 255 to 0 does, 0 to 255 or an unchanged
    // value does not.
    if (scene.alpha_motions.running(motion) && motion.dst < motion.src) fading.push_back(motion.prim_id);
  }
  if (fading.empty()) return 0;
  auto is_fading = [&fading](std::int32_t id) {
    return std::find(fading.begin(), fading.end(), id) != fading.end();
  };
  std::uint32_t mask = 0;
  for (std::int32_t id = 1; id < static_cast<std::int32_t>(kPrimCount); ++id) {
    const auto prim = scene.prims.get(id);
    if (prim->type != PrimType::PrimTypeText || prim->text_index < 0 ||
        static_cast<std::size_t>(prim->text_index) >= kTextSlotCount)
      continue;
    // One bit per slot, so slot 3 gives 8; the 32-bit mask cannot hold a slot number above 31.
    const std::uint32_t bit = std::uint32_t{1} << prim->text_index;
    // Several prims may show the same slot; one that fades, itself or through an ancestor, is
    // enough.
    if ((mask & bit) != 0) continue;
    // The prim and its ancestors, bounded so that a loop in the links ends.
    std::int32_t at = id;
    for (std::size_t steps = 0; at >= 0 && steps < kPrimCount; ++steps) {
      if (is_fading(at)) {
        mask |= bit;
        break;
      }
      at = scene.prims.get(at)->parent;
    }
  }
  return mask;
}

Result<void> sync_text_slot_graph(MotionManager& scene, const FontRegistry& fonts, std::uint32_t slot,
                                  bool force, std::uint32_t fading_mask) {
  // A fading slot is not rasterised, even with force, so its graph keeps the image it has while
  // the fade runs.
  if (slot >= kTextSlotCount || (fading_mask & (std::uint32_t{1} << slot)) != 0) return {};
  std::vector<TextItem>& items = scene.text.items;
  const RasterOutcome outcome = VELK_TRY(rasterize_slot_if_needed(items, slot, fonts, &scene.gaiji, force));
  const auto graph_id = static_cast<std::uint16_t>(kTextGraphFirst + slot);
  GraphBuff& graph = scene.graphs.at(graph_id);
  if (outcome.status == RasterStatus::Idle) return {};
  if (outcome.status == RasterStatus::Cleared) {
    if (graph.image || graph.loaded != 0) {
      GraphBuff::unload(scene, graph_id);
      scene.mark_prims_showing_graph(graph_id);
    }
    return {};
  }
  // Compared while graph.image still has the old size, before the new pixels go in below.
  if (graph.loaded != 0 && graph.image &&
      (graph.image->width != outcome.width || graph.image->height != outcome.height))
    scene.released_graph_ids.push_back(graph_id);
  TextItem& item = items[slot];
  if (!item.loaded || item.raster.visible.empty()) return {};
  if (outcome.status == RasterStatus::Complete) {
    std::vector<std::uint8_t> pixels = std::move(item.raster.visible);
    item.raster.visible.clear();
    item.raster.handed_over = true;
    if (reveal_finished(item)) {
      item.raster.release_full();
      item.raster.segments.clear();
      // The reveal count can pass the text's length: revealed 50 of total 12 gives drawn 12.
      item.raster.drawn = std::min(item.revealed, item.total);
    }
    // The image the graph showed until now is replaced: its memory becomes
    // the slot's next visible surface instead of going back to the heap.
    std::vector<std::uint8_t> previous;
    if (graph.image && graph.image->layout == PixelLayout::Rgba8) previous = std::move(graph.image->pixels);
    auto loaded =
        load_from_buff(graph, std::move(pixels), outcome.width, outcome.height, outcome.layout_width,
                       outcome.layout_height, outcome.offset_x, outcome.offset_y, outcome.scale);
    if (!loaded) {
      if (graph.image) graph.image->pixels = std::move(previous);
      return loaded;
    }
    // clear() drops the old pixels but keeps their capacity, so the slot's surface is empty yet
    // can be refilled without a new allocation.
    previous.clear();
    item.raster.visible = std::move(previous);
  } else {
    auto updated =
        graph.update_from_buff(item.raster.visible, outcome.width, outcome.height, outcome.layout_width,
                               outcome.layout_height, outcome.offset_x, outcome.offset_y, outcome.scale);
    if (!updated) return updated;
  }
  scene.mark_prims_showing_graph(graph_id);
  return {};
}

std::vector<std::uint32_t> update_text_slots(MotionManager& scene, std::int64_t dt,
                                             std::int32_t default_speed, const FontRegistry& fonts) {
  scene.text.advance_slots(dt, default_speed);
  const std::uint32_t mask = text_slots_fading_out(scene);
  // The result is dropped so that a slot that fails does not keep the later ones from being
  // synced.
  for (std::uint32_t slot = 0; slot < kTextSlotCount; ++slot)
    (void)sync_text_slot_graph(scene, fonts, slot, false, mask);
  return scene.text.collect_finished_waits();
}

}  // namespace velk
