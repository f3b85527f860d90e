/*
 * Turns a tree of prims into one flat list of textured quads, working from an explicit stack.
 * collect_tree pops one visit at a time; enter checks the prim, follows its link to the prim that
 * supplies the looks, has emit append the quads, then pushes the children with the summed
 * position. The visit states are shared by all walks of a pass, so begin_pass has to run before
 * the first of them, and QuadList::clear before a new frame's quads. Vertices are already placed
 * in virtual screen coordinates, and the draw commands keep the walk order.
 */
#include "rendering/prim_quads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "text/text_limits.hpp"
#include "trace.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "velk_render/srgb.hpp"

namespace velk::rendering {

namespace {

constexpr std::string_view kLog = "velk::rendering::gpu_prim";
// Bounds on tree nesting and on the length of a sprt chain; going past either is logged and drops
// the prim with its subtree.
constexpr std::uint32_t kMaxDepth = 4096;
constexpr std::uint32_t kMaxLinks = 4096;

}  // namespace

// [SECTION] placement

Affine2 quad_affine(std::uint32_t virtual_width, std::uint32_t virtual_height, const Prim& draw_prim,
                    float parent_x, float parent_y, float own_x, float own_y, float offset_x, float offset_y,
                    float origin_x, float origin_y, const V3dCamera& camera) {
  // An angle of 900 gives theta = -pi/2, which sends the local point (1, 0) to (0, -1).
  float theta = static_cast<float>(draw_prim.angle) * (-2.0f * std::numbers::pi_v<float>) / 3600.0f;
  float cs = std::cos(theta);
  float sn = std::sin(theta);
  Affine2 rotate{cs, sn, -sn, cs, 0, 0};
  float pos_x = parent_x + own_x;
  float pos_y = parent_y + own_y;
  // Moves the origin point to (0, 0), so that the rotation and zoom that follow leave it in place.
  Affine2 to_origin = Affine2::translate(offset_x - origin_x, offset_y - origin_y);
  if ((draw_prim.attr & kAttrDepth) == 0) {
    Affine2 zoom = Affine2::scale(static_cast<float>(draw_prim.factor_x) / 1000.0f,
                                  static_cast<float>(draw_prim.factor_y) / 1000.0f);
    // The product applies from right to left: rotation comes before zoom, so unequal factors
    // stretch along the screen axes, not the quad's own. At angle 0 and factors of 1000 the origin
    // cancels out and the quad lands at pos + offset.
    return Affine2::translate(pos_x + origin_x, pos_y + origin_y) * zoom * rotate * to_origin;
  }
  float dz = static_cast<float>(draw_prim.z) - static_cast<float>(camera.z);
  // dz and both factors are divisors below, so values near zero are replaced by 1.
  if (std::fabs(dz) < 0.001f) dz = 1.0f;
  float fx = static_cast<float>(draw_prim.factor_x);
  float fy = static_cast<float>(draw_prim.factor_y);
  if (std::fabs(fx) < 1e-6f) fx = 1.0f;
  if (std::fabs(fy) < 1e-6f) fy = 1.0f;
  Affine2 centre =
      Affine2::translate(static_cast<float>(virtual_width) / 2.0f, static_cast<float>(virtual_height) / 2.0f);
  Affine2 perspective = Affine2::scale(fx / dz, fy / dz);
  // The perspective scale multiplies this shift by fx / dz, so fx cancels and the camera moves the
  // prim by 1000 * camera.x / dz. With a factor of 1000, a dz of 1000 draws at full size and 2000
  // at half size, with half the camera shift. The origin is not added back here: it is the origin
  // point itself that lands on the placed position.
  Affine2 place = Affine2::translate(pos_x - 1000.0f * (static_cast<float>(camera.x) / fx),
                                     pos_y - 1000.0f * (static_cast<float>(camera.y) / fy));
  return centre * perspective * place * rotate * to_origin;
}

Mat4 quad_corners(std::uint32_t virtual_width, std::uint32_t virtual_height, const Prim& draw_prim,
                  float parent_x, float parent_y, float own_x, float own_y, float offset_x, float offset_y,
                  float origin_x, float origin_y, const V3dCamera& camera) {
  return quad_affine(virtual_width, virtual_height, draw_prim, parent_x, parent_y, own_x, own_y, offset_x,
                     offset_y, origin_x, origin_y, camera)
      .to_mat4();
}

// [SECTION] quad list

QuadList::QuadList() {
  // Room for 1024 quads at six vertices each, matching the commands reserved below.
  vertices_.reserve(6144);
  draw_cmds_.reserve(1024);
}

void QuadList::clear() {
  vertices_.clear();
  draw_cmds_.clear();
  overflowed_ = false;
}

bool QuadList::push_quad(const Affine2& m, float w, float h, TexRect tex, const std::array<float, 4>& color,
                         QuadSource source, std::uint16_t graph_id, std::uint8_t blend) {
  if (draw_cmds_.size() >= kMaxQuads) {
    if (!overflowed_) {
      VELK_WARN_REPEATED(kLog, "quad limit of {} reached: the rest of this frame is not drawn", kMaxQuads);
      overflowed_ = true;
    }
    // Nothing has been appended at this point, so vertices and commands stay in step.
    return false;
  }
  auto vertex = [&](float px, float py, float u, float v) {
    return SpriteVertex{m.a * px + m.c * py + m.e,
                        m.b * px + m.d * py + m.f,
                        0.0f,
                        color[0],
                        color[1],
                        color[2],
                        color[3],
                        u,
                        v};
  };
  auto first = static_cast<std::uint32_t>(vertices_.size());
  // Bottom left, top left, bottom right, then bottom right, top left, top right: both triangles
  // wind the same way.
  vertices_.push_back(vertex(0, h, tex.left, tex.bottom));
  vertices_.push_back(vertex(0, 0, tex.left, tex.top));
  vertices_.push_back(vertex(w, h, tex.right, tex.bottom));
  vertices_.push_back(vertex(w, h, tex.right, tex.bottom));
  vertices_.push_back(vertex(0, 0, tex.left, tex.top));
  vertices_.push_back(vertex(w, 0, tex.right, tex.top));
  // The end is exclusive: the third quad covers vertices 12 up to, but not including, 18.
  draw_cmds_.push_back(DrawCmd{source, graph_id, first, first + 6, blend});
  return true;
}

// [SECTION] collector

PrimCollector::PrimCollector(std::uint32_t virtual_width, std::uint32_t virtual_height)
    : virtual_width_(virtual_width), virtual_height_(virtual_height) {
  stack_.reserve(8192);
  children_.reserve(kPrimCount);
}

// State 0 is unvisited, 1 is entered with its subtree still open, 2 is finished. The states
// outlast a single collect_tree call, so a prim reached from one root is not drawn again from
// another root of the same pass.
void PrimCollector::begin_pass() { visit_.fill(0); }

void PrimCollector::collect_tree(const PrimScene& scene, std::int32_t root, GraphTextureHost& host,
                                 QuadList& quads) {
  trace_ = trace_enabled(TraceKind::Render);
  stack_.clear();
  stack_.push_back(Visit{root, 0.0f, 0.0f, 0, false});
  while (!stack_.empty()) {
    Visit visit = stack_.back();
    stack_.pop_back();
    if (visit.exit) {
      // The marker lies below the prim's children on the stack, so it surfaces only after the
      // whole subtree has been walked.
      visit_[static_cast<std::size_t>(visit.prim_id)] = 2;
      continue;
    }
    enter(scene, visit, host, quads);
  }
}

void PrimCollector::enter(const PrimScene& scene, const Visit& visit, GraphTextureHost& host,
                          QuadList& quads) {
  const std::int32_t prim_id = visit.prim_id;
  // A negative id, as a root may have, ends quietly; one past the table is logged.
  if (prim_id < 0) return;
  if (prim_id >= static_cast<std::int32_t>(kPrimCount)) {
    VELK_ERROR_REPEATED(kLog, "collect_tree: invalid prim_id {}", prim_id);
    return;
  }
  if (visit.depth > kMaxDepth) {
    VELK_ERROR_REPEATED(kLog, "collect_tree: depth overflow at prim_id {}", prim_id);
    return;
  }
  std::uint8_t& state = visit_[static_cast<std::size_t>(prim_id)];
  if (state == 2) return;
  // A prim still open can only be met again from inside its own subtree, so this is a loop and not
  // a second parent.
  if (state == 1) {
    VELK_ERROR_REPEATED(kLog, "collect_tree: cycle detected at prim_id {}", prim_id);
    return;
  }
  state = 1;

  const PrimManager& prims = *scene.prims;
  Prim self = *prims.get(prim_id);
  // Hides the whole subtree, since returning here pushes no children.
  if (self.draw != 1) {
    state = 2;
    return;
  }
  // Position and alpha come from the walked prim, while type, size, angle, factors and flags come
  // from the draw prim. Alpha is not inherited: a visit carries only the parent's position.
  const float own_x = static_cast<float>(self.x);
  const float own_y = static_cast<float>(self.y);
  const float alpha = static_cast<float>(self.alpha) / 255.0f;

  // The sprt chain: the prim is drawn as the prim at the chain's end.
  std::int32_t draw_id = prim_id;
  std::int16_t link = self.sprt;
  std::uint32_t links = 0;
  while (link != kNoPrim) {
    if (links == kMaxLinks) {
      VELK_ERROR_REPEATED(kLog, "collect_tree: sprt chain loops under prim_id {}", prim_id);
      state = 2;
      return;
    }
    ++links;
    // Read as unsigned, a negative link other than kNoPrim becomes a large id (-300 gives 65236),
    // so the single comparison below covers both ends of the range.
    auto unsigned_link = static_cast<std::uint16_t>(link);
    if (unsigned_link >= kPrimCount) {
      VELK_ERROR_REPEATED(kLog, "collect_tree: invalid sprt id {} under prim_id {}", unsigned_link, prim_id);
      state = 2;
      return;
    }
    auto linked = prims.get(unsigned_link);
    // Looser than the test on the walked prim, which needs exactly 1: a link target with any
    // nonzero draw value is accepted.
    if (linked->draw == 0) {
      state = 2;
      return;
    }
    draw_id = unsigned_link;
    link = linked->sprt;
  }
  Prim draw = draw_id == prim_id ? self : *prims.get(draw_id);

  if (trace_) {
    trace_line(
        TraceKind::Render,
        fmt::format("[prim] depth={} prim_id={} draw_id={} parent=({:.2f},{:.2f}) draw_xy=({:.2f},{:.2f}) "
                    "alpha={:.3f} type={} attr=0x{:08X}",
                    visit.depth, prim_id, draw_id, visit.parent_x, visit.parent_y, own_x, own_y, alpha,
                    prim_type_name(draw.type), draw.attr));
  }

  // Children receive this plain sum, so a parent's rotation, zoom or perspective does not carry
  // over to them.
  const float pos_x = visit.parent_x + own_x;
  const float pos_y = visit.parent_y + own_y;
  if (!emit(scene, prim_id, draw_id, draw, pos_x, pos_y, own_x, own_y, visit.parent_x, visit.parent_y, alpha,
            host, quads)) {
    state = 2;
    return;
  }

  // Children of the draw prim, in list order.
  children_.clear();
  std::int16_t child = draw.first_child;
  while (child != kNoPrim) {
    auto unsigned_child = static_cast<std::uint16_t>(child);
    if (unsigned_child >= kPrimCount) {
      VELK_ERROR_REPEATED(kLog, "collect_tree: invalid child id {} under prim_id {}", unsigned_child,
                          prim_id);
      break;
    }
    // A list longer than the prim table must repeat an id. The entries gathered so far are still
    // walked, and the visit states keep repeats from being drawn twice.
    if (children_.size() == kPrimCount) {
      VELK_ERROR_REPEATED(kLog, "collect_tree: child sibling chain too long (possible cycle) at prim_id {}",
                          prim_id);
      break;
    }
    children_.push_back(child);
    child = prims.get(unsigned_child)->next;
  }
  // Pushed before the children so that it pops after them. Children go on in reverse: for 5, 6, 7
  // the stack ends with 7, 6, 5 on top of the marker, so 5 and its whole subtree come before 6.
  stack_.push_back(Visit{prim_id, 0.0f, 0.0f, visit.depth, true});
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    stack_.push_back(Visit{*it, pos_x, pos_y, visit.depth + 1, false});
  }
}

