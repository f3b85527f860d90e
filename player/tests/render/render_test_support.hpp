// A texture host without a GPU, and helpers to build prim scenes for the tests.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "rendering/prim_quads.hpp"
#include "subsystem/resources/motion_manager/dissolve.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "utils/logger.hpp"

namespace velk::render_test {

// Appends child under parent without changing the parent's type.
inline void link_child(MotionManager& scene, int parent, int child) {
  // The whole parent is copied first and written back after attach_child, which undoes its other
  // changes to the parent. The two child links must come from the new state, or the write-back
  // would drop the child just appended. The parent must already exist.
  Prim saved = *scene.prims.get(parent);
  scene.prims.attach_child(parent, child);
  auto p = scene.prims.get_mut(parent);
  saved.first_child = p->first_child;
  saved.last_child = p->last_child;
  *p = saved;
}

// "Uploads" every graph that holds pixels.
class FakeTextureHost : public rendering::GraphTextureHost {
 public:
  void note_hud_tile(std::uint16_t, std::uint16_t, rendering::HudPrimKind, const GraphBuff&) override {}
  // Nothing in this class removes an id, so texture_for_graph stays true for a graph whose image
  // is dropped later.
  void ensure_graph_texture(std::uint16_t id, const GraphBuff& graph) override {
    if (graph.image.has_value()) uploaded.insert(id);
  }
  bool texture_for_graph(std::uint16_t id) const override { return uploaded.count(id) != 0; }
  std::pair<std::uint32_t, std::uint32_t> graph_size(std::uint16_t, const GraphBuff& graph) const override {
    if (!graph.image) return {0, 0};
    return {graph.image->width, graph.image->height};
  }
  std::set<std::uint16_t> uploaded;
};

inline void make_tile(MotionManager& scene, int id, int parent, int x, int y, int w, int h, int colour,
                      std::uint8_t alpha = 255) {
  // A negative parent leaves the prim unlinked, as a custom root needs. Linking comes before the
  // fields are set, so the values below stand whatever attach_child does to the child.
  if (parent >= 0) link_child(scene, parent, id);
  scene.prims.set_type(id, PrimType::PrimTypeTile);
  auto p = scene.prims.get_mut(id);
  p->draw = 1;
  p->alpha = alpha;
  p->x = static_cast<std::int16_t>(x);
  p->y = static_cast<std::int16_t>(y);
  p->w = static_cast<std::int16_t>(w);
  p->h = static_cast<std::int16_t>(h);
  // This is an index into scene.colors, not a colour value.
  p->tile = static_cast<std::int16_t>(colour);
}

// The dissolve held still as a fill of colour `colour` at strength `progress`.
inline void fade_to_colour(MotionManager& scene, std::uint8_t colour, float progress) {
  scene.dissolve.kind = kDissolveStatic;
  scene.dissolve.color_id = colour;
  scene.dissolve.progress = progress;
}

inline void make_group(MotionManager& scene, int id, int parent, int x, int y) {
  if (parent >= 0) link_child(scene, parent, id);
  scene.prims.set_type(id, PrimType::PrimTypeGroup);
  auto p = scene.prims.get_mut(id);
  p->draw = 1;
  p->alpha = 255;
  // Children are placed relative to this: a sprite at (3, 4) in a group at (10, 20) shows at (13,
  // 24).
  p->x = static_cast<std::int16_t>(x);
  p->y = static_cast<std::int16_t>(y);
}

inline void make_sprite(MotionManager& scene, int id, int parent, int x, int y, int graph) {
  if (parent >= 0) link_child(scene, parent, id);
  scene.prims.set_type(id, PrimType::PrimTypeSprt);
  auto p = scene.prims.get_mut(id);
  p->draw = 1;
  p->alpha = 255;
  p->x = static_cast<std::int16_t>(x);
  p->y = static_cast<std::int16_t>(y);
  // A graph of -1 survives the cast and shows the previous frame's picture instead of a graph.
  p->src_id = static_cast<std::int16_t>(graph);
}

// A w x h RGBA picture of one colour as graph `id`.
inline void fill_graph(MotionManager& scene, int id, std::uint32_t w, std::uint32_t h, std::uint8_t r,
                       std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), {r, g, b, a});
  (void)load_from_buff(scene.graphs[static_cast<std::size_t>(id)], std::move(rgba), w, h, w, h, 0, 0, 0.0f);
  scene.graphs[static_cast<std::size_t>(id)].loaded = 1;
}

// Collects the log lines written while alive.
struct LogLines {
  std::vector<std::string> lines;
  // The callback holds this, so the object must stay where it was built. Declared after lines,
  // capture is destroyed first, while the vector it writes to still exists.
  ScopedLogCapture capture{
      [this](LogLevel, std::string_view, std::string_view message) { lines.emplace_back(message); }};
  int count(std::string_view text) const {
    int n = 0;
    // Whole lines are compared, so a message that merely contains the text is not counted.
    for (const auto& line : lines) n += line == text ? 1 : 0;
    return n;
  }
};

}  // namespace velk::render_test
