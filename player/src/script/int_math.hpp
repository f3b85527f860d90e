// Integer and float helpers with defined results where plain C++ has undefined
// behaviour: wrapping 32-bit arithmetic, the INT_MIN / -1 case, out-of-range
// float-to-int conversion and shift counts of 32 or more.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace velk {

[[gnu::always_inline]] inline int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
[[gnu::always_inline]] inline int32_t wrapping_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
[[gnu::always_inline]] inline int32_t wrapping_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
[[gnu::always_inline]] inline int32_t wrapping_neg(int32_t a) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(a));
}

// Truncating division; none for a zero divisor and for INT32_MIN / -1.
[[gnu::always_inline]] inline std::optional<int32_t> checked_div(int32_t a, int32_t b) {
  if (b == 0 || (a == INT32_MIN && b == -1)) return std::nullopt;
  return a / b;
}
// Remainder of the truncating division (sign of a); none where checked_div has none.
[[gnu::always_inline]] inline std::optional<int32_t> checked_rem(int32_t a, int32_t b) {
  if (b == 0 || (a == INT32_MIN && b == -1)) return std::nullopt;
  return a % b;
}

// Float to int truncating toward zero, saturating at the i32 range; NaN gives 0.
inline int32_t saturating_f32_to_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Bit `bit` of `value`; none when bit (taken unsigned) is 32 or more.
[[gnu::always_inline]] inline std::optional<bool> checked_bit(int32_t value, int32_t bit) {
  uint32_t n = static_cast<uint32_t>(bit);
  if (n >= 32) return std::nullopt;
  return ((static_cast<uint32_t>(value) >> n) & 1u) != 0;
}

// a + b saturating at UINT32_MAX.
inline uint32_t saturating_add_u32(uint32_t a, uint32_t b) {
  uint32_t sum = a + b;
  return sum < a ? UINT32_MAX : sum;
}

}  // namespace velk
