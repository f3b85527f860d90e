// The scenes the render benchmarks and their anchors draw, built through the
// scene's own managers:
//   scene_4096  640x480: 64 groups of 63 prims, every other one a 16x16 sprite
//               of one of 16 textures, rotated, the others solid tiles, all at
//               alpha 200; half of the prims move every frame
//   scene_200   1280x720, what a game shows: an opaque full-screen background, three
//               characters, the message window with four text lines, menu
//               buttons and 180 small additive sparkles that turn every frame
//   still_1280  1280x720, one full-screen picture that never changes
// and the quads the prim walk makes of them, so that the SDL anchor draws the
// very same geometry.
#pragma once

#include <cstdint>
#include <vector>

#include "rendering/prim_quads.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"

namespace velk::bench {

struct SceneSize {
  std::uint32_t width;
  std::uint32_t height;
};

// A w x h picture of noise; its alphas vary between 128 and 255 unless `opaque`.
inline void fill_graph(MotionManager& scene, int id, std::uint32_t w, std::uint32_t h, std::uint32_t seed,
                       bool opaque = false) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    x = x * 1664525u + 1013904223u;
    rgba[i] = static_cast<std::uint8_t>(x >> 24);
    rgba[i + 1] = static_cast<std::uint8_t>(x >> 16);
    rgba[i + 2] = static_cast<std::uint8_t>(seed * 40);
    rgba[i + 3] = opaque ? 255 : static_cast<std::uint8_t>(128 + ((x >> 8) & 127));
  }
  (void)load_from_buff(scene.graphs[static_cast<std::size_t>(id)], std::move(rgba), w, h, w, h, 0, 0, 0.0f);
}

inline void prim_common(MotionManager& scene, int id, int parent, PrimType type, int x, int y) {
  scene.prims.attach_child(parent, id);
  scene.prims.set_type(id, type);
  auto p = scene.prims.get_mut(id);
  p->draw = 1;
  p->alpha = 255;
  p->x = static_cast<std::int16_t>(x);
  p->y = static_cast<std::int16_t>(y);
}

inline void sprite(MotionManager& scene, int id, int parent, int x, int y, int graph,
                   std::uint8_t alpha = 255, std::uint8_t blend = 0, int angle = 0) {
  prim_common(scene, id, parent, PrimType::PrimTypeSprt, x, y);
  auto p = scene.prims.get_mut(id);
  p->src_id = static_cast<std::int16_t>(graph);
  p->alpha = alpha;
  p->blend = blend;
  p->angle = static_cast<std::int16_t>(angle);
}

inline void tile(MotionManager& scene, int id, int parent, int x, int y, int w, int h, int colour,
                 std::uint8_t alpha) {
  prim_common(scene, id, parent, PrimType::PrimTypeTile, x, y);
  auto p = scene.prims.get_mut(id);
  p->w = static_cast<std::int16_t>(w);
  p->h = static_cast<std::int16_t>(h);
  p->tile = static_cast<std::int16_t>(colour);
  p->alpha = alpha;
}

inline void group(MotionManager& scene, int id, int parent, int x, int y) {
  prim_common(scene, id, parent, PrimType::PrimTypeGroup, x, y);
}

// [SECTION] 4096 prims

inline constexpr SceneSize kSize4096{640, 480};

inline void build_scene_4096(MotionManager& scene) {
  for (int g = 0; g < 16; ++g) {
    std::vector<std::uint8_t> rgba(32 * 32 * 4, static_cast<std::uint8_t>(g * 15));
    (void)load_from_buff(scene.graphs[static_cast<std::size_t>(g)], std::move(rgba), 32, 32, 32, 32, 0, 0,
                         0.0f);
  }
  scene.colors.item(10) = ColorItem{128, 64, 32, 255};
  int id = 1;
  for (int grp = 0; grp < 64 && id < 4096; ++grp) {
    int gid = id++;
    scene.prims.attach_child(0, gid);
    {
      auto p = scene.prims.get_mut(gid);
      p->draw = 1;
      p->alpha = 255;
      p->x = static_cast<std::int16_t>(grp * 8);
    }
    for (int k = 0; k < 63 && id < 4096; ++k) {
      int child = id++;
      scene.prims.attach_child(gid, child);
      bool is_sprite = k % 2 == 0;
      scene.prims.set_type(child, is_sprite ? PrimType::PrimTypeSprt : PrimType::PrimTypeTile);
      auto p = scene.prims.get_mut(child);
      p->draw = 1;
      p->alpha = 200;
      p->x = static_cast<std::int16_t>(k * 4);
      p->y = static_cast<std::int16_t>(k * 3);
      p->w = 16;
      p->h = 16;
      p->tile = 10;
      p->src_id = static_cast<std::int16_t>(k % 16);
      p->angle = static_cast<std::int16_t>(k * 10);
    }
  }
}

