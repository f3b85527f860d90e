// Arithmetic on movie time stamps, which come from the file and may hold any
// value: sums and differences saturate instead of overflowing.
#pragma once

#include <cstdint>
#include <limits>

namespace velk {

// The largest WMV presentation time: the ASF payload field is 32 bits wide.
inline constexpr std::int64_t kWmvPtsMax = 0xFFFFFFFF;

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace velk
