// The pause at a drawing program's first use: the frame that first draws with
// a program (or a new blend, filter or target for one) beside the frame after
// it, in the real renderer on a fresh GL context each time. A software
// rasterizer (llvmpipe) compiles a shader at its first draw in each state; a
// frame at 60 Hz has 16.7 ms.
//
//   BM_FirstUse/<case>/<warmed>
//                       first_ms: the frame of the first use; next_ms: the
//                       same frame again; extra_ms: their difference (the
//                       pause a player meets; where the next frame keeps its
//                       picture it also holds the first frame's own drawing);
//                       frames of the base scene (an opaque 1280x720
//                       background) come before both, and with <warmed> 1
//                       each followed by one warm-up step
//                       (FrameRenderer::warm_up_next) until all are done
//     0 sprite      a sprite with alpha over the background (virtual pass)
//     1 additive    a turned additive sprite after the alpha one was drawn
//     2 fill        a screen fade (the fill program)
//     3 picture     the present pass drawn scaled (window 1.5x the picture)
//     4 overlay     a dialog over the window (the exit confirmation)
//     5 unscaled    the window back at the picture's size after frames at
//                   1.5x (leaving fullscreen): the pass drawn into the window
//
// Each iteration makes a new window and context. Mesa keeps compiled shaders
// in a disk cache between processes: MESA_SHADER_CACHE_DISABLE=true measures
// a first run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>

#include "anchors.hpp"
#include "bench_scenes.hpp"
#include "exit_confirm_ui.hpp"
#include "rendering/frame_renderer.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "velk_render/gpu_context.hpp"
#include "velk_screen.hpp"

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr bench::SceneSize kSize{1280, 720};

struct Screen : bench::VelkScreen {
  std::unique_ptr<UiOverlayQuad> overlay;

  bool open() { return VelkScreen::open("first use bench", kSize); }
  ~Screen() {
    if (context != nullptr) SDL_GL_MakeCurrent(window, context);
    overlay.reset();
  }

  // One whole frame as the app draws it, finished; its wall time in ms.
  double frame(MotionManager& scene) {
    const Clock::time_point start = Clock::now();
    renderer->update_target_size(1.0);
    renderer->prepare_scene(scene);
    renderer->render_virtual_pass();
    const rendering::PresentPass present = renderer->begin_present_pass();
    if (overlay != nullptr)
      overlay->draw(renderer->state().surface_sprite_pipeline(), present.pass, present.window_projection);
    renderer->present();
    glFinish();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

void add_alpha_sprite(MotionManager& scene) {
  bench::fill_graph(scene, 2, 200, 200, 3);
  bench::sprite(scene, 2, 0, 100, 100, 2);
}

// The base scene, then what the measured frame first draws.
void base(MotionManager& scene) {
  bench::fill_graph(scene, 0, kSize.width, kSize.height, 1, true);
  bench::sprite(scene, 1, 0, 0, 0, 0);
}

void first_use(std::int64_t which, Screen& screen, MotionManager& scene) {
  switch (which) {
    case 0:
      add_alpha_sprite(scene);
      break;
    case 1:
      bench::fill_graph(scene, 3, 32, 32, 4);
      bench::sprite(scene, 3, 0, 600, 300, 3, 180, 1, 450);
      break;
    case 2:
      scene.colors.item(5) = ColorItem{0, 0, 0, 255};
      scene.dissolve.kind = 1;
      scene.dissolve.color_id = 5;
      scene.dissolve.progress = 0.5f;
      break;
    case 3:
      screen.renderer->configure_surface(kSize.width * 3 / 2, kSize.height * 3 / 2);
      break;
    case 5:
      screen.renderer->configure_surface(kSize.width, kSize.height);
      break;
    default: {
      screen.overlay = std::make_unique<UiOverlayQuad>(screen.renderer->state().gpu(), "bench overlay");
      UiImage image{400, 200, std::vector<std::uint8_t>(400 * 200 * 4, 160)};
      screen.overlay->upload(image);
      break;
    }
  }
}

// The base scene's frames (with the warm-up after them when asked), then the
// frame of the first use and the one after it: their wall times in ms.
std::pair<double, double> first_and_next(std::int64_t which, bool warm_up, Screen& screen,
                                         MotionManager& scene) {
  if (which == 5) screen.renderer->configure_surface(kSize.width * 3 / 2, kSize.height * 3 / 2);
  base(scene);
  if (which == 1) add_alpha_sprite(scene);
  for (int i = 0; i < 3; ++i) screen.frame(scene);
  if (warm_up) {
    while (screen.renderer->warm_up_next()) screen.frame(scene);
    screen.frame(scene);
  }
  first_use(which, screen, scene);
  const double first = screen.frame(scene);
  return {first, screen.frame(scene)};
}

void BM_FirstUse(benchmark::State& state) {
  double first = 0, next = 0;
  for (auto _ : state) {
    Screen screen;
    if (!screen.open()) {
      state.SkipWithError("no GL context");
      return;
    }
    MotionManager scene;
    const auto [first_ms, next_ms] = first_and_next(state.range(0), state.range(1) != 0, screen, scene);
    first += first_ms;
    next += next_ms;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first / n;
  state.counters["next_ms"] = next / n;
  state.counters["extra_ms"] = (first - next) / n;
}
BENCHMARK(BM_FirstUse)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
