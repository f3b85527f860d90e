/*
 * Computes motion values in integer arithmetic. ease and alpha_ease first settle the out-of-range
 * times, which leaves 0 <= elapsed < duration for the curves and keeps their divisors above zero.
 * Rebound and Bounce join two quadratic halves at the midpoint.
 */
#include "subsystem/resources/motion_manager/easing.hpp"

namespace velk {

namespace {

using Wide = __int128;

// (product) / (divisor squared), truncated toward zero.
Wide over_square(Wide product, Wide divisor) { return product / (divisor * divisor); }

// The halves meet at s + c when e equals h. From 0 to 100 over 1000 ms, h is 500 and c is 50: at
// 250 the value is 12, at 750 it is 100 - 12 = 88. Using delta - c and d - h gives the second half
// the remainder of odd distances and durations.
std::int64_t rebound(Wide s, Wide t, Wide e, Wide d, Wide h, Wide delta, Wide c) {
  if (e <= h) return static_cast<std::int64_t>(s + over_square(c * e * e, h));
  return static_cast<std::int64_t>(t - over_square((delta - c) * (d - e) * (d - e), d - h));
}

// The same split with the curves swapped: 0 to 100 over 1000 ms gives 50 - 12 = 38 at 250 and 50 +
// 12 = 62 at 750.
std::int64_t bounce(Wide s, Wide e, Wide d, Wide h, Wide delta, Wide c) {
  if (e <= h) return static_cast<std::int64_t>(s + c - over_square(c * (h - e) * (h - e), h));
  return static_cast<std::int64_t>(s + c + over_square((delta - c) * (e - h) * (e - h), d - h));
}

}  // namespace

std::string_view motion_type_name(std::uint8_t type) {
  switch (type) {
    case 0:
      return "None";
    case 1:
      return "Linear";
    case 2:
      return "Accelerate";
    case 3:
      return "Decelerate";
    case 4:
      return "Rebound";
    case 5:
      return "Bounce";
    default:
      return "Unknown";
  }
}

std::string_view alpha_motion_type_name(std::uint8_t type) {
  switch (type) {
    case 0:
      return "Linear";
    case 1:
      return "Immediate";
    default:
      return "Unknown";
  }
}

std::int64_t ease(std::uint8_t type, std::int64_t src, std::int64_t dst, std::int32_t elapsed,
                  std::int32_t duration) {
  if (duration <= 0 || elapsed >= duration) return dst;
  if (elapsed < 0) return src;
  const Wide s = src, t = dst, e = elapsed, d = duration;
  const Wide delta = t - s;
  const Wide h = duration / 2;
  const Wide c = delta / 2;
  switch (static_cast<MotionType>(type)) {
    case MotionType::Linear:
      return static_cast<std::int64_t>(s + delta * e / d);
    case MotionType::Accelerate:
      return static_cast<std::int64_t>(s + over_square(delta * e * e, d));
    case MotionType::Decelerate:
      // Measured back from the destination: 0 to 100 over 1000 ms at 250 is 100 - 56 = 44, where
      // Accelerate gives 6.
      return static_cast<std::int64_t>(t - over_square(delta * (d - e) * (d - e), d));
    case MotionType::Rebound:
      // h is 0 only for a duration of 1 at elapsed 0: the source.
      return h == 0 ? src : rebound(s, t, e, d, h, delta, c);
    case MotionType::Bounce:
      return h == 0 ? src : bounce(s, e, d, h, delta, c);
    case MotionType::None:
      break;
  }
  return src;
}

std::int32_t alpha_ease(std::uint8_t type, std::int32_t src, std::int32_t dst, std::int32_t elapsed,
                        std::int32_t duration) {
  if (duration <= 0 || elapsed >= duration) return dst;
  // The end check above must come first, or Immediate would never reach `dst`. Any type other than
  // Immediate is treated as linear.
  if (elapsed < 0 || type == static_cast<std::uint8_t>(AlphaMotionType::Immediate)) return src;
  // Alpha values are 0..255 and elapsed < duration <= 2^31: 64 bits cannot overflow.
  return static_cast<std::int32_t>(src + std::int64_t{dst - src} * elapsed / duration);
}

}  // namespace velk
