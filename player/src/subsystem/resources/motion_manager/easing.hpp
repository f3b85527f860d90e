// The easing curves: the value of a motion between its source and destination
// after `elapsed` of `duration` milliseconds.
//
// MotionType drives the move, rotation, depth and scale motions and the V3D
// camera; AlphaMotionType drives alpha motions. Every division truncates toward
// zero and each product is formed completely before its division. Products are
// formed in 128 bits, so coordinates far apart cannot overflow; the value is
// always between source and destination.
#pragma once

#include <cstdint>
#include <string_view>

namespace velk {

enum class MotionType : std::uint8_t {
  None = 0,
  Linear = 1,
  Accelerate = 2,  // quadratic ease-in
  Decelerate = 3,  // quadratic ease-out
  Rebound = 4,     // ease-in to half way, then ease-out
  Bounce = 5,      // ease-out to half way, then ease-in
};

enum class AlphaMotionType : std::uint8_t {
  Linear = 0,
  Immediate = 1,  // the source until the end, then the destination
};

inline constexpr std::uint8_t kMotionTypeLast = 5;

// "None", "Linear", ... ("Unknown" outside the enumeration).
std::string_view motion_type_name(std::uint8_t type);
// "Linear" or "Immediate" ("Unknown" otherwise).
std::string_view alpha_motion_type_name(std::uint8_t type);

// The MotionType curve from `src` to `dst` at `elapsed` of `duration`. A
// duration of 0 or less, or an elapsed time at or past it, gives `dst`; a
// negative elapsed time gives `src`; a type outside 1..5 holds `src`.
std::int64_t ease(std::uint8_t type, std::int64_t src, std::int64_t dst, std::int32_t elapsed,
                  std::int32_t duration);

// The AlphaMotionType curve, with the same guards as `ease`.
std::int32_t alpha_ease(std::uint8_t type, std::int32_t src, std::int32_t dst, std::int32_t elapsed,
                        std::int32_t duration);

}  // namespace velk
