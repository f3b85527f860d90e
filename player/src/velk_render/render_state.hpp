// RenderState: the device, the main window's surface and its configuration, the
// three pipelines (their programs built at first use), and the virtual-size
// "Window RenderTarget".
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "utils/error.hpp"
#include "velk_render/gpu_context.hpp"
#include "velk_render/pipelines.hpp"
#include "velk_render/texture.hpp"

namespace velk::render {

struct SurfaceConfiguration {
  std::uint32_t width = 1;  // the client size, 0 replaced by 1
  std::uint32_t height = 1;
  TextureFormat format = TextureFormat::Rgba8UnormSrgb;
  int swap_interval = 1;  // FIFO: wait for vertical blank
};

class RenderState {
 public:
  // Creates the GL context on `window` (made with SDL_WINDOW_OPENGL after
  // set_gl_window_attributes()), makes it current, builds the pipelines and
  // `window_target` of the virtual size.
  static Result<std::unique_ptr<RenderState>> create(SDL_Window* window, std::uint32_t virtual_width,
                                                     std::uint32_t virtual_height);
  ~RenderState();
  RenderState(const RenderState&) = delete;
  RenderState& operator=(const RenderState&) = delete;

  // Stores the new client size (0 -> 1); called on every resize.
  void configure_surface(std::uint32_t width, std::uint32_t height);
  const SurfaceConfiguration& surface() const { return surface_; }
  // Begins the window's pass, cleared to opaque black unless `clear` is false
  // (the caller writes every pixel).
  RenderPass begin_surface_pass(bool clear = true) const;
  // FIFO presentation.
  void present() const;

  const std::shared_ptr<GpuContext>& gpu() const { return gpu_; }
  const SpritePipeline& sprite_pipeline() const { return sprite_pipeline_; }
  const SpritePipeline& surface_sprite_pipeline() const { return surface_sprite_pipeline_; }
  const FillPipeline& fill_pipeline() const { return fill_pipeline_; }
  SDL_Window* window() const { return window_; }

  // Readies one more of the drawing states the frames may meet later (a
  // program, a blend, a filter, a target) so that its first real draw does
  // not stop for it: a software rasterizer builds a shader for each program
  // and state at its first draw, tens of milliseconds each. One state per
  // call, drawn with no pixels on the real targets; false once all are
  // ready. For a frame that has time to spare, after it is presented.
  bool warm_up_next();
  // The states still to ready.
  std::size_t warm_ups_left() const;

  // The virtual screen's target; replaced when the UI scale changes its size.
  std::unique_ptr<RenderTarget> window_target;

 private:
  RenderState();  // defined where WarmUp is complete

  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
  std::shared_ptr<GpuContext> gpu_;
  SpritePipeline sprite_pipeline_;
  SpritePipeline surface_sprite_pipeline_;
  FillPipeline fill_pipeline_;
  SurfaceConfiguration surface_;
  struct WarmUp;
  std::unique_ptr<WarmUp> warm_up_;
  std::size_t warm_up_step_ = 0;
};

}  // namespace velk::render
