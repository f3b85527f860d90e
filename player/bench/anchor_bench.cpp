// The anchors alone (anchors.hpp): what the libraries a user could pick instead
// of velk's renderer pay for the bench scenes on this GL driver.
//
//   BM_SdlRenderer/0,1   SDL2's renderer drawing the quads of the 4096-prim scene
//                        (moving) and of the 200-prim game scene, glFinish included
//   BM_MinimalGlLoop/0,1,2  a 1280x720 still picture's frame, glFinish included:
//                        0 clear and one full-window textured quad, 1 one blit of
//                        the picture kept in a framebuffer, 2 the swap alone
//   BM_MinimalGlLoopPaced  the redraw held to 60 frames a second for 5 s, as the
//                        program's frame loop is: CPU seconds per second of the process
// Every bench draws one untimed frame first: llvmpipe builds its shaders at the first
// draw of each state. The heap's thresholds are fixed for the whole run
// (bench::fix_heap_thresholds). sdl_scene_plain runs the SDL2 anchor in a program of
// its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>

#include "anchors.hpp"
#include "bench_scenes.hpp"

namespace velk {
namespace {

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_SdlRenderer(benchmark::State& state) {
  const bool big = state.range(0) == 0;
  const bench::SceneSize size = big ? bench::kSize4096 : bench::kSize200;
  MotionManager scene;
  (big ? bench::build_scene_4096 : bench::build_scene_200)(scene);
  rendering::QuadList quads;
  bench::collect_quads(scene, size, quads);
  bench::SdlSceneAnchor sdl;
  if (!sdl.open(scene, size, quads)) {
    state.SkipWithError("no SDL renderer");
    return;
  }
  sdl.frame(quads);
  int frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (big ? bench::move_4096 : bench::move_200)(scene, ++frame);
    bench::collect_quads(scene, size, quads);
    state.ResumeTiming();
    sdl.frame(quads);
  }
  state.counters["quads"] = static_cast<double>(quads.draw_cmds().size());
}
BENCHMARK(BM_SdlRenderer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinimalGlLoop(benchmark::State& state) {
  const auto work = static_cast<bench::MinimalGlLoop::Work>(state.range(0));
  bench::MinimalGlLoop loop;
  if (!loop.open(bench::kSizeStill.width, bench::kSizeStill.height)) {
    state.SkipWithError("no GL context");
    return;
  }
  loop.frame(work);
  for (auto _ : state) loop.frame(work);
}
BENCHMARK(BM_MinimalGlLoop)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinimalGlLoopPaced(benchmark::State& state) {
  bench::MinimalGlLoop loop;
  if (!loop.open(bench::kSizeStill.width, bench::kSizeStill.height)) {
    state.SkipWithError("no GL context");
    return;
  }
  loop.frame();
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; frame < 300; ++frame) {
      loop.frame();
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    cpu += process_cpu_seconds() - before;
  }
  state.counters["cpu_s_per_s"] = cpu / static_cast<double>(state.iterations()) / 5.0;
}
BENCHMARK(BM_MinimalGlLoopPaced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velk

int main(int argc, char** argv) { return velk::bench::run_benchmarks_with_fixed_heap(argc, argv); }
