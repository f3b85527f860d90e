// The CPU half of the prim tree renderer: the tree walk (`collect_tree`), the
// quads of each prim type and their placement (`quad_corners`). It produces
// sprite vertices and draw commands and asks a GraphTextureHost about textures,
// so it runs and is tested without a GPU.
//
// Index
//   [SECTION] placement      quad_corners and the 2D affine behind it
//   [SECTION] quad list      vertices, draw commands, the per-frame quad limit
//   [SECTION] collector      the explicit-stack pre-order walk and quads by type
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "subsystem/resources/color_manager.hpp"
#include "subsystem/resources/graph_buff.hpp"
#include "subsystem/resources/prim.hpp"
#include "velk_render/pipelines.hpp"

namespace velk::rendering {

using render::Mat4;
using render::SpriteVertex;

// [SECTION] placement

// x' = a x + c y + e, y' = b x + d y + f
struct Affine2 {
  float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  Affine2 operator*(const Affine2& o) const {
    return {a * o.a + c * o.b, b * o.a + d * o.b,     a * o.c + c * o.d,
            b * o.c + d * o.d, a * o.e + c * o.f + e, b * o.e + d * o.f + f};
  }
  Mat4 to_mat4() const { return {a, b, 0, 0, c, d, 0, 0, 0, 0, 1, 0, e, f, 0, 1}; }
  static Affine2 translate(float x, float y) { return {1, 0, 0, 1, x, y}; }
  static Affine2 scale(float x, float y) { return {x, 0, 0, y, 0, 0}; }
};

struct V3dCamera {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
};

// The placement of a quad whose local points run over (0..w, 0..h): rotation by
// `angle` tenths of a degree and zoom by factor / 1000 about the origin, or with
// the depth flag a perspective placement seen from the V3D camera.
Affine2 quad_affine(std::uint32_t virtual_width, std::uint32_t virtual_height, const Prim& draw_prim,
                    float parent_x, float parent_y, float own_x, float own_y, float offset_x, float offset_y,
                    float origin_x, float origin_y, const V3dCamera& camera);
Mat4 quad_corners(std::uint32_t virtual_width, std::uint32_t virtual_height, const Prim& draw_prim,
                  float parent_x, float parent_y, float own_x, float own_y, float offset_x, float offset_y,
                  float origin_x, float origin_y, const V3dCamera& camera);

// [SECTION] quad list

enum class QuadSource : std::uint8_t { Graph = 0, White = 1, DissolveMask = 2, PrevFrame = 3 };

struct DrawCmd {
  QuadSource source = QuadSource::White;
  std::uint16_t graph_id = 0;
  std::uint32_t first_vertex = 0;
  std::uint32_t end_vertex = 0;
  std::uint8_t blend = 0;  // 0 alpha, else additive

  bool operator==(const DrawCmd&) const = default;
};

struct TexRect {
  float left = 0, top = 0, right = 1, bottom = 1;
};

// One frame's vertices and commands. Cleared, never freed, between frames.
class QuadList {
 public:
  // Quads beyond this are dropped (with one warning per frame): 1.5 M vertices,
  // 54 MiB of vertex data, far above any real scene.
  static constexpr std::size_t kMaxQuads = 262144;

  QuadList();
  void clear();
  // Six vertices (two triangles) and one command; false when the limit is hit.
  bool push_quad(const Affine2& m, float w, float h, TexRect tex, const std::array<float, 4>& color,
                 QuadSource source, std::uint16_t graph_id, std::uint8_t blend);

  const std::vector<SpriteVertex>& vertices() const { return vertices_; }
  const std::vector<DrawCmd>& draw_cmds() const { return draw_cmds_; }
  std::vector<SpriteVertex>& vertices() { return vertices_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::vector<SpriteVertex> vertices_;
  std::vector<DrawCmd> draw_cmds_;
  bool overflowed_ = false;
};

// [SECTION] collector

enum class HudPrimKind : std::uint8_t { Sprt = 0, Text = 1, Snow = 2 };

// The texture side that the walk consults; the GPU renderer implements it.
class GraphTextureHost {
 public:
  virtual ~GraphTextureHost() = default;
  virtual void note_hud_tile(std::uint16_t prim_id, std::uint16_t graph_id, HudPrimKind kind,
                             const GraphBuff& graph) = 0;
  virtual void ensure_graph_texture(std::uint16_t graph_id, const GraphBuff& graph) = 0;
  virtual bool texture_for_graph(std::uint16_t graph_id) const = 0;
  virtual std::pair<std::uint32_t, std::uint32_t> graph_size(std::uint16_t graph_id,
                                                             const GraphBuff& graph) const = 0;
};

// What a snow prim draws: the state of one snow instance, filled each frame
// from the scene's SnowInstance.
struct SnowFlake {
  float x = 0;
  float y = 0;
  float period = 0;  // 1000 draws at texel size; 0 or less counts as 1000
  std::int32_t variant = 0;
};

struct SnowDrawSource {
  bool running = false;
  std::array<std::int32_t, 18> args{};  // the Snow syscall's arguments 0..17
  std::span<const SnowFlake> flakes;
  std::span<const std::uint16_t> order;  // draw order, indexes into flakes
};

// The scene as the walk reads it.
struct PrimScene {
  const PrimManager* prims = nullptr;
  const ColorManager* colors = nullptr;
  std::span<const GraphBuff> graphs;
  std::span<const SnowDrawSource> snow;  // instance 0 and 1
  V3dCamera camera;
};

class PrimCollector {
 public:
  PrimCollector(std::uint32_t virtual_width, std::uint32_t virtual_height);

  // Starts a pass: every visit state back to unvisited.
  void begin_pass();
  // Walks the tree under `root` in pre-order (siblings in list order) and appends
  // its quads. Bad links are logged and skipped; the walk never recurses.
  void collect_tree(const PrimScene& scene, std::int32_t root, GraphTextureHost& host, QuadList& quads);

  bool needs_prev_frame() const { return needs_prev_frame_; }
  void clear_needs_prev_frame() { needs_prev_frame_ = false; }

 private:
  struct Visit {
    std::int32_t prim_id;
    float parent_x;
    float parent_y;
    std::uint32_t depth;
    bool exit;  // the prim's subtree is done: mark it visited
  };

  // Steps 1-8 for one prim; pushes its children (and exit marker) on the stack.
  void enter(const PrimScene& scene, const Visit& visit, GraphTextureHost& host, QuadList& quads);
  // False when the prim's walk must end (its children are not walked).
  bool emit(const PrimScene& scene, std::int32_t prim_id, std::int32_t draw_id, const Prim& draw, float pos_x,
            float pos_y, float own_x, float own_y, float parent_x, float parent_y, float alpha,
            GraphTextureHost& host, QuadList& quads);
  void emit_snow(const PrimScene& scene, std::int32_t draw_id, const Prim& draw, float pos_x, float pos_y,
                 float alpha, GraphTextureHost& host, QuadList& quads);

  std::uint32_t virtual_width_;
  std::uint32_t virtual_height_;
  std::array<std::uint8_t, kPrimCount> visit_{};
  std::vector<Visit> stack_;
  std::vector<std::int16_t> children_;
  bool needs_prev_frame_ = false;
  bool trace_ = false;
};

}  // namespace velk::rendering
