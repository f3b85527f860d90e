// Animation motions: a prim shows, in turn, other prims drawn in its place (its
// `sprt` link), each for a time; a Loop animation starts over, a Once animation
// stays on its last frame and ends. At most one animation runs per prim.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "subsystem/resources/prim.hpp"

namespace velk {

enum class AnimMode : std::uint8_t { Loop = 0, Once = 1 };

std::string_view anim_mode_name(std::uint8_t mode);

struct AnimStep {
  std::uint32_t time = 0;  // ms, at least 1
  std::uint16_t sprt = 0;  // the prim drawn in the animated prim's place
};

struct AnimMotion {
  std::vector<AnimStep> steps;
  std::uint64_t current = 0;  // the step shown
  std::int32_t prim_id = 0;
  std::int32_t time_left = 0;  // ms the current step still shows
  std::uint8_t mode = 0;       // AnimMode
  std::uint8_t active = 0;
};

using AnimList = std::vector<AnimMotion>;

// MotionAnim's operations. Prim and sprt must be 1..4095 and the time
// 1..300000 ms; anything else does nothing (false).
bool anim_start(AnimList& list, std::int32_t prim, std::int32_t sprt, std::int32_t time, AnimMode mode);
// Appends a frame to the prim's running animation; false without one.
bool anim_add_frame(AnimList& list, std::int32_t prim, std::int32_t sprt, std::int32_t time);
// Removes every animation of the prim; its `sprt` keeps its last value.
void anim_stop(AnimList& list, std::int32_t prim);
bool anim_test(const AnimList& list, std::int32_t prim);
std::size_t anim_running_count(const AnimList& list);

// The per-frame step: nothing for a frame of 0 ms; otherwise every running
// animation whose prim (and its ancestors) is not paused advances by |dt| —
// skip mode does not end animations. The gate flag is not consulted.
void update_anim_motions(AnimList& list, PrimManager& prims, std::int32_t dt);

}  // namespace velk