namespace {

// The HUD tile of a prim that draws from graphs: noted for the first graph in range.
struct HudTileNote {
  std::uint16_t prim_id;
  HudPrimKind kind;
  bool pending = true;
};

// A graph a prim draws from, its texture ready.
struct DrawnGraph {
  std::uint16_t id;
  // Refers into the scene's graph table, so it is valid only as long as that storage.
  const GraphBuff& graph;
  std::uint32_t texture_width;
  std::uint32_t texture_height;
};

// The lookup the sprite, text and snow prims share: the graph id must lie in the
// table; the graph's texture is made when missing; a graph without a texture or
// with an empty one draws nothing.
std::optional<DrawnGraph> find_drawn_graph(const PrimScene& scene, std::int64_t graph_id,
                                           GraphTextureHost& host, HudTileNote& note) {
  // The id is 64 bits wide so that a sum such as first graph plus variant cannot wrap before this
  // check.
  if (graph_id < 0 || graph_id >= static_cast<std::int64_t>(scene.graphs.size())) return std::nullopt;
  auto gid = static_cast<std::uint16_t>(graph_id);
  const GraphBuff& graph = scene.graphs[gid];
  // Reported before the texture is looked up, so a graph that ends up without one is still noted.
  // The flag keeps a snow prim with many flakes to a single report.
  if (note.pending) {
    host.note_hud_tile(note.prim_id, gid, note.kind, graph);
    note.pending = false;
  }
  host.ensure_graph_texture(gid, graph);
  if (!host.texture_for_graph(gid)) return std::nullopt;
  auto [tw, th] = host.graph_size(gid, graph);
  if (tw == 0 || th == 0) return std::nullopt;
  return DrawnGraph{gid, graph, tw, th};
}

}  // namespace

