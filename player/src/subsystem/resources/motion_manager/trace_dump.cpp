/*
 * Builds one string that describes the scene's motions, reading the state without changing it.
 * dump_motions calls the helpers in a fixed order, from the dissolves and the running counts to
 * the camera, the pools, the animations and the snow. They append to the same string, so the order
 * of the calls is the order of the lines.
 */
#include "subsystem/resources/motion_manager/trace_dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "subsystem/resources/motion_manager/easing.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"

namespace velk {

namespace {

using Out = std::back_insert_iterator<std::string>;

void dump_dissolves(Out out, const MotionManager& scene) {
  const DissolveState& d = scene.dissolve;
  fmt::format_to(out, "Dissolve: type={} elapsed_ms={} dur_ms={} alpha={:.3f} color_id={}\n",
                 dissolve_type_name(d.kind), d.elapsed, d.duration, d.progress, d.color_id);
  const Dissolve2State& d2 = scene.dissolve2;
  // elapsed_ms and dur_ms are printed as a literal question mark; `transitioning` is worked out
  // from the mode, true for 2 and 3.
  fmt::format_to(out, "Dissolve2: mode={} elapsed_ms=? dur_ms=? alpha={:.3f} color_id={} transitioning={}\n",
                 d2.mode, d2.alpha, d2.color_index, d2.mode == 2 || d2.mode == 3);
}

// The counts cover whole pools, whatever `max` is, so they can exceed the number of lines that
// follow.
void dump_counts(Out out, const MotionManager& scene) {
  fmt::format_to(out, "Running counts: alpha={} move={} rot={} scale={} z={} anim={} snow={}\n",
                 scene.alpha_motions.running_count(), scene.normal_moves.running_count(),
                 scene.rotation_moves.running_count(), scene.s2_moves.running_count(),
                 scene.z_motions.running_count(), anim_running_count(scene.anims),
                 std::count_if(scene.snow.begin(), scene.snow.end(),
                               [](const SnowInstance& s) { return s.running != 0; }));
}

void dump_camera(Out out, const V3dMotion& c) {
  fmt::format_to(out, "  [v3d] current=({}, {}, {})\n", c.x, c.y, c.z);
  // The position is written even when the camera is at rest; the motion line would show leftover
  // values then.
  if (!c.running()) return;
  fmt::format_to(out, "  [v3d] motion src=({}, {}, {}) dst=({}, {}, {}) elapsed={} dur={} type={} rev={}\n",
                 c.src_x, c.src_y, c.src_z, c.dst_x, c.dst_y, c.dst_z, c.elapsed, c.duration,
                 motion_type_name(c.type), c.reverse != 0);
}

// One line per running record of the pool, in slot order, at most `max`.
template <typename Pool, typename Line>
void dump_pool(const Pool& pool, std::uint64_t max, Line line) {
  // Idle slots are passed over without using up the limit: with max 2 and slots 0, 3 and 5
  // running, 0 and 3 are written. A max of 0 writes nothing.
  std::uint64_t written = 0;
  for (const auto& r : pool.slots) {
    if (written >= max) return;
    if (!pool.running(r)) continue;
    line(r);
    ++written;
  }
}

// Each pool gets the limit anew, so max 10 allows up to 50 lines from the five pools.
void dump_pools(Out out, const MotionManager& scene, std::uint64_t max) {
  dump_pool(scene.alpha_motions, max, [&](const AlphaMotion& r) {
    // Alpha records have their own type names; the other four pools share motion_type_name.
    fmt::format_to(out, "  [alpha] prim={} src={} dst={} elapsed={} dur={} type={} rev={}\n", r.prim_id,
                   r.src, r.dst, r.elapsed, r.duration, alpha_motion_type_name(r.type), r.reverse != 0);
  });
  dump_pool(scene.normal_moves, max, [&](const NormalMoveMotion& r) {
    fmt::format_to(out,
                   "Motion ID: {}, Prim ID: {}, Src: ({}, {}), Dst: ({}, {}), Elapsed: {}, Duration: {}, "
                   "Type: {}, Reverse: {}\n",
                   r.id, r.prim_id, r.src_x, r.src_y, r.dst_x, r.dst_y, r.elapsed, r.duration,
                   motion_type_name(r.type), r.reverse != 0);
  });
  dump_pool(scene.rotation_moves, max, [&](const RotationMoveMotion& r) {
    fmt::format_to(out, "  [rot] prim={} src={} dst={} elapsed={} dur={} type={} rev={}\n", r.prim_id, r.src,
                   r.dst, r.elapsed, r.duration, motion_type_name(r.type), r.reverse != 0);
  });
  dump_pool(scene.s2_moves, max, [&](const S2MoveMotion& r) {
    fmt::format_to(out, "  [s2] prim={} src={}:{} dst={}:{} elapsed={} dur={} type={} rev={}\n", r.prim_id,
                   r.src_x, r.src_y, r.dst_x, r.dst_y, r.elapsed, r.duration, motion_type_name(r.type),
                   r.reverse != 0);
  });
  dump_pool(scene.z_motions, max, [&](const ZMotion& r) {
    fmt::format_to(
        out, "ZMotion id={} prim_id={} src_z={} dst_z={} elapsed={} duration={} type={} reverse={}\n", r.id,
        r.prim_id, r.src_z, r.dst_z, r.elapsed, r.duration, motion_type_name(r.type), r.reverse != 0);
  });
}

// "[(12, 100), (13, 100)]": the steps as (sprt, time) pairs.
void dump_anims(Out out, const AnimList& anims, std::uint64_t max) {
  std::uint64_t written = 0;
  for (const AnimMotion& a : anims) {
    if (written >= max) return;
    if (a.active == 0) continue;
    fmt::format_to(out, "  [anim] prim={} mode={} current={} time_left_ms={} steps=[", a.prim_id,
                   anim_mode_name(a.mode), a.current, a.time_left);
    // The separator goes before each step but the first, so an empty list gives "steps=[]".
    for (std::size_t i = 0; i < a.steps.size(); ++i)
      fmt::format_to(out, "{}({}, {})", i == 0 ? "" : ", ", a.steps[i].sprt, a.steps[i].time);
    fmt::format_to(out, "]\n");
    ++written;
  }
}

}  // namespace

std::string_view dissolve_type_name(std::uint8_t type) {
  constexpr std::string_view kNames[] = {"None",       "Static",        "ColoredFadeIn", "ColoredFadeOut",
                                         "MaskFadeIn", "MaskFadeInOut", "MaskFadeOut"};
  // The type is the index into the names, so their order matters: 6 gives MaskFadeOut, and 7 or
  // more gives Unknown.
  return type < std::size(kNames) ? kNames[type] : "Unknown";
}

std::string dump_motions(const MotionManager& scene, std::uint64_t max) {
  std::string text;
  // The iterator refers to `text`, so copies of it passed by value still append to the one string.
  Out out(text);
  dump_dissolves(out, scene);
  dump_counts(out, scene);
  dump_camera(out, scene.v3d);
  dump_pools(out, scene, max);
  dump_anims(out, scene.anims, max);
  // Takes the string itself and makes its own iterator, which appends after the lines so far. The
  // limit 2 covers both instances, whatever `max` is.
  dump_snow(text, scene.snow, 2);
  return text;
}

}  // namespace velk
