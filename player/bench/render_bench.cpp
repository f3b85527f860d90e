// The CPU side of one frame of the prim renderer for a 4096-prim scene (64
// groups of tiles and sprites, half of the prims moved every frame): the tree
// walk with quad generation alone, the whole preparation with the GL upload, and
// the World write lock's hold time per frame of the frame loop's render step
// (argument 0: the lock covers the scene steps only, as the frame loop takes it;
// 1: it also covers the passes and present, as it once did, for comparison).
// Heap allocations per frame are counted by replacing operator new.
#include <benchmark/benchmark.h>

// The counting operator new pairs malloc with free; g++ cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <set>

#include "rendering/frame_renderer.hpp"
#include "rendering/prim_quads.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/world.hpp"
#include "velk_render/gpu_context.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velk {
namespace {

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

void build_scene(MotionManager& scene) {
  for (int g = 0; g < 16; ++g) {
    std::vector<std::uint8_t> rgba(32 * 32 * 4, static_cast<std::uint8_t>(g * 15));
    (void)load_from_buff(scene.graphs[static_cast<std::size_t>(g)], std::move(rgba), 32, 32, 32, 32, 0, 0,
                         0.0f);
  }
  scene.colors.item(10) = ColorItem{128, 64, 32, 255};
  int id = 1;
  for (int group = 0; group < 64 && id < 4096; ++group) {
    int gid = id++;
    scene.prims.attach_child(0, gid);
    {
      auto p = scene.prims.get_mut(gid);
      p->draw = 1;
      p->alpha = 255;
      p->x = static_cast<std::int16_t>(group * 8);
    }
    for (int k = 0; k < 63 && id < 4096; ++k) {
      int child = id++;
      scene.prims.attach_child(gid, child);
      bool sprite = k % 2 == 0;
      scene.prims.set_type(child, sprite ? PrimType::PrimTypeSprt : PrimType::PrimTypeTile);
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

void move_half(MotionManager& scene, int frame) {
  for (int id = 1; id < 4096; id += 2) scene.prims.get_mut(id)->x = static_cast<std::int16_t>(frame & 63);
}

void BM_CollectAndQuads(benchmark::State& state) {
  MotionManager scene;
  build_scene(scene);
  AllUploaded host;
  rendering::QuadList quads;
  rendering::PrimCollector collector(640, 480);
  rendering::PrimScene view{&scene.prims, &scene.colors, scene.graphs, {}, {}};
  int frame = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    move_half(scene, ++frame);
    std::uint64_t before = g_allocations.load();
    quads.clear();
    collector.begin_pass();
    collector.collect_tree(view, 0, host, quads);
    allocations += g_allocations.load() - before;
    benchmark::DoNotOptimize(quads.vertices().data());
  }
  state.counters["quads"] = static_cast<double>(quads.draw_cmds().size());
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CollectAndQuads)->Unit(benchmark::kMicrosecond);

void BM_PrepareFrameWithUpload(benchmark::State& state) {
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("no video");
    return;
  }
  render::set_gl_window_attributes();
  SDL_Window* window =
      SDL_CreateWindow("render bench", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  auto renderer = window ? rendering::FrameRenderer::create(window, 640, 480)
                         : Result<std::unique_ptr<rendering::FrameRenderer>>(fail("no window"));
  if (!renderer) {
    state.SkipWithError("no GL context");
    SDL_Quit();
    return;
  }
  MotionManager scene;
  build_scene(scene);
  (*renderer)->prepare(scene);  // first frame uploads the textures
  int frame = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    move_half(scene, ++frame);
    std::uint64_t before = g_allocations.load();
    (*renderer)->prepare(scene);
    allocations += g_allocations.load() - before;
  }
  state.counters["quads"] = static_cast<double>((*renderer)->prim_renderer().draw_cmd_count());
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  renderer->reset();
  SDL_DestroyWindow(window);
  SDL_Quit();
}
BENCHMARK(BM_PrepareFrameWithUpload)->Unit(benchmark::kMicrosecond);

// The render step of the frame loop on a World shared as the VM worker shares
// it; counts how long each frame holds the write lock.
void BM_FrameLockHold(benchmark::State& state) {
  const bool hold_through_draw = state.range(0) != 0;
  if (std::getenv("SDL_VIDEODRIVER") == nullptr) setenv("SDL_VIDEODRIVER", "offscreen", 1);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("no video");
    return;
  }
  render::set_gl_window_attributes();
  SDL_Window* window =
      SDL_CreateWindow("render bench", 0, 0, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  auto renderer = window ? rendering::FrameRenderer::create(window, 640, 480)
                         : Result<std::unique_ptr<rendering::FrameRenderer>>(fail("no window"));
  if (!renderer) {
    state.SkipWithError("no GL context");
    SDL_Quit();
    return;
  }
  rendering::FrameRenderer& r = **renderer;
  SharedWorld shared(std::make_unique<World>());
  build_scene(shared.write()->motion_manager);
  r.prepare_scene(shared.write()->motion_manager);  // first frame uploads the textures
  using Clock = std::chrono::steady_clock;
  Clock::duration held{0};
  int frame = 0;
  for (auto _ : state) {
    move_half(shared.write()->motion_manager, ++frame);  // the VM step's changes
    r.update_target_size(1.0);
    {
      auto world = shared.write();
      const Clock::time_point locked = Clock::now();
      r.prepare_scene(world->motion_manager);
      if (hold_through_draw) {
        r.render_virtual_pass();
        r.begin_present_pass();
        r.present();
      }
      held += Clock::now() - locked;
    }
    if (!hold_through_draw) {
      r.render_virtual_pass();
      r.begin_present_pass();
      r.present();
    }
  }
  state.counters["lock_hold_us"] = benchmark::Counter(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count()) / 1000.0,
      benchmark::Counter::kAvgIterations);
  renderer->reset();
  SDL_DestroyWindow(window);
  SDL_Quit();
}
BENCHMARK(BM_FrameLockHold)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk

BENCHMARK_MAIN();
