/*
 * Fills an area with flakes at random places and distances and moves them frame by frame.
 * snow_setup stores the parameters, makes the flakes and leaves the instance stopped; while
 * `running` is set, update_snow steps each counted flake and then rebuilds the draw order. A flake
 * that drifts out is replaced in its own slot, so the count stays fixed. Random numbers come from
 * one generator, so the order and number of draws decide the picture.
 */
#include "subsystem/resources/motion_manager/snow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace velk {

namespace {

// Periods are held at 1 or above, so a large negative period speed cannot make
// a flake's scale infinite or negative.
constexpr float kMinPeriod = 1.0f;

float scale_of(float period) { return 1000.0f / std::max(period, kMinPeriod); }

struct Area {
  float w, h;
};

Area area_of(const SnowParams& p, std::uint32_t screen_w, std::uint32_t screen_h) {
  return {static_cast<float>(p.width != 0 ? static_cast<std::uint32_t>(p.width) : screen_w),
          static_cast<float>(p.height != 0 ? static_cast<std::uint32_t>(p.height) : screen_h)};
}

// fmodf over an extent that may be 0: the start of the extent then.
float wrap(float value, float extent) { return extent > 0.0f ? std::fmod(value, extent) : 0.0f; }

void respawn(SnowFlake& f, const SnowParams& p, Area area, SnowRng& rng) {
  if (p.period_max == p.period_min) {
    f.period = static_cast<float>(p.period_min);
  } else {
    // period_max itself is left out: 500 to 1000 gives r in 0..499 plus a fraction of at most
    // 255/256. 64 bits keep the difference from overflowing, and a reversed range uses r = 0, so
    // the modulo never sees a negative span.
    const std::int64_t span = std::int64_t{p.period_max} - p.period_min;
    const std::uint32_t r =
        span > 0 ? static_cast<std::uint32_t>(rng() % static_cast<std::uint64_t>(span)) : 0;
    f.period = static_cast<float>(std::int64_t{p.period_min} + r) + static_cast<float>(rng() & 0xFF) / 256.0f;
  }
  f.period = std::max(f.period, kMinPeriod);
  const std::uint32_t a = rng(), b = rng(), c = rng();
  f.var =
      p.variant_count >= 2 ? static_cast<std::int32_t>(c % static_cast<std::uint32_t>(p.variant_count)) : 0;
  const float s = scale_of(f.period);
  const float mx = s * static_cast<float>(p.flake_width) / 2.0f;
  const float my = s * static_cast<float>(p.flake_height) / 2.0f;
  constexpr float kTwo32 = 4294967296.0f;
  // The range is widened by half a scaled flake on each side, so a flake may start just out of
  // sight. With width 800, flake_width 20 and scale 1, a draw of 2^31 gives 32767.5, which wraps
  // in 820 to 787.5 and becomes x = 777.5.
  f.x = wrap(static_cast<float>(a) / kTwo32 * 65535.0f, area.w + 2.0f * mx) - mx;
  f.y = wrap(static_cast<float>(b) / kTwo32 * 65535.0f, area.h + 2.0f * my) - my;
}

// A new period, with the position scaled about the area's centre so the flake
// keeps its place in the perspective.
void set_period(SnowFlake& f, float period, Area area) {
  period = std::max(period, kMinPeriod);
  // k must be taken before f.period changes. Going from 1000 to 500 doubles the scale, so x = 600
  // in an area 800 wide moves to 400 + 200 * 2 = 800.
  const float k = scale_of(period) / scale_of(f.period);
  f.x = area.w / 2.0f + (f.x - area.w / 2.0f) * k;
  f.y = area.h / 2.0f + (f.y - area.h / 2.0f) * k;
  f.period = period;
}

std::int32_t jitter_draw(std::int32_t jitter, SnowRng& rng) {
  // The odd span makes the range symmetric: jitter 3 gives 7 values, 0..6, shifted to -3..3.
  const auto span = static_cast<std::uint32_t>(2 * jitter + 1);
  return static_cast<std::int32_t>(rng() % span) - jitter;
}

bool inside(const SnowFlake& f, Area area, float mx0, float my0, float s) {
  return f.x >= -mx0 * s && f.x <= area.w + mx0 * s && f.y >= -my0 * s && f.y <= area.h + my0 * s;
}

// A flake that has left the area comes back as a new one, stepped back 13 ms.
void come_back(SnowFlake& f, const SnowParams& p, Area area, SnowRng& rng) {
  respawn(f, p, area, rng);
  if (p.wind == 0 && p.fall_speed == 0 && p.period_speed == 0) return;
  const float q = static_cast<float>(p.period_speed) * -13.0f / 1000.0f;
  if (q != 0.0f) set_period(f, f.period + q, area);
  const float s = scale_of(f.period);
  // The divisor is negative, so the flake moves against its drift: wind 100 at scale 1 gives -1.3
  // px.
  f.x += s * static_cast<float>(p.wind) * 13.0f / -1000.0f;
  f.y += s * static_cast<float>(p.fall_speed) * 13.0f / -1000.0f;
  const float mx0 = static_cast<float>(p.flake_width) / 2.0f, my0 = static_cast<float>(p.flake_height) / 2.0f;
  const bool in_periods =
      f.period >= static_cast<float>(p.period_min) && f.period <= static_cast<float>(p.period_max);
  if (inside(f, area, mx0, my0, s) && in_periods && q != 0.0f) set_period(f, f.period + q, area);
}

void step_flake(SnowFlake& f, const SnowParams& p, Area area, float t, SnowRng& rng) {
  const float p0 = f.period;
  if (p.period_speed != 0) set_period(f, p0 + static_cast<float>(p.period_speed) * t / 1000.0f, area);
  float vx = static_cast<float>(p.wind), vy = static_cast<float>(p.fall_speed);
  if (p.jitter > 0) {
    vx += static_cast<float>(jitter_draw(p.jitter, rng));
    vy += static_cast<float>(jitter_draw(p.jitter, rng));
  }
  // The drift and the margins use the scale from before this frame's period change. At period
  // 2000, wind 100 and t = 16 give 0.5 * 0.016 * 100 = 0.8 px.
  const float s = scale_of(p0);
  const float dx = s * t / 1000.0f * vx, dy = s * t / 1000.0f * vy;
  f.x += dx;
  f.y += dy;
  const float mx0 = static_cast<float>(p.flake_width) / 2.0f, my0 = static_cast<float>(p.flake_height) / 2.0f;
  // An edge counts only when the flake moves towards it, so one that started beyond the opposite
  // edge can drift in instead of being replaced at once.
  const bool left = (dx > 0 && f.x > area.w + mx0 * s) || (dx < 0 && f.x < -mx0 * s) ||
                    (dy < 0 && f.y < -my0 * s) || (dy > 0 && f.y > area.h + my0 * s);
  if (left) come_back(f, p, area, rng);
}

// order[0..n) by period, nearest (smallest) first; equal periods keep index
// order. An in-place sort on (period, index) is stable without a buffer.
void sort_order(SnowInstance& snow, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) snow.order[k] = k;
  std::sort(snow.order.begin(), snow.order.begin() + static_cast<std::ptrdiff_t>(n),
            [&](std::uint64_t a, std::uint64_t b) {
              const float pa = snow.flakes[a].period, pb = snow.flakes[b].period;
              return pa < pb || (!(pb < pa) && a < b);
            });
}

