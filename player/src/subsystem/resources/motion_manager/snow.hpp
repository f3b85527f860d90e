// The snow effect: two instances of up to 1024 flakes drifting over an area
// with a simple perspective. A flake's `period` is its distance factor: it is
// drawn at scale 1000 / period, so far flakes are small and slow. Random draws
// come from the generator the caller passes (the World's, seedable by tests).
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace velk {

struct SnowFlake {
  std::int32_t var = 0;  // image variant
  float period = 0.0f;
  float x = 0.0f;  // centre in the snow area, pixels from its top left
  float y = 0.0f;
};

// The 17 parameters of Snow, in argument order 1..17.
struct SnowParams {
  std::int32_t width = 0;  // 0: the screen width
  std::int32_t height = 0;
  std::int32_t graph_base = 0;
  std::int32_t flake_width = 0;
  std::int32_t flake_height = 0;
  std::int32_t variant_count = 1;
  std::int32_t period_min = 1;
  std::int32_t period_max = 1;
  std::int32_t flake_count = 0;
  std::int32_t fall_speed = 0;  // px/s at scale 1, downwards
  std::int32_t wind = 0;        // px/s at scale 1
  std::int32_t period_speed = 0;
  std::int32_t jitter = 0;
  std::int32_t alpha_near = 255;
  std::int32_t alpha_far = 255;
  std::int32_t period_mid = 0;
  std::int32_t alpha_mid = 255;

  // Parameter i (1..17) of the Snow call.
  std::int32_t& at(std::size_t i);
  std::int32_t at(std::size_t i) const { return const_cast<SnowParams*>(this)->at(i); }
};

inline constexpr std::size_t kSnowFlakeMax = 1024;

struct SnowInstance {
  std::array<SnowFlake, kSnowFlakeMax> flakes{};
  std::array<std::uint64_t, kSnowFlakeMax> order{};  // draw order of the first flake_count flakes
  SnowParams params;
  std::uint8_t running = 0;
};

using SnowRng = std::mt19937;  // one uniform u32 per draw

// Snow: stores the parameters, respawns the flakes for a screen of
// screen_w x screen_h and leaves the instance stopped.
void snow_setup(SnowInstance& snow, const SnowParams& params, std::uint32_t screen_w, std::uint32_t screen_h,
                SnowRng& rng);

// The per-frame step of a running instance; |dt| ms are used.
void update_snow(SnowInstance& snow, std::int32_t dt, std::uint32_t screen_w, std::uint32_t screen_h,
                 SnowRng& rng);

// The instances' trace lines: at most `max` running instances.
void dump_snow(std::string& out, const std::array<SnowInstance, 2>& snow, std::size_t max);

}  // namespace velk
