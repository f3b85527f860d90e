// What a frame of the prim renderer costs, on the scenes of bench_scenes.hpp.
//
//   BM_CollectAndQuads          the CPU walk with quad generation alone (4096 prims)
//   BM_PrepareFrameWithUpload   the whole preparation with the GL upload (4096 prims)
//   BM_FrameLockHold/0,1        the World write lock's hold time per frame of the
//                               frame loop's render step (0: the lock covers the scene
//                               steps only, as the frame loop takes it; 1: it also
//                               covers the passes and present, as it once did)
//   BM_Frame/0,1,2              the whole frame the user waits for: preparation,
//                               virtual pass, present pass and present, with glFinish
//                               before the clock stops (real time), beside its CPU part
//                               (cpu_part_us: the preparation) and the CPU time of every
//                               thread of the process (process_cpu_ms: the GL driver's
//                               rasterizer threads too); 0: 4096 prims moving,
//                               1: the 200-prim game scene, 2: a still picture (idle)
//   BM_FrameVsSdl/0,1           the same frames interleaved with SDL2's renderer
//                               drawing the same quads (anchors.hpp): velk_ms, sdl_ms
//                               and their ratio from one run, and the same for the
//                               process CPU time of each frame (cpu_ratio)
//   BM_IdleVsMinimalGl          a still 1280x720 picture's frame interleaved with the
//                               minimal GL loop's three frames (anchors.hpp): redraw
//                               (clear, one full-window quad, swap), copy of a kept
//                               picture (one blit, swap: the GL work velk's idle frame
//                               does) and swap alone; wall time and process CPU time
//                               of each, velk's ratio to each
// Heap allocations per frame are counted by replacing operator new. The heap's
// thresholds are fixed for the whole run (bench::fix_heap_thresholds).
#include <benchmark/benchmark.h>

// The counting operator new pairs malloc with free; g++ cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "anchors.hpp"
#include "bench_scenes.hpp"
#include "rendering/frame_renderer.hpp"
#include "rendering/prim_quads.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/world.hpp"
#include "velk_render/gpu_context.hpp"
#include "velk_screen.hpp"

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

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CPU time of the whole process (every thread: the GL driver's rasterizer
// threads too) in milliseconds. On a busy machine a frame's wall time grows
// with the other programs' load; the CPU it costs much less.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A hidden window of the scene's size with velk's renderer.
struct VelkScreen : bench::VelkScreen {
  bool open(bench::SceneSize size) { return bench::VelkScreen::open("render bench", size); }

  // One whole frame; the preparation's time in `cpu_part_ms`.
  void frame(MotionManager& scene, double* cpu_part_ms = nullptr) {
    const Clock::time_point start = Clock::now();
    renderer->update_target_size(1.0);
    renderer->prepare_scene(scene);
    if (cpu_part_ms != nullptr) *cpu_part_ms += ms_since(start);
    renderer->render_virtual_pass();
    renderer->begin_present_pass();
    renderer->present();
    glFinish();
  }
};

struct BenchScene {
  bench::SceneSize size;
  void (*build)(MotionManager&);
  void (*move)(MotionManager&, int);
};

BenchScene scene_for(std::int64_t which) {
  switch (which) {
    case 0:
      return {bench::kSize4096, bench::build_scene_4096, bench::move_4096};
    case 1:
      return {bench::kSize200, bench::build_scene_200, bench::move_200};
    default:
      return {bench::kSizeStill, bench::build_still, [](MotionManager&, int) {}};
  }
}

void BM_CollectAndQuads(benchmark::State& state) {
  MotionManager scene;
  bench::build_scene_4096(scene);
  bench::AllUploaded host;
  rendering::QuadList quads;
  rendering::PrimCollector collector(640, 480);
  rendering::PrimScene view{&scene.prims, &scene.colors, scene.graphs, {}, {}};
  int frame = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    bench::move_4096(scene, ++frame);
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
  VelkScreen screen;
  if (!screen.open(bench::kSize4096)) {
    state.SkipWithError("no GL context");
    return;
  }
  MotionManager scene;
  bench::build_scene_4096(scene);
  screen.renderer->prepare(scene);  // first frame uploads the textures
  int frame = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    bench::move_4096(scene, ++frame);
    std::uint64_t before = g_allocations.load();
    screen.renderer->prepare(scene);
    allocations += g_allocations.load() - before;
  }
  state.counters["quads"] = static_cast<double>(screen.renderer->prim_renderer().draw_cmd_count());
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PrepareFrameWithUpload)->Unit(benchmark::kMicrosecond);