// Appends the quads for the draw prim's type. A prim with nothing to draw still returns true so
// that its children are walked; the exception is a wholly clipped sprite. Results of push_quad are
// not passed on, so the walk continues even when the quad limit is reached.
bool PrimCollector::emit(const PrimScene& scene, std::int32_t prim_id, std::int32_t draw_id, const Prim& draw,
                         float pos_x, float pos_y, float own_x, float own_y, float parent_x, float parent_y,
                         float alpha, GraphTextureHost& host, QuadList& quads) {
  const std::array<float, 4> white{1.0f, 1.0f, 1.0f, alpha};
  const bool own_source = (draw.attr & kAttrOwnSource) != 0;
  const bool own_origin = (draw.attr & kAttrOwnOrigin) != 0;
  auto placement = [&](float offset_x, float offset_y, float origin_x, float origin_y) {
    return quad_affine(virtual_width_, virtual_height_, draw, parent_x, parent_y, own_x, own_y, offset_x,
                       offset_y, origin_x, origin_y, scene.camera);
  };

  switch (draw.type) {
    case PrimType::PrimTypeTile: {
      if (draw.w <= 0 || draw.h <= 0) return true;
      // Colour-table values are sRGB; the pipeline works in linear light.
      std::uint32_t packed = scene.colors->get_color(draw.tile);
      // Red sits in the lowest byte and alpha in the highest: 0x80FF0000 is blue at about half
      // alpha. Alpha is a plain fraction and skips the sRGB conversion.
      std::array<float, 4> color{render::srgb_u8_to_linear(packed & 0xff),
                                 render::srgb_u8_to_linear((packed >> 8) & 0xff),
                                 render::srgb_u8_to_linear((packed >> 16) & 0xff),
                                 static_cast<float>(packed >> 24) / 255.0f * alpha};
      // A tile is only translated; angle, factors, origin and the depth flag have no effect on it.
      // All four texture edges are 0.5, so the whole quad samples the middle of the white texture.
      quads.push_quad(Affine2::translate(pos_x, pos_y), draw.w, draw.h, TexRect{0.5f, 0.5f, 0.5f, 0.5f},
                      color, QuadSource::White, 0, draw.blend);
      return true;
    }
    case PrimType::PrimTypeSprt: {
      if (draw.src_id == -1) {
        float w = own_source ? draw.w : static_cast<float>(virtual_width_);
        float h = own_source ? draw.h : static_cast<float>(virtual_height_);
        // Written as negated comparisons so that NaN is rejected as well.
        if (!(w > 0) || !(h > 0) || !(alpha > 0)) return true;
        float ox = own_origin ? draw.op_x : 0.0f;
        float oy = own_origin ? draw.op_y : 0.0f;
        // Stays set until clear_needs_prev_frame is called; begin_pass does not reset it.
        needs_prev_frame_ = true;
        quads.push_quad(placement(0, 0, ox, oy), w, h, TexRect{}, white, QuadSource::PrevFrame, 0,
                        draw.blend);
        return true;
      }
      HudTileNote note{static_cast<std::uint16_t>(draw_id), HudPrimKind::Sprt};
      // Source -2 selects the movie graph; any other negative id fails the range check in the
      // lookup.
      auto found = find_drawn_graph(scene, draw.src_id == -2 ? kMovieGraphId : draw.src_id, host, note);
      if (!found) return true;
      const GraphBuff& graph = found->graph;
      const std::uint16_t gid = found->id;
      const std::uint32_t tw = found->texture_width, th = found->texture_height;
      float start_x = 0, start_y = 0, cut_x = 0, cut_y = 0;
      float size_x = graph.width, size_y = graph.height;
      if (own_source) {
        float req_w = draw.w > 0 ? draw.w : graph.width;
        float req_h = draw.h > 0 ? draw.h : graph.height;
        // The wanted rectangle is measured against the graph's offset. With offset_x 20, u 5 and w
        // 100, dx is -15: reading starts at texel 0, 15 units are cut from the left and at most 85
        // remain. With u 50, dx is 30: reading starts at texel 30 and nothing is cut.
        float dx = static_cast<float>(draw.u) - graph.offset_x;
        float dy = static_cast<float>(draw.v) - graph.offset_y;
        start_x = std::max(dx, 0.0f);
        start_y = std::max(dy, 0.0f);
        cut_x = std::max(-dx, 0.0f);
        cut_y = std::max(-dy, 0.0f);
        size_x = std::min(req_w - cut_x, static_cast<float>(tw) - start_x);
        size_y = std::min(req_h - cut_y, static_cast<float>(th) - start_y);
      }
      if (size_x <= 0 || size_y <= 0) return false;  // wholly clipped: the subtree goes too
      TexRect tex{start_x / tw, start_y / th, (start_x + size_x) / tw, (start_y + size_y) / th};
      float ox = own_origin ? draw.op_x : graph.origin_x;
      float oy = own_origin ? draw.op_y : graph.origin_y;
      quads.push_quad(placement(graph.offset_x + cut_x, graph.offset_y + cut_y, ox, oy), size_x, size_y, tex,
                      white, QuadSource::Graph, gid, draw.blend);
      return true;
    }
    case PrimType::PrimTypeText: {
      // The cast turns -1 into 65535, so one comparison is enough for the slot range.
      auto index = static_cast<std::uint16_t>(draw.text_index);
      if (index >= kTextSlotCount) return true;
      HudTileNote note{static_cast<std::uint16_t>(draw_id), HudPrimKind::Text};
      auto found = find_drawn_graph(scene, std::int64_t{kTextGraphFirst} + index, host, note);
      if (!found) return true;
      const GraphBuff& graph = found->graph;
      const std::uint16_t gid = found->id;
      const std::uint32_t tw = found->texture_width, th = found->texture_height;
      auto placed = clip_sprite_rect(graph, tw, th, own_source, draw.u, draw.v, draw.w, draw.h);
      // Unlike a clipped sprite, a clipped text keeps its children.
      if (!placed) return true;
      TexRect tex{placed->src_x / tw, placed->src_y / th, (placed->src_x + placed->src_w) / tw,
                  (placed->src_y + placed->src_h) / th};
      float ox = own_origin ? draw.op_x : graph.origin_x;
      float oy = own_origin ? draw.op_y : graph.origin_y;
      quads.push_quad(placement(graph.offset_x + placed->dest_x, graph.offset_y + placed->dest_y, ox, oy),
                      placed->dest_w, placed->dest_h, tex, white, QuadSource::Graph, gid, draw.blend);
      return true;
    }
    case PrimType::PrimTypeSnow:
      emit_snow(scene, draw_id, draw, pos_x, pos_y, alpha, host, quads);
      return true;
    case PrimType::PrimTypeNone:
    case PrimType::PrimTypeGroup:
      return true;
  }
  (void)prim_id;
  // Reached when the type holds a value outside the listed cases: nothing is drawn, but the
  // children are walked.
  return true;
}

