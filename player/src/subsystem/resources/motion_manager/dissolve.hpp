// The screen dissolves: the first dissolve (colour fades and rule-image
// transitions, DissolveState) and the second dissolve (a colour fade started by
// loads, Dissolve2State). Their per-frame steps take the frame's milliseconds,
// or -1 in skip mode, which ends a running transition at once.
#pragma once

#include <cstdint>

#include "subsystem/resources/motion_manager/mod.hpp"

namespace velk {

// DissolveType
inline constexpr std::uint8_t kDissolveNone = 0;
inline constexpr std::uint8_t kDissolveStatic = 1;
inline constexpr std::uint8_t kDissolveColoredFadeIn = 2;
inline constexpr std::uint8_t kDissolveColoredFadeOut = 3;
inline constexpr std::uint8_t kDissolveTypeMaskFadeIn = 4;
inline constexpr std::uint8_t kDissolveTypeMaskFadeInOut = 5;
inline constexpr std::uint8_t kDissolveTypeMaskFadeOut = 6;

// Starts: each replaces a running dissolve and bumps its serial (the
// renderer's cue that a new transition began).
// A fade from the screen to colour `color_id` over `area`; ends held (Static).
void start_colored_fade_out(DissolveState& d, std::uint32_t duration, std::uint8_t color_id, std::int16_t x,
                            std::int16_t y, std::int16_t w, std::int16_t h);
// A fade from the last colour back to the scene.
void start_colored_fade_in(DissolveState& d, std::uint32_t duration);
// A rule-image transition over the new mask (already in place).
void start_mask_fade(DissolveState& d, std::uint32_t duration, bool in_out);

// The first dissolve's step (writes the trace line "tick_dissolve: ...").
void tick_dissolve(DissolveState& d, std::int64_t ms);

// The second dissolve: a 600 ms fade to colour 1 and back.
void start_dissolve2(Dissolve2State& d);
void tick_dissolve2(Dissolve2State& d, std::int64_t ms);

// Whether a transition has just ended since the previous call: the first
// dissolve's type fell from 2 or more to below 2, or the second dissolve
// stopped fading. Keeps what it needs in `prev_type` and `prev_fading`.
bool dissolve_just_ended(const MotionManager& scene, std::uint32_t& prev_type, bool& prev_fading);

}  // namespace velk
