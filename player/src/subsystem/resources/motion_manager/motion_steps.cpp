/*
 * Drives one frame of motion for the whole scene and offers the two checks around it, the end of a
 * dissolve and the trace dump. update_motions turns the frame time into one signed step, negative
 * in skip mode, and hands it to the pools, camera, animations, lips, parts and snow in a fixed
 * order. The dissolves come last and work from the unsigned frame time and the skip flag instead.
 */
#include "subsystem/resources/motion_manager/motion_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "perf.hpp"
#include "subsystem/resources/motion_manager/dissolve.hpp"
#include "subsystem/resources/motion_manager/parts_step.hpp"
#include "subsystem/resources/motion_manager/trace_dump.hpp"
#include "subsystem/world.hpp"
#include "trace.hpp"

namespace velk {

namespace {

// Performance counters of the scene-update steps (0 is the text step).
enum PerfStep : std::uint32_t {
  kPerfAlpha = 1,
  kPerfNormalMove = 2,
  kPerfRotation = 3,
  kPerfS2 = 4,
  kPerfZ = 5,
  kPerfV3d = 6,
  kPerfAnim = 7,
  kPerfLip = 8,
  kPerfParts = 9,
  kPerfSnow = 10,
};

// The sign carries skip mode: a 16 ms frame gives 16, or -16 when skipping. A pool motion without
// reverse ends on the negative value, while one with reverse turns it back into 16. A skipped
// frame of 0 ms still gives 0, so it does not force pool motions to end.
std::int32_t motion_dt(std::int64_t frame_ms, bool skipping) {
  const std::int64_t ms = std::clamp<std::int64_t>(frame_ms, 0, std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(skipping ? -ms : ms);
}

// Each block bounds the life of its PerfRegion, so one pool's time is not counted under the next.
void step_pools(MotionManager& scene, bool gate, std::int32_t dt) {
  {
    PerfRegion region(kPerfAlpha);
    update_alpha_motions(scene.alpha_motions, scene.prims, gate, dt);
  }
  {
    PerfRegion region(kPerfNormalMove);
    update_normal_move_motions(scene.normal_moves, scene.prims, gate, dt);
  }
  {
    PerfRegion region(kPerfRotation);
    update_rotation_motions(scene.rotation_moves, scene.prims, gate, dt);
  }
  {
    PerfRegion region(kPerfS2);
    update_s2_move_motions(scene.s2_moves, scene.prims, gate, dt);
  }
  {
    PerfRegion region(kPerfZ);
    update_z_motions(scene.z_motions, scene.prims, gate, dt);
  }
}

void step_camera(MotionManager& scene, bool gate, std::int32_t dt) {
  PerfRegion region(kPerfV3d);
  update_v3d_motion(scene.v3d, scene.prims, gate, dt);
}

// Which BGM slots play, for the lip motions.
BgmPlaying bgm_playing(const World& world) { return world.bgm_player.playing_flags(); }

// The animation, lip and parts motions.
void step_frame_motions(World& world, bool gate, std::int32_t dt) {
  MotionManager& scene = world.motion_manager;
  {
    PerfRegion region(kPerfAnim);
    // The gate is not passed here, unlike in the pool, camera and lip steps.
    update_anim_motions(scene.anims, scene.prims, dt);
  }
  {
    PerfRegion region(kPerfLip);
    update_lip_motions(scene.lips, scene.prims, bgm_playing(world), dt, gate);
  }
  {
    PerfRegion region(kPerfParts);
    // Checked here as well as in the callee, so a 0 ms frame does not build a pack reader.
    if (dt != 0) update_parts_motions(scene, dt, pack_reader_from(world.vfs));
  }
}

// The two snow systems, over the window in script units.
void step_snow(World& world, std::int32_t dt) {
  PerfRegion region(kPerfSnow);
  const WindowSize screen = scaled_window_size(world);
  // Both systems are handed the same generator, world.snow_rng, in slot order.
  for (SnowInstance& snow : world.motion_manager.snow)
    update_snow(snow, dt, screen.width, screen.height, world.snow_rng);
}

// The screen dissolve, then the second dissolve: -1 in skip mode, else the
// frame's milliseconds; a frame of 0 ms outside skip mode leaves both alone.
void step_dissolves(MotionManager& scene, std::int64_t frame_ms, bool skipping) {
  if (!skipping && frame_ms == 0) return;
  // Skip mode passes -1 whatever the frame's length, so even a skipped 0 ms frame reaches both
  // dissolves.
  const std::int64_t ms = skipping ? -1 : frame_ms;
  tick_dissolve(scene.dissolve, ms);
  tick_dissolve2(scene.dissolve2, ms);
}

}  // namespace

void update_motions(World& world, const SceneTime& time) {
  const std::int32_t dt = motion_dt(time.ms, time.skip);
  const bool gate = world.gate != 0;
  MotionManager& scene = world.motion_manager;
  step_pools(scene, gate, dt);
  step_camera(scene, gate, dt);
  step_frame_motions(world, gate, dt);
  step_snow(world, dt);
  step_dissolves(scene, time.ms, time.skip);
}

bool DissolveWatch::take_ended(const World& world) {
  // The two members carry the previous state from call to call, so each watcher needs its own
  // instance.
  return dissolve_just_ended(world.motion_manager, prev_dissolve_type_, prev_fade_running_);
}

void trace_motions_if_due(const MotionManager& scene, std::uint64_t frame_number) {
  if (!trace_enabled(TraceKind::Motion)) return;
  const std::uint64_t every = trace_config().motion_every;
  // Testing for 0 first avoids a modulo by zero. With 60, frames 0, 60 and 120 are dumped.
  if (every != 0 && frame_number % every != 0) return;
  trace_section(TraceKind::Motion, fmt::format("motion frame={}", frame_number),
                dump_motions(scene, trace_config().motion_max));
}

}  // namespace velk
