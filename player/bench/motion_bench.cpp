// One frame of the motion steps with every pool full: 256 alpha motions and 512
// each of normal, rotation, S2 and z moves, all running, half of them on prims
// whose group is paused, plus a running camera motion. Heap allocations per frame
// are counted by replacing operator new.
#include <benchmark/benchmark.h>

// The counting operator new pairs malloc with free; g++ cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "subsystem/resources/motion_manager/easing.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"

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

constexpr std::int32_t kLong = 2'000'000'000;  // no motion ends during the run

// Prims 1..512 alternate between a paused group (odd ids) and a running one;
// every fourth prim is drawn with depth.
std::unique_ptr<MotionManager> full_scene() {
  auto scene = std::make_unique<MotionManager>();
  PrimManager& prims = scene->prims;
  constexpr std::int32_t kPausedGroup = 4000, kRunningGroup = 4001;
  prims.attach_child(0, kPausedGroup);
  prims.attach_child(0, kRunningGroup);
  prims.get_mut(kPausedGroup)->paused = 1;
  for (std::int32_t id = 1; id <= 512; ++id) {
    prims.set_type(id, PrimType::PrimTypeSprt);
    prims.attach_child(id % 2 == 1 ? kPausedGroup : kRunningGroup, id);
    if (id % 4 == 0) prims.get_mut(id)->attr |= kAttrDepth;
  }
  for (std::int32_t id = 1; id <= 512; ++id) {
    const auto type = static_cast<std::uint8_t>(1 + id % 5);
    if (id <= 256) (void)scene->alpha_motions.push_motion(id, 0, 255, kLong, id % 2, false);
    scene->normal_moves.push_motion(id, -1000, 2000, 3000, -4000, kLong, type, false);
    scene->rotation_moves.push_motion(id, 0, 3600, kLong, type, false);
    scene->s2_moves.push_motion(id, 1000, 500, 3000, 10000, kLong, type, false);
    scene->z_motions.push_motion(id, -500, 500, kLong, type, false);
  }
  v3d_start(scene->v3d, 100000, -100000, 5000, kLong, static_cast<std::uint8_t>(MotionType::Bounce), false);
  return scene;
}

void motion_frame(MotionManager& s, std::int32_t dt) {
  update_alpha_motions(s.alpha_motions, s.prims, false, dt);
  update_normal_move_motions(s.normal_moves, s.prims, false, dt);
  update_rotation_motions(s.rotation_moves, s.prims, false, dt);
  update_s2_move_motions(s.s2_moves, s.prims, false, dt);
  update_z_motions(s.z_motions, s.prims, false, dt);
  update_v3d_motion(s.v3d, s.prims, false, dt);
}

void BM_MotionFrameAllPoolsFull(benchmark::State& state) {
  auto scene = full_scene();
  motion_frame(*scene, 16);  // warm
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load();
    motion_frame(*scene, 16);
    allocations += g_allocations.load() - before;
    benchmark::ClobberMemory();
  }
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["running"] =
      static_cast<double>(scene->alpha_motions.running_count() + scene->normal_moves.running_count() +
                          scene->rotation_moves.running_count() + scene->s2_moves.running_count() +
                          scene->z_motions.running_count());
}
BENCHMARK(BM_MotionFrameAllPoolsFull)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velk
BENCHMARK_MAIN();
