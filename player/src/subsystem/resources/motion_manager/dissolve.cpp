/*
 * Runs the two screen dissolves as small state machines. The start functions set a kind or mode
 * and reset the clock; the tick functions add the frame's time, derive progress or alpha from
 * elapsed over duration, and move to a resting state at the end. dissolve_just_ended compares the
 * states between calls to report that a fade finished.
 */
#include "subsystem/resources/motion_manager/dissolve.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "trace.hpp"

namespace velk {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// elapsed + ms as unsigned 32-bit values, held at the largest u32 (-1 is the
// largest u32 itself).
std::uint32_t advance(std::uint32_t elapsed, std::int64_t ms) {
  // Anything below -1 is held at -1, whose cast gives 4294967295; added to any elapsed time it
  // saturates, so it reaches every possible duration.
  const std::uint64_t step = static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, -1, kU32Max));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{elapsed} + step, kU32Max));
}

float fraction(std::uint32_t elapsed, std::uint32_t d) {
  return std::min(1.0f, static_cast<float>(elapsed) / static_cast<float>(d));
}

void restart(DissolveState& d, std::uint32_t duration, std::uint8_t type, float progress) {
  d.duration = duration;
  d.elapsed = 0;
  d.progress = progress;
  d.kind = type;
  d.serial += 1;
}

}  // namespace

void start_colored_fade_out(DissolveState& d, std::uint32_t duration, std::uint8_t color_id, std::int16_t x,
                            std::int16_t y, std::int16_t w, std::int16_t h) {
  restart(d, duration, kDissolveColoredFadeOut, 0.0f);
  d.color_id = color_id;
  d.prim.x = x;
  d.prim.y = y;
  d.prim.w = w;
  d.prim.h = h;
}

void start_colored_fade_in(DissolveState& d, std::uint32_t duration) {
  restart(d, duration, kDissolveColoredFadeIn, 0.0f);
}

void start_mask_fade(DissolveState& d, std::uint32_t duration, bool in_out) {
  // Mask fades begin at progress 1 because tick_dissolve lowers it as 1 - p.
  restart(d, duration, in_out ? kDissolveTypeMaskFadeInOut : kDissolveTypeMaskFadeIn, 1.0f);
}

void tick_dissolve(DissolveState& d, std::int64_t ms) {
  if (trace_enabled(TraceKind::Motion))
    trace_line(TraceKind::Motion, fmt::format("tick_dissolve: elapsed_ms={}", ms));
  if (d.kind == kDissolveNone || d.kind == kDissolveStatic) {
    d.progress = d.kind == kDissolveStatic ? 1.0f : 0.0f;
    return;
  }
  d.elapsed = advance(d.elapsed, ms);
  // A zero duration counts as 1 ms, which keeps fraction from dividing by zero.
  const std::uint32_t duration = d.duration == 0 ? 1 : d.duration;
  const float p = fraction(d.elapsed, duration);
  const bool rising = d.kind == kDissolveColoredFadeOut || d.kind == kDissolveTypeMaskFadeOut;
  // At 150 of 600 ms p is 0.25: a colored fade out stands at 0.25, a colored fade in at 0.75.
  d.progress = rising ? p : 1.0f - p;
  if (d.elapsed < duration) return;
  if (d.kind == kDissolveColoredFadeOut) {
    d.kind = kDissolveStatic;
    d.progress = 1.0f;
  } else {
    d.kind = kDissolveNone;
    d.progress = 0.0f;
  }
}

void start_dissolve2(Dissolve2State& d) {
  d.color_index = 1;
  d.duration = 600;
  d.elapsed = 0;
  d.alpha = 0.0f;
  d.mode = 3;
  d.chained = 1;
}

void tick_dissolve2(Dissolve2State& d, std::int64_t ms) {
  switch (d.mode) {
    case 0:
      d.alpha = 0.0f;
      d.chained = 0;
      return;
    case 1:
      d.alpha = 1.0f;
      d.chained = 0;
      return;
    case 2:
    case 3:
      break;
    // An unknown mode, which a restored snapshot can carry, falls back to the idle state.
    default:
      d.mode = 0;
      d.chained = 0;
      d.alpha = 0.0f;
      return;
  }
  // Skipping ends only the current leg: a chained mode 3 turns into mode 2 here, and the next
  // skipped step ends that one.
  d.elapsed = ms == -1 ? d.duration : advance(d.elapsed, ms);
  const std::uint32_t duration = d.duration == 0 ? 1 : d.duration;
  const float p = fraction(d.elapsed, duration);
  const bool ended = d.elapsed >= duration;
  if (d.mode == 2) {
    d.alpha = 1.0f - p;
    if (ended) {
      d.mode = 0;
      d.chained = 0;
      d.alpha = 0.0f;
    }
    return;
  }
  d.alpha = p;
  if (!ended) return;
  d.alpha = 1.0f;
  if (d.chained != 0) {
    // The return leg starts from zero; time beyond the first leg's duration is dropped, and alpha
    // stays 1 for this step.
    d.mode = 2;
    d.chained = 0;
    d.elapsed = 0;
  } else {
    d.mode = 1;
  }
}

bool dissolve_just_ended(const MotionManager& scene, std::uint32_t& prev_type, bool& prev_fading) {
  const std::uint32_t type = scene.dissolve.kind;
  const bool fading = scene.dissolve2.mode == 2 || scene.dissolve2.mode == 3;
  // Modes 3 and 2 both count as fading, so the turn between the two legs is not reported as an
  // end.
  const bool ended = (prev_type >= 2 && type < 2) || (prev_fading && !fading);
  prev_type = type;
  prev_fading = fading;
  return ended;
}

}  // namespace velk
