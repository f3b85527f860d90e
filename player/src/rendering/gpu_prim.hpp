// GpuPrimRenderer: each frame turns the scene into one vertex buffer of quads
// (the main tree, the dissolve-mask quad, the custom_root tree) and draws them
// in the virtual pass, consecutive quads with the same texture and blend in
// one draw; keeps a texture per graph, cached by generation, and the
// previous-frame copy for sprites that show it. An unchanged scene uploads no
// vertices, and matches_drawn() lets the frame keep the picture it drew.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rendering/mask_dissolve.hpp"
#include "rendering/prim_quads.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "velk_render/gpu_context.hpp"
#include "velk_render/pipelines.hpp"
#include "velk_render/texture.hpp"

namespace velk::rendering {

struct HudPrimTile {
  std::uint64_t generation = 0;
  std::uint16_t prim_id = 0;
  std::uint16_t graph_id = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t tone_r = 0, tone_g = 0, tone_b = 0;
  HudPrimKind kind = HudPrimKind::Sprt;
  std::uint8_t loaded = 0;
  bool cpu_present = false;
};

// Snow sources that replace the scene's own (tests); empty: the scene's snow
// instances. The V3D camera is read from the scene.
struct SceneExtras {
  std::span<const SnowDrawSource> snow;
};

class GpuPrimRenderer final : public GraphTextureHost {
 public:
  GpuPrimRenderer(std::shared_ptr<const render::GpuContext> gpu, std::uint32_t virtual_width,
                  std::uint32_t virtual_height);

  // Stores a read-back of the virtual target as the mask dissolve's snapshot
  // for the current dissolve serial. Pixels shorter than width x height x 4 are dropped.
  void set_dissolve_snapshot(const MotionManager& scene, std::vector<std::uint8_t> pixels,
                             std::uint32_t width, std::uint32_t height);
  bool has_dissolve_snapshot_for(std::uint32_t serial) const {
    return mask_dissolve_.has_snapshot_for(serial);
  }
  // Builds and uploads this frame's quads.
  void prepare_frame(const MotionManager& scene, const SceneExtras& extras = {});
  // Copies the virtual target when a sprite shows the previous frame.
  void capture_prev_frame(const render::RenderTarget& virtual_target);
  // Draws commands [begin, end).
  void draw_range(const render::RenderPass& pass, const render::SpritePipeline& pipeline,
                  const render::Mat4& projection, std::size_t begin, std::size_t end) const;
  // The last of commands [begin, end) that writes every pixel of a pass of
  // the virtual size whatever the pass held: one unrotated quad over the whole
  // pass, drawn without blending (an opaque texture or white under vertex
  // alphas of 1, alpha blending). Nothing drawn before it shows. `copy`: the
  // quad lies texel for texel on the texture under white vertices, so copying
  // its texels (from `x`, `y`) into a target of the virtual size gives the
  // bytes the draw would (the sRGB decode and encode of the draw give each
  // stored value back); `texture` is then the texture to copy from.
  struct Cover {
    std::size_t index = 0;
    GLuint texture = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool copy = false;
  };
  std::optional<Cover> find_cover(std::size_t begin, std::size_t end) const;
  // Whether drawing this frame's commands would give the picture of the last
  // frame marked drawn: the same vertices, commands and texture contents, and
  // no sprite showing the previous frame.
  bool matches_drawn() const;
  // Notes that this frame's commands have been drawn.
  void mark_drawn();
  // Notes that the picture of the last frame marked drawn is this frame's too.
  void mark_kept() { drawn_.frame = frame_; }

  // A picture of the first commands of the main tree, kept to start later
  // frames from when only what follows them changes (a still background and
  // characters under moving sprites, or under a fade).
  // The longest run of commands [0, n) of the main tree, before any sprite of
  // the previous frame or the dissolve mask, that the last frame drew alike:
  // the same commands, vertices and texture contents. 0 unless the last
  // frame was drawn (or kept) and, unless a cover ends before `from` (the
  // first command drawn), its commands cover at least the virtual screen's
  // area (drawing them costs more than copying a picture).
  std::size_t stable_prefix(std::size_t from) const;
  // Notes that the picture of commands [0, n) has been kept.
  void keep_prefix(std::size_t n);
  // n when the picture kept by keep_prefix(n) is that of this frame's
  // commands [0, n); else 0.
  std::size_t kept_prefix() const;

  // Drops the textures of graphs the scene has released.
  void release_graph_textures(std::span<const std::uint16_t> graph_ids);
  // Whether the texture of graph `id` was made from `generation` (eviction hook).
  bool texture_is_current(std::uint16_t id, std::uint64_t generation) const;

