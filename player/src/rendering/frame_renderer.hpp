// The frame's drawing: keeps the virtual-size target in step with the UI scale,
// renders the "velk virtual pass" (prim tree, dissolve-mask quad, dissolve and
// fade fills, the custom_root tree) and the "velk present pass" (the virtual
// picture letterboxed in the window), dumps listed frames to PNG and reads the
// virtual target back for save thumbnails and dissolve snapshots.
//
// The frame loop calls, once per frame on the main thread:
//   update_target_size(scale)
//   prepare_scene(scene, extras)                  World write lock, which runs
//     release_graph_textures(scene)
//     [restore evicted pixels with texture_is_current()]
//     capture_dissolve_snapshot_if_needed(scene)
//     prepare(scene, extras)
//     evict_uploaded_cpu_pixels(scene)
// and then, without the World lock:
//   capture_thumbnail(w, h)  when a save asks
//   render_virtual_pass()                         keeps the picture when nothing
//                                                 that draws it changed, and starts
//                                                 from a kept picture of the first
//                                                 draws when only later ones changed;
//                                                 draws straight into the window when
//                                                 it has the target's size (then the
//                                                 picture's readers take a copy of it)
//   dump_frame_if_listed(frame_index, overlays)   overlays: the visible dialogs
//   begin_present_pass() -> draw dialogs with its window projection
//   present()
//   [complete a pending save]
// render_frame() runs the same steps in this order for callers without a lock.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rendering/gpu_prim.hpp"
#include "subsystem/resources/graph_buff.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "utils/error.hpp"
#include "velk_render/render_state.hpp"

namespace velk::rendering {

struct CapturedFrame {
  std::vector<std::uint8_t> pixels;  // RGBA8, top row first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PresentPass {
  render::RenderPass pass;
  render::Mat4 window_projection;  // window pixels, origin top left
  render::Mat4 picture_matrix;     // the letterboxed virtual picture
};

// The texture size of the virtual target at a UI scale.
std::pair<std::uint32_t, std::uint32_t> virtual_target_size(std::uint32_t virtual_width,
                                                            std::uint32_t virtual_height, double ui_scale);
// The letterbox: the virtual picture scaled by min(W/vw, H/vh), centred.
render::Mat4 letterbox_matrix(std::uint32_t surface_width, std::uint32_t surface_height,
                              std::uint32_t virtual_width, std::uint32_t virtual_height);
// The inverse of the letterbox: window pixels onto the virtual screen (origin
// top left, y down), then clip space over the virtual size.
render::Mat4 window_to_virtual_matrix(std::uint32_t surface_width, std::uint32_t surface_height,
                                      std::uint32_t virtual_width, std::uint32_t virtual_height);
// Draws the overlays that sit over the letterboxed picture in the present pass
// (the dialogs, laid out in window pixels) into `pass` with `pipeline` and
// `matrix`, which maps window pixels into the pass.
using OverlayDraw = std::function<void(const render::RenderPass& pass, const render::SpritePipeline& pipeline,
                                       const render::Mat4& matrix)>;

// Bilinear (triangle filter) resize of RGBA8 pixels.
std::vector<std::uint8_t> resize_rgba_triangle(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                               std::uint32_t height, std::uint32_t out_width,
                                               std::uint32_t out_height);
// The plain form of the same resize (a float copy of the whole picture after
// the horizontal pass), kept as the reference the fast one is tested against.
std::vector<std::uint8_t> resize_rgba_triangle_plain(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t out_width,
                                                     std::uint32_t out_height);

class FrameRenderer {
 public:
  static Result<std::unique_ptr<FrameRenderer>> create(SDL_Window* window, std::uint32_t virtual_width,
                                                       std::uint32_t virtual_height);
  ~FrameRenderer();

  render::RenderState& state() { return *state_; }
  GpuPrimRenderer& prim_renderer() { return *prim_renderer_; }
  // The virtual picture as it stands: the virtual target, or the copy of the
  // window's picture when the last pass drew straight into the window.
  const render::RenderTarget& window_target() const { return picture(); }
  // Tests and benchmarks: whether a pass may draw straight into the window
  // (on by default); off, every pass draws into the virtual target.
  void allow_window_pass(bool allow) { window_pass_allowed_ = allow; }