// The array size caps the count and a negative one becomes 0, so loops up to it stay inside
// `flakes` and `order`.
std::size_t flake_count(const SnowParams& p) {
  return static_cast<std::size_t>(std::clamp<std::int32_t>(p.flake_count, 0, kSnowFlakeMax));
}

}  // namespace

std::int32_t& SnowParams::at(std::size_t i) {
  std::int32_t* fields[] = {&width,         &height,       &graph_base, &flake_width, &flake_height,
                            &variant_count, &period_min,   &period_max, &flake_count, &fall_speed,
                            &wind,          &period_speed, &jitter,     &alpha_near,  &alpha_far,
                            &period_mid,    &alpha_mid};
  // An index out of range is pulled to the nearest end: 0 gives width, 18 gives alpha_mid. The
  // list must keep the argument order.
  return *fields[std::clamp<std::size_t>(i, 1, 17) - 1];
}

void snow_setup(SnowInstance& snow, const SnowParams& params, std::uint32_t screen_w, std::uint32_t screen_h,
                SnowRng& rng) {
  snow.params = params;
  for (std::size_t k = 0; k < kSnowFlakeMax; ++k) snow.order[k] = k;
  const Area area = area_of(params, screen_w, screen_h);
  for (std::size_t i = 0; i < flake_count(params); ++i) respawn(snow.flakes[i], params, area, rng);
  snow.running = 0;
}

void update_snow(SnowInstance& snow, std::int32_t dt, std::uint32_t screen_w, std::uint32_t screen_h,
                 SnowRng& rng) {
  const std::size_t n = flake_count(snow.params);
  if (snow.running == 0 || n == 0) return;
  const Area area = area_of(snow.params, screen_w, screen_h);
  // Made a float before the sign is dropped, so the smallest int32 does not overflow; -16 moves
  // the flakes just as 16 does.
  const float t = std::fabs(static_cast<float>(dt));
  for (std::size_t i = 0; i < n; ++i) step_flake(snow.flakes[i], snow.params, area, t, rng);
  sort_order(snow, n);
}

void dump_snow(std::string& out, const std::array<SnowInstance, 2>& snow, std::size_t max) {
  auto it = std::back_inserter(out);
  std::size_t written = 0;
  for (std::size_t id = 0; id < snow.size() && written < max; ++id) {
    const SnowInstance& s = snow[id];
    if (s.running == 0) continue;
    ++written;
    const SnowParams& p = s.params;
    fmt::format_to(it, "  [snow:{}] flake_count={} color=({}, {}, {}) period=({}, {})\n", id, p.flake_count,
                   p.alpha_near, p.alpha_far, p.alpha_mid, p.period_min, p.period_max);
    // The first three of the draw order, which are the nearest flakes once update_snow has sorted.
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint64_t index = s.order[k];
      if (index >= kSnowFlakeMax) continue;
      const SnowFlake& f = s.flakes[index];
      fmt::format_to(it, "    flake[{}] var={} x={:.2f} y={:.2f} period={:.2f}\n", index, f.var, f.x, f.y,
                     f.period);
    }
  }
}

}  // namespace velk
