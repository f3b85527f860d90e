// The colour tone rule shared by parts frames and graph buffers: a channel is
// scaled down (tone below 100) or lifted towards its alpha (tone above 100), and
// never exceeds its pixel's alpha.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velk {

// raw: the tone as given (decides the branch); the arithmetic uses min(raw, 200)
// and never less than 0.
inline std::uint8_t tone_channel(std::uint8_t c, std::uint8_t alpha, std::int32_t raw) {
  std::int32_t t = std::clamp(raw, 0, 200);
  std::int32_t result = c;
  if (raw < 100) {
    result = c * t / 100;
  } else if (raw > 100) {
    result = std::min<std::int32_t>(c + (t - 100) * alpha / 255, alpha);
  }
  return static_cast<std::uint8_t>(std::min<std::int32_t>(result, alpha));
}

}  // namespace velk
