// A hidden SDL window with a GL 3.3 core context for the renderer tests. Without
// an explicit SDL_VIDEODRIVER the tests use SDL's "offscreen" driver (EGL, no X
// server); under Xvfb the pixels are the same.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "rendering/frame_renderer.hpp"
#include "velk_render/gpu_context.hpp"

namespace velk::render_gl_test {

inline void prepare_video_environment() {
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    auto dir = std::filesystem::temp_directory_path() / "velk-render-gl-runtime";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  // Reproducible pixels on machines with a GPU.
  if (std::getenv("LIBGL_ALWAYS_SOFTWARE") == nullptr) setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

class GlTest : public ::testing::Test {
 protected:
  void open(int window_w, int window_h, std::uint32_t virtual_w, std::uint32_t virtual_h) {
    prepare_video_environment();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    render::set_gl_window_attributes();
    window_ =
        SDL_CreateWindow("velk render test", 0, 0, window_w, window_h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    auto renderer = rendering::FrameRenderer::create(window_, virtual_w, virtual_h);
    ASSERT_TRUE(renderer.has_value()) << renderer.error().debug();
    renderer_ = std::move(*renderer);
  }
  void TearDown() override {
    renderer_.reset();
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    // SDL's video stays up for the whole process: unloading the GL driver
    // between tests would leave its allocations without symbols for LeakSanitizer.
  }

  // RGBA of virtual-target pixel (x, y).
  std::array<int, 4> pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t x,
                           std::uint32_t y) const {
    const std::uint8_t* p = &rgba[(std::size_t{y} * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  std::array<int, 4> target_pixel(std::uint32_t x, std::uint32_t y) {
    const auto& t = renderer_->window_target();
    if (pixels_.empty()) pixels_ = t.read_pixels();
    return pixel(pixels_, t.texture_width(), x, y);
  }
  // Renders one frame and keeps the virtual target's pixels.
  void frame(MotionManager& scene, std::uint64_t index = 1, const rendering::SceneExtras& extras = {}) {
    renderer_->render_frame(scene, index, extras);
    pixels_.clear();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  }

  SDL_Window* window_ = nullptr;
  std::unique_ptr<rendering::FrameRenderer> renderer_;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace velk::render_gl_test
