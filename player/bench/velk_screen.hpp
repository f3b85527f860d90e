// VelkScreen: a hidden window of a bench scene's size with velk's frame
// renderer, for the benchmarks that draw through the real renderer.
#pragma once

#include <SDL.h>

#include <memory>
#include <utility>

#include "anchors.hpp"
#include "bench_scenes.hpp"
#include "rendering/frame_renderer.hpp"
#include "velk_render/gpu_context.hpp"

namespace velk::bench {

struct VelkScreen {
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  std::unique_ptr<rendering::FrameRenderer> renderer;

  VelkScreen() = default;
  VelkScreen(const VelkScreen&) = delete;
  VelkScreen& operator=(const VelkScreen&) = delete;
  ~VelkScreen() { close(); }

  bool open(const char* title, SceneSize size) {
    if (!open_video()) return false;
    render::set_gl_window_attributes();
    window = SDL_CreateWindow(title, 0, 0, static_cast<int>(size.width), static_cast<int>(size.height),
                              SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window == nullptr) return false;
    auto made = rendering::FrameRenderer::create(window, size.width, size.height);
    if (!made) return false;
    renderer = std::move(*made);
    context = SDL_GL_GetCurrentContext();
    return true;
  }

  void make_current() { SDL_GL_MakeCurrent(window, context); }

  // The renderer's GL objects go with its context current, then the window.
  void close() {
    if (context != nullptr) SDL_GL_MakeCurrent(window, context);
    renderer.reset();
    if (window != nullptr) SDL_DestroyWindow(window);
    window = nullptr;
    context = nullptr;
  }
};

}  // namespace velk::bench
