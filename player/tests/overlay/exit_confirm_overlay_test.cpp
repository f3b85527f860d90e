// The exit-confirm dialog drawn on the GPU over the window: read back the
// window after the present pass (offscreen SDL video when no display is set).
#include <gtest/gtest.h>

#include <cstdlib>

#include "exit_confirm_ui.hpp"
#include "velk_render/render_state.hpp"

namespace velk {
namespace {

TEST(ExitConfirmOverlayTest, DrawsTheDialogOverTheWindow) {
  if (std::getenv("DISPLAY") == nullptr) setenv("SDL_VIDEODRIVER", "offscreen", 0);
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) setenv("XDG_RUNTIME_DIR", "/tmp", 0);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no video: " << SDL_GetError();
  render::set_gl_window_attributes();
  SDL_Window* window = SDL_CreateWindow("velk", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (window == nullptr) {
    SDL_Quit();
    GTEST_SKIP() << "no window: " << SDL_GetError();
  }
  {
    auto state = render::RenderState::create(window, 640, 480);
    ASSERT_TRUE(state) << state.error().debug();
    (*state)->configure_surface(640, 480);
    auto loaded = UiFont::load_builtin();
    ExitConfirmUi ui(loaded ? *loaded : nullptr);
    auto overlay = ExitConfirmOverlay::create((*state)->gpu());
    ASSERT_NE(overlay, nullptr);
    ui.open();
    overlay->prepare(ui, 640, 480, 640, 480);
    const render::RenderPass pass = (*state)->begin_surface_pass();
    overlay->draw(ui, (*state)->surface_sprite_pipeline(), pass, render::ortho_projection(640, 480));
    const std::vector<std::uint8_t> pixels = render::read_surface_pixels(640, 480);
    ASSERT_EQ(pixels.size(), 640u * 480 * 4);
    auto at = [&](int x, int y) { return &pixels[(static_cast<std::size_t>(y) * 640 + x) * 4]; };
    // The selected NO button, opaque: its colour comes through.
    EXPECT_NEAR(at(332, 278)[0], 132, 3);
    EXPECT_NEAR(at(332, 278)[1], 164, 3);
    EXPECT_NEAR(at(332, 278)[2], 224, 3);
    // The YES button and the border.
    EXPECT_NEAR(at(216, 278)[0], 248, 3);
    EXPECT_NEAR(at(214, 278)[0], 24, 3);
    // The veil over the black clear stays black.
    EXPECT_LE(at(5, 5)[0], 3);
    // Hidden: nothing is drawn.
    SDL_Event esc{};
    esc.type = SDL_KEYDOWN;
    esc.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
    ui.handle_key(esc, 640, 480, 640, 480);
    overlay->prepare(ui, 640, 480, 640, 480);
    const render::RenderPass pass2 = (*state)->begin_surface_pass();
    overlay->draw(ui, (*state)->surface_sprite_pipeline(), pass2, render::ortho_projection(640, 480));
    EXPECT_LE(render::read_surface_pixels(640, 480)[(278 * 640 + 332) * 4], 3);
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
}  // namespace velk

// The GL driver (Mesa, loaded with dlopen) keeps a few small allocations for
// the life of the process; LeakSanitizer reports them without driver symbols.
extern "C" const char* __lsan_default_suppressions() { return "leak:libubsan.so\nleak:libasan.so\n"; }