namespace {

// Needs d_to above d_from, which the caller checks, or the division fails. Depth 1500 between 1000
// and 2000, with alpha going from 255 to 55, gives 155.
float lerp_alpha(float depth, float d_from, float d_to, float a_from, float a_to) {
  return a_from + (a_to - a_from) * (depth - d_from) / (d_to - d_from);
}

}  // namespace

// Draws up to 1024 flakes in the order given by the source, each as its own quad placed relative
// to the prim. Angle, factors, origin and camera are not applied.
void PrimCollector::emit_snow(const PrimScene& scene, std::int32_t draw_id, const Prim& draw, float pos_x,
                              float pos_y, float alpha, GraphTextureHost& host, QuadList& quads) {
  if (draw.src_id < 0 || static_cast<std::size_t>(draw.src_id) >= scene.snow.size()) return;
  const SnowDrawSource& snow = scene.snow[static_cast<std::size_t>(draw.src_id)];
  const auto& arg = snow.args;
  // The sizes in arg[4] and arg[5] must be at least 2 because one is taken off each below, and a
  // positive arg[9] keeps its cast to size_t from wrapping.
  if (!snow.running || arg[9] <= 0 || arg[3] < 0 || arg[4] < 2 || arg[5] < 2) return;
  // At least 1, so the modulo below never divides by zero.
  const std::int32_t variants = arg[6] >= 2 ? arg[6] : 1;
  // Alpha runs from a0 at d0 through a1 at d1 to a2 at d2; the middle pair comes from arguments 16
  // and 17.
  const float d0 = static_cast<float>(arg[7]), d1 = static_cast<float>(arg[16]),
              d2 = static_cast<float>(arg[8]);
  const float a0 = static_cast<float>(arg[14]), a1 = static_cast<float>(arg[17]),
              a2 = static_cast<float>(arg[15]);
  const std::size_t count =
      std::min<std::size_t>({static_cast<std::size_t>(arg[9]), 1024, snow.order.size()});
  HudTileNote note{static_cast<std::uint16_t>(draw_id), HudPrimKind::Snow};
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t index = snow.order[i];
    // A skipped entry still uses up one of the count.
    if (index >= snow.flakes.size()) continue;
    const SnowFlake& flake = snow.flakes[index];
    const float depth = flake.period;
    float flake_alpha = a0;
    // a0 holds up to d0, and for all depths if d1 is not above d0. Past d2 the alpha stays at a2;
    // if d2 is not above d1, a2 applies right after d1.
    if (d1 > d0 && depth > d0) {
      if (depth <= d1) {
        flake_alpha = lerp_alpha(depth, d0, d1, a0, a1);
      } else if (d2 > d1 && depth <= d2) {
        flake_alpha = lerp_alpha(depth, d1, d2, a1, a2);
      } else {
        flake_alpha = a2;
      }
    }
    flake_alpha = std::clamp(flake_alpha, 0.0f, 255.0f) / 255.0f * alpha;
    // With first graph 10 and 3 variants, variant 4 draws graph 11. A graph that cannot be drawn
    // skips just this flake.
    auto found = find_drawn_graph(scene, std::int64_t{arg[3]} + (flake.variant % variants), host, note);
    if (!found) continue;
    const std::uint16_t gid = found->id;
    const std::uint32_t tw = found->texture_width, th = found->texture_height;
    // A period of 2000 halves the flake and 500 doubles it.
    float s = flake.period > 0 ? 1000.0f / depth : 1.0f;
    // The signed 64-bit arithmetic keeps the subtractions from wrapping. An argument of 32 with a
    // 64-texel texture uses 31 texels; a 16-texel texture limits it to 15.
    float sw = static_cast<float>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(arg[4] - 1, std::int64_t{tw} - 1)));
    float sh = static_cast<float>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(arg[5] - 1, std::int64_t{th} - 1)));
    float w = s * sw;
    float h = s * sh;
    // Subtracting half the scaled size makes flake.x and flake.y the centre, so flakes of any
    // scale stay centred on their position.
    Affine2 m = Affine2::translate(pos_x + flake.x - w / 2.0f, pos_y + flake.y - h / 2.0f);
    if (!quads.push_quad(m, w, h, TexRect{0, 0, sw / tw, sh / th}, {1.0f, 1.0f, 1.0f, flake_alpha},
                         QuadSource::Graph, gid, draw.blend)) {
      // Once the list is full, each further push would fail too.
      return;
    }
  }
}

}  // namespace velk::rendering