// The VM step's changes: half of the prims move.
inline void move_4096(MotionManager& scene, int frame) {
  for (int id = 1; id < 4096; id += 2) scene.prims.get_mut(id)->x = static_cast<std::int16_t>(frame & 63);
}

// [SECTION] 200 prims

inline constexpr SceneSize kSize200{1280, 720};
inline constexpr int kSparkleFirst = 20;
inline constexpr int kSparkleCount = 180;

inline void build_scene_200(MotionManager& scene) {
  fill_graph(scene, 0, 1280, 720, 1, true);  // background
  for (int c = 0; c < 3; ++c) fill_graph(scene, 1 + c, 400, 640, 2 + c);
  fill_graph(scene, 4, 160, 40, 5);  // button
  fill_graph(scene, 5, 32, 32, 6);   // sparkle
  for (int t = 0; t < 4; ++t) fill_graph(scene, kTextGraphFirst + t, 1100, 40, 7 + t);
  scene.colors.item(20) = ColorItem{20, 30, 60, 255};
  scene.colors.item(21) = ColorItem{200, 180, 120, 255};
  sprite(scene, 1, 0, 0, 0, 0);
  for (int c = 0; c < 3; ++c) sprite(scene, 2 + c, 0, 40 + c * 420, 80, 1 + c);
  tile(scene, 5, 0, 40, 500, 1200, 200, 20, 160);  // message window
  tile(scene, 6, 0, 60, 470, 220, 40, 21, 220);    // name box
  for (int t = 0; t < 4; ++t) {
    scene.prims.attach_child(0, 7 + t);
    scene.prims.set_type(7 + t, PrimType::PrimTypeText);
    auto p = scene.prims.get_mut(7 + t);
    p->draw = 1;
    p->alpha = 255;
    p->x = 80;
    p->y = static_cast<std::int16_t>(520 + t * 42);
    p->text_index = static_cast<std::int16_t>(t);
  }
  group(scene, 11, 0, 1080, 20);  // menu
  for (int b = 0; b < 8; ++b) sprite(scene, 12 + b, 11, 0, b * 48, 4);
  group(scene, kSparkleFirst - 1, 0, 0, 0);
  for (int s = 0; s < kSparkleCount; ++s) {
    sprite(scene, kSparkleFirst + s, kSparkleFirst - 1, (s * 97) % 1240, (s * 53) % 680, 5, 180, 1, s * 20);
  }
}

// The game's per-frame changes: the sparkles turn.
inline void move_200(MotionManager& scene, int frame) {
  for (int s = 0; s < kSparkleCount; ++s) {
    scene.prims.get_mut(kSparkleFirst + s)->angle = static_cast<std::int16_t>((s * 20 + frame * 15) % 3600);
  }
}

// [SECTION] still picture

inline constexpr SceneSize kSizeStill{1280, 720};

inline void build_still(MotionManager& scene) {
  fill_graph(scene, 0, 1280, 720, 9);
  sprite(scene, 1, 0, 0, 0, 0);
}

// [SECTION] the walk's quads

// A texture host for the walk alone: every graph with pixels has a texture.
class AllUploaded : public rendering::GraphTextureHost {
 public:
  void note_hud_tile(std::uint16_t, std::uint16_t, rendering::HudPrimKind, const GraphBuff&) override {}
  void ensure_graph_texture(std::uint16_t, const GraphBuff&) override {}
  bool texture_for_graph(std::uint16_t) const override { return true; }
  std::pair<std::uint32_t, std::uint32_t> graph_size(std::uint16_t, const GraphBuff& g) const override {
    return g.image ? std::pair<std::uint32_t, std::uint32_t>{g.image->width, g.image->height}
                   : std::pair<std::uint32_t, std::uint32_t>{0, 0};
  }
};

// The quads of the scene's main tree, as the renderer's walk makes them.
inline void collect_quads(const MotionManager& scene, SceneSize size, rendering::QuadList& quads) {
  static AllUploaded host;
  rendering::PrimCollector collector(size.width, size.height);
  rendering::PrimScene view{&scene.prims, &scene.colors, scene.graphs, {}, {}};
  quads.clear();
  collector.begin_pass();
  collector.collect_tree(view, 0, host, quads);
}

}  // namespace velk::bench
