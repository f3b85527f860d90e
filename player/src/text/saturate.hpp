// Float to integer conversions of the text code: they saturate at the
// target's limits and turn NaN into 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace velk::text {

template <typename Int>
Int saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (v >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

inline std::int32_t sat_i32(double v) { return saturate<std::int32_t>(v); }
inline std::uint32_t sat_u32(double v) { return saturate<std::uint32_t>(v); }
// Rounds half away from zero, then saturates.
inline std::int32_t round_i32(double v) { return sat_i32(std::round(v)); }
inline std::uint32_t round_u32(double v) { return sat_u32(std::round(v)); }

}  // namespace velk::text
