/*
 * Plays frame sequences on prims by rewriting their `sprt` link. anim_start creates a one-step
 * animation, anim_add_frame appends steps to it while it runs, and update_anim_motions spends the
 * frame's time on the current step, passing any surplus to advance. Finished animations are marked
 * inactive during the walk and removed after it.
 */
#include "subsystem/resources/motion_manager/anim.hpp"

#include <algorithm>

#include "subsystem/resources/motion_manager/motion_pool.hpp"

namespace velk {

namespace {

bool in_range(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

bool valid_frame(std::int32_t prim, std::int32_t sprt, std::int32_t time) {
  return in_range(prim, 1, 4095) && in_range(sprt, 1, 4095) && in_range(time, 1, 300000);
}

// The total time of one pass over the steps (each at least 1 ms).
std::uint64_t cycle_time(const AnimMotion& a) {
  std::uint64_t total = 0;
  for (const AnimStep& s : a.steps) total += std::max<std::uint32_t>(s.time, 1);
  return total;
}

// Advances past the current step with `r` ms left over. Returns false when a
// Once animation ran past its last step.
bool advance(AnimMotion& a, std::uint64_t r) {
  // Whole loops change nothing: only the remainder is walked.
  if (a.mode == static_cast<std::uint8_t>(AnimMode::Loop)) r %= cycle_time(a);
  // Ends within one pass for a Loop, because r is now below the sum of the step times. With steps
  // of 100, 200 and 300 ms, leaving step 0 with 650 ms over gives r = 50, so step 1 shows with 150
  // ms left. The modulo needs at least one step, which the caller checks.
  while (true) {
    std::uint64_t next = a.current + 1;
    if (next >= a.steps.size()) {
      if (a.mode != static_cast<std::uint8_t>(AnimMode::Loop)) return false;
      next = 0;
    }
    a.current = next;
    const std::uint64_t t = std::max<std::uint32_t>(a.steps[next].time, 1);
    if (r < t) {
      a.time_left = static_cast<std::int32_t>(t - r);
      return true;
    }
    r -= t;
  }
}

}  // namespace

std::string_view anim_mode_name(std::uint8_t mode) {
  switch (mode) {
    case 0:
      return "Loop";
    case 1:
      return "Once";
    default:
      return "Unknown";
  }
}

bool anim_start(AnimList& list, std::int32_t prim, std::int32_t sprt, std::int32_t time, AnimMode mode) {
  if (!valid_frame(prim, sprt, time)) return false;
  // Dropping the prim's old entry first keeps one animation per prim, which anim_add_frame relies
  // on when it stops at the first match.
  anim_stop(list, prim);
  AnimMotion a;
  a.steps.push_back({static_cast<std::uint32_t>(time), static_cast<std::uint16_t>(sprt)});
  a.prim_id = prim;
  a.time_left = time;
  a.mode = static_cast<std::uint8_t>(mode);
  a.active = 1;
  list.push_back(std::move(a));
  return true;
}

bool anim_add_frame(AnimList& list, std::int32_t prim, std::int32_t sprt, std::int32_t time) {
  if (!valid_frame(prim, sprt, time)) return false;
  for (AnimMotion& a : list) {
    if (a.active != 0 && a.prim_id == prim) {
      a.steps.push_back({static_cast<std::uint32_t>(time), static_cast<std::uint16_t>(sprt)});
      return true;
    }
  }
  return false;
}

void anim_stop(AnimList& list, std::int32_t prim) {
  std::erase_if(list, [prim](const AnimMotion& a) { return a.prim_id == prim; });
}

bool anim_test(const AnimList& list, std::int32_t prim) {
  return std::any_of(list.begin(), list.end(),
                     [prim](const AnimMotion& a) { return a.active != 0 && a.prim_id == prim; });
}

std::size_t anim_running_count(const AnimList& list) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const AnimMotion& a) { return a.active != 0; }));
}

void update_anim_motions(AnimList& list, PrimManager& prims, std::int32_t dt) {
  if (dt == 0) return;
  // Negates in unsigned 64-bit arithmetic, so even the lowest int32 has a valid magnitude,
  // 2147483648.
  const std::uint64_t a = dt < 0
                              ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(dt))
                              : static_cast<std::uint64_t>(dt);
  bool any_ended = false;
  for (AnimMotion& anim : list) {
    if (anim.active == 0 || anim.steps.empty()) continue;
    if (!prim_may_move(prims, anim.prim_id, false)) continue;
    Prim& prim = prims.peek_mut(anim.prim_id);
    prim.attr |= kAttrChanged;
    if (anim.current >= anim.steps.size()) anim.current = 0;
    // Time equal to time_left already moves on. With 30 ms left and a frame of 50, the next step
    // starts with 20 ms spent.
    if (a < static_cast<std::uint64_t>(std::max(anim.time_left, 0))) {
      anim.time_left -= static_cast<std::int32_t>(a);
    } else if (!advance(anim, a - static_cast<std::uint64_t>(std::max(anim.time_left, 0)))) {
      // A finished Once animation may have skipped several steps in one frame, so the last step is
      // written explicitly before the entry goes.
      prim.sprt = static_cast<std::int16_t>(anim.steps.back().sprt);
      anim.active = 0;
      any_ended = true;
      continue;
    }
    prim.sprt = static_cast<std::int16_t>(anim.steps[anim.current].sprt);
  }
  // Erasing inside the loop would invalidate its iterators, so it waits until here.
  if (any_ended) std::erase_if(list, [](const AnimMotion& x) { return x.active == 0; });
}

}  // namespace velk