  // GraphTextureHost
  void note_hud_tile(std::uint16_t prim_id, std::uint16_t graph_id, HudPrimKind kind,
                     const GraphBuff& graph) override;
  void ensure_graph_texture(std::uint16_t graph_id, const GraphBuff& graph) override;
  bool texture_for_graph(std::uint16_t graph_id) const override;
  std::pair<std::uint32_t, std::uint32_t> graph_size(std::uint16_t graph_id,
                                                     const GraphBuff& graph) const override;

  void hud_prim_tiles(std::span<const GraphBuff> graphs);
  // The texture of graph `id` and the generation it was made from, for the
  // HUD's tile view; none when the graph has no texture.
  struct GraphTextureRef {
    const render::GpuTexture* texture = nullptr;
    std::uint64_t generation = 0;
  };
  std::optional<GraphTextureRef> graph_texture(std::uint16_t id) const;

  std::size_t split() const { return split_; }
  std::size_t draw_cmd_count() const { return quads_.draw_cmds().size(); }
  std::size_t vertex_count() const { return quads_.vertices().size(); }
  std::uint32_t vertex_capacity() const { return vertex_capacity_; }
  std::size_t texture_count() const { return textures_.size(); }
  const std::vector<HudPrimTile>& hud_tiles() const { return hud_tiles_; }
  const QuadList& quads() const { return quads_; }

 private:
  struct CachedTexture {
    std::unique_ptr<render::GpuTexture> texture;
    std::uint64_t generation = 0;
    std::uint64_t epoch = 0;  // texture_epoch_ when its pixels were last written
  };
  // The end of the commands a kept prefix may hold: the main tree up to the
  // first sprite of the previous frame or the dissolve mask.
  std::size_t prefix_limit() const;
  // Whether the texture of `cmd` was last written at or before `epoch`.
  bool texture_written_by(const DrawCmd& cmd, std::uint64_t epoch) const;

  void drop_stale_textures(std::span<const GraphBuff> graphs);
  void update_mask_texture(const MotionManager& scene);
  void upload_vertices();
  // What a command samples: its binding, the texture's stored size, and
  // whether every texel's alpha is 255 (a graph texture known to be opaque).
  struct Sampled {
    render::BindGroup group;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool opaque = false;
  };
  Sampled sampled_for(const DrawCmd& cmd) const;

  std::shared_ptr<const render::GpuContext> gpu_;
  std::uint32_t virtual_width_;
  std::uint32_t virtual_height_;
  MaskDissolve mask_dissolve_;
  QuadList quads_;
  PrimCollector collector_;
  std::vector<HudPrimTile> hud_tiles_;
  bool hud_tiles_enabled_ = false;
  std::size_t hud_tiles_max_ = 0;
  std::unique_ptr<render::GpuTexture> white_texture_;
  std::unique_ptr<render::GpuTexture> mask_texture_;
  std::uint64_t mask_revision_ = 0;
  std::unique_ptr<render::RenderTarget> prev_frame_;
  render::GpuBuffer vertex_buffer_;
  std::uint32_t vertex_capacity_ = 0;
  // What vertex_buffer_ holds: the last frame's vertices (swapped in, not
  // copied), and a serial that rises whenever the buffer's contents change.
  std::vector<SpriteVertex> uploaded_vertices_;
  std::uint64_t vertex_serial_ = 0;
  // Rises whenever a texture the commands may sample is made, rewritten or dropped.
  std::uint64_t texture_epoch_ = 0;
  // Counts prepare_frame calls.
  std::uint64_t frame_ = 0;
  struct Drawn {
    std::uint64_t vertex_serial = 0;
    std::uint64_t texture_epoch = 0;
    std::uint64_t frame = 0;  // the frame that drew (or kept) it
    std::size_t split = 0;
    std::vector<DrawCmd> cmds;
    bool valid = false;
  } drawn_;
  struct KeptPrefix {
    std::vector<DrawCmd> cmds;
    std::vector<SpriteVertex> vertices;
    std::uint64_t texture_epoch = 0;
  } prefix_;
  std::unordered_map<std::uint16_t, CachedTexture> textures_;
  std::vector<std::uint16_t> scratch_ids_;
  std::size_t split_ = 0;
  // The scene's two snow instances as the walk reads them, refilled each frame.
  std::array<SnowDrawSource, 2> snow_sources_;
  std::array<std::array<SnowFlake, 1024>, 2> snow_flakes_{};
  std::array<std::array<std::uint16_t, 1024>, 2> snow_order_{};

  std::span<const SnowDrawSource> snow_from(const MotionManager& scene);
};

}  // namespace velk::rendering