// The render step of the frame loop on a World shared as the VM worker shares
// it; counts how long each frame holds the write lock.
void BM_FrameLockHold(benchmark::State& state) {
  const bool hold_through_draw = state.range(0) != 0;
  VelkScreen screen;
  if (!screen.open(bench::kSize4096)) {
    state.SkipWithError("no GL context");
    return;
  }
  rendering::FrameRenderer& r = *screen.renderer;
  SharedWorld shared(std::make_unique<World>());
  bench::build_scene_4096(shared.write()->motion_manager);
  r.prepare_scene(shared.write()->motion_manager);  // first frame uploads the textures
  Clock::duration held{0};
  int frame = 0;
  for (auto _ : state) {
    bench::move_4096(shared.write()->motion_manager, ++frame);  // the VM step's changes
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
}
BENCHMARK(BM_FrameLockHold)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Frame(benchmark::State& state) {
  const BenchScene which = scene_for(state.range(0));
  VelkScreen screen;
  if (!screen.open(which.size)) {
    state.SkipWithError("no GL context");
    return;
  }
  MotionManager scene;
  which.build(scene);
  screen.frame(scene);  // first frame uploads the textures
  int frame = 0;
  double cpu_part = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    which.move(scene, ++frame);
    screen.frame(scene, &cpu_part);
  }
  state.counters["cpu_part_us"] = benchmark::Counter(cpu_part * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["process_cpu_ms"] =
      benchmark::Counter(process_cpu_ms() - cpu_start, benchmark::Counter::kAvgIterations);
  state.counters["quads"] = static_cast<double>(screen.renderer->prim_renderer().draw_cmd_count());
}
BENCHMARK(BM_Frame)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameVsSdl(benchmark::State& state) {
  const BenchScene which = scene_for(state.range(0));
  MotionManager scene;
  which.build(scene);
  rendering::QuadList quads;
  bench::collect_quads(scene, which.size, quads);
  bench::SdlSceneAnchor sdl;
  VelkScreen screen;
  if (!sdl.open(scene, which.size, quads) || !screen.open(which.size)) {
    state.SkipWithError("no GL context or SDL renderer");
    return;
  }
  screen.frame(scene);
  sdl.frame(quads);  // SDL's context is current from here on
  int frame = 0;
  double velk_ms = 0, sdl_ms = 0, velk_cpu = 0, sdl_cpu = 0;
  for (auto _ : state) {
    which.move(scene, ++frame);
    screen.make_current();
    Clock::time_point start = Clock::now();
    double cpu = process_cpu_ms();
    screen.frame(scene);
    velk_ms += ms_since(start);
    velk_cpu += process_cpu_ms() - cpu;
    state.PauseTiming();
    bench::collect_quads(scene, which.size, quads);  // the anchor draws the moved scene too
    state.ResumeTiming();
    start = Clock::now();
    cpu = process_cpu_ms();
    sdl.frame(quads);
    sdl_ms += ms_since(start);
    sdl_cpu += process_cpu_ms() - cpu;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["velk_ms"] = velk_ms / n;
  state.counters["sdl_ms"] = sdl_ms / n;
  state.counters["ratio"] = velk_ms / std::max(sdl_ms, 1e-9);
  state.counters["velk_cpu_ms"] = velk_cpu / n;
  state.counters["sdl_cpu_ms"] = sdl_cpu / n;
  state.counters["cpu_ratio"] = velk_cpu / std::max(sdl_cpu, 1e-9);
}
BENCHMARK(BM_FrameVsSdl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleVsMinimalGl(benchmark::State& state) {
  using Work = bench::MinimalGlLoop::Work;
  MotionManager scene;
  bench::build_still(scene);
  bench::MinimalGlLoop minimal;
  VelkScreen screen;
  if (!minimal.open(bench::kSizeStill.width, bench::kSizeStill.height) || !screen.open(bench::kSizeStill)) {
    state.SkipWithError("no GL context");
    return;
  }
  screen.make_current();
  screen.frame(scene);
  screen.frame(scene);  // the picture is kept from here on
  minimal.make_current();
  for (Work w : {Work::Redraw, Work::CopyKept, Work::SwapOnly}) minimal.frame(w);
  struct Side {
    double ms = 0, cpu = 0;
  };
  Side velk, redraw, copy, swap;
  auto timed = [](Side& side, auto&& frame) {
    const Clock::time_point start = Clock::now();
    const double cpu = process_cpu_ms();
    frame();
    side.ms += ms_since(start);
    side.cpu += process_cpu_ms() - cpu;
  };
  for (auto _ : state) {
    screen.make_current();
    timed(velk, [&] { screen.frame(scene); });
    minimal.make_current();
    timed(redraw, [&] { minimal.frame(Work::Redraw); });
    timed(copy, [&] { minimal.frame(Work::CopyKept); });
    timed(swap, [&] { minimal.frame(Work::SwapOnly); });
  }
  const double n = static_cast<double>(state.iterations());
  auto report = [&](const char* name, const Side& side) {
    state.counters[std::string(name) + "_ms"] = side.ms / n;
    state.counters[std::string(name) + "_cpu_ms"] = side.cpu / n;
  };
  report("velk", velk);
  report("redraw", redraw);
  report("copy", copy);
  report("swap", swap);
  state.counters["ratio_redraw"] = velk.ms / std::max(redraw.ms, 1e-9);
  state.counters["ratio_copy"] = velk.ms / std::max(copy.ms, 1e-9);
  state.counters["ratio_swap"] = velk.ms / std::max(swap.ms, 1e-9);
  state.counters["cpu_ratio_redraw"] = velk.cpu / std::max(redraw.cpu, 1e-9);
  state.counters["cpu_ratio_copy"] = velk.cpu / std::max(copy.cpu, 1e-9);
  state.counters["cpu_ratio_swap"] = velk.cpu / std::max(swap.cpu, 1e-9);
}
BENCHMARK(BM_IdleVsMinimalGl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velk

int main(int argc, char** argv) { return velk::bench::run_benchmarks_with_fixed_heap(argc, argv); }