  void configure_surface(std::uint32_t width, std::uint32_t height) {
    state_->configure_surface(width, height);
  }
  void update_target_size(double ui_scale);
  void release_graph_textures(MotionManager& scene);
  TextureIsCurrent texture_is_current() const;
  // The virtual target as it stands (the previous frame before the virtual
  // pass), resized to the thumbnail size when that differs.
  CapturedFrame capture_thumbnail(std::uint32_t thumb_width, std::uint32_t thumb_height);
  // A mask dissolve (kind 4 or 5) reads the previous frame back once per serial.
  void capture_dissolve_snapshot_if_needed(const MotionManager& scene);
  void prepare(const MotionManager& scene, const SceneExtras& extras = {});
  void evict_uploaded_cpu_pixels(MotionManager& scene);
  // The steps that read or change the scene, in order: release_graph_textures,
  // capture_dissolve_snapshot_if_needed, prepare, evict_uploaded_cpu_pixels.
  // The frame loop runs them under the World write lock and draws after it
  // released the lock.
  void prepare_scene(MotionManager& scene, const SceneExtras& extras = {});
  void render_virtual_pass();
  // Writes the virtual picture when VELK_DUMP_FRAMES lists this frame. With
  // `overlays` (a dialog is visible) the file shows what the window shows over
  // the game picture: the overlays are drawn over a copy of the picture, which
  // itself stays as the scene drew it (thumbnails, snapshots, the previous frame).
  void dump_frame_if_listed(std::uint64_t frame_index, const OverlayDraw& overlays = {});
  PresentPass begin_present_pass();
  void present();

  void render_frame(MotionManager& scene, std::uint64_t frame_index, const SceneExtras& extras = {});

  // For a frame with time to spare, after it is presented: one step of the
  // drawing states' warm-up (render::RenderState::warm_up_next), then the
  // kept picture of the first draws made for the route the pass takes, so
  // that the first frame keeping one does not wait for a fresh picture's
  // memory (megabytes the driver clears). False once nothing is left; a
  // change of the target or of the route leaves the kept picture to make again.
  bool warm_up_next();
  // The steps still to take.
  std::size_t warm_ups_left() const;

 private:
  FrameRenderer() = default;
  const render::RenderTarget& compose_dump_picture(const OverlayDraw& overlays);
  const render::RenderTarget& picture() const {
    return picture_in_window_copy_ ? *window_picture_ : *state_->window_target;
  }
  // Brings the last picture back into the virtual target when it was drawn
  // into the window.
  void sync_target();
  // Whether this frame's pass can draw straight into the window: the window
  // has the target's size and encoding.
  bool window_pass_possible() const;
  // How many first commands the kept picture holds, when it was made for this
  // target in `storage` (the target's bytes or the window's); else 0.
  std::size_t usable_kept_prefix(render::TargetStorage storage) const;
  // The target of the kept picture for the target of this serial in
  // `storage`; made when the one there is for another target or storage.
  render::RenderTarget& kept_prefix_target(render::TargetStorage storage);
  // The storage of the pass's picture: the window's bytes when the pass draws
  // straight into the window.
  render::TargetStorage pass_storage() const;
  // Whether the kept picture's target is there for this target in `storage`.
  bool has_kept_prefix_target(render::TargetStorage storage) const;
  // The draws from `start` on, the fills among them, into either pass.
  void draw_from(const render::RenderPass& pass, const render::Mat4& projection,
                 const std::optional<GpuPrimRenderer::Cover>& cover, std::size_t start, std::size_t split,
                 std::size_t count);
  // The pass on the window: the same picture, drawn as into the target.
  void render_window_pass(const std::optional<GpuPrimRenderer::Cover>& cover, bool copy_cover,
                          std::size_t split, std::size_t count);

  std::unique_ptr<render::RenderState> state_;
  std::unique_ptr<GpuPrimRenderer> prim_renderer_;
  std::unique_ptr<render::RenderTarget> dump_target_;  // the picture with its overlays, for dumps
  // The picture of the first commands of a frame (GpuPrimRenderer::keep_prefix),
  // made for the target of serial prefix_serial_.
  std::unique_ptr<render::RenderTarget> prefix_target_;
  std::uint64_t prefix_serial_ = 0;
  // The last picture as the window held it (window bytes), when the pass drew
  // straight into the window; picture_in_window_copy_ while the virtual target
  // does not hold it.
  std::unique_ptr<render::RenderTarget> window_picture_;
  bool picture_in_window_copy_ = false;
  // The window holds this frame's picture (until present()).
  bool window_holds_picture_ = false;
  bool window_pass_allowed_ = true;
  render::GpuBuffer fill_quad_;
  render::GpuBuffer fill_indices_;
  std::uint32_t virtual_width_ = 0;
  std::uint32_t virtual_height_ = 0;
  std::array<float, 4> fill1_{};
  std::array<float, 4> fill2_{};
  bool fill1_active_ = false;
  bool fill2_active_ = false;
  // What the virtual target was last drawn from, beside the prim renderer's
  // part: a frame with the same inputs keeps the picture instead of drawing it
  // again. The serial tells the targets apart.
  struct PassInputs {
    std::uint64_t target_serial = 0;
    bool fill1_active = false;
    bool fill2_active = false;
    std::array<float, 4> fill1{};
    std::array<float, 4> fill2{};
    bool operator==(const PassInputs&) const = default;
  };
  std::uint64_t target_serial_ = 0;
  std::optional<PassInputs> drawn_inputs_;
};

}  // namespace velk::rendering
