// What the five motion pools share: the common fields of a motion record, the
// 512-slot pool of the move, rotation, S2 and z motions, whether a prim may move
// this frame, and the per-frame step every pool follows.
//
// A pool's slots are made up front and never grow. A pool scans only slots
// 0..count-1, count being one more than the highest slot ever handed out.
// Starting a motion on a prim first ends the prim's running motion of that
// kind, so a restarted motion lands in the same slot.
#pragma once

#include <cstdint>
#include <vector>

#include "subsystem/resources/motion_manager/easing.hpp"
#include "subsystem/resources/prim.hpp"

namespace velk {

// The fields every motion record carries.
struct MotionCommon {
  std::int32_t prim_id = 0;   // 1..4095 while running; -1 is never driven
  std::int32_t duration = 0;  // ms
  std::int32_t elapsed = 0;   // ms
  std::uint16_t id = 0;       // own slot index, fixed
  std::uint8_t type = 0;      // AlphaMotionType (alpha pool) or MotionType
  std::uint8_t active = 0;
  std::uint8_t reverse = 0;  // advance by |dt| even in skip mode
};

// Whether the motion of `prim_id` advances this frame. Gate clear: neither the
// prim nor an ancestor is paused. Gate set: the prim hangs below a non-zero
// custom root (the root itself does not move), paused or not.
bool prim_may_move(const PrimManager& prims, std::int32_t prim_id, bool gate);

// The time a motion advances in a frame of `dt` ms: |dt| (held at the i32
// range) with `reverse`, else dt itself (negative in skip mode).
std::int32_t motion_frame_time(std::int32_t dt, bool reverse);

// The elapsed time after a frame of `d` ms, held at the i32 range.
std::int32_t advance_elapsed(std::int32_t elapsed, std::int32_t d);

// The pool of a non-alpha motion kind: 512 records, a free list that hands out
// 0 first, and the high-water mark. A record of type 0 is not running.
template <typename Record>
class MotionPool {
 public:
  static constexpr std::size_t kSlots = 512;

  MotionPool() : slots(kSlots) {
    free_ids.reserve(kSlots);
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots[i].id = static_cast<std::uint16_t>(i);
      free_ids.push_back(static_cast<std::uint16_t>(kSlots - 1 - i));
    }
  }

  std::vector<Record> slots;
  std::vector<std::uint16_t> free_ids;  // taken from the end
  std::uint64_t count = 0;

  bool running(const Record& r) const { return r.active != 0 && r.type != 0; }

  Record* find(std::int32_t prim_id) {
    for (std::uint64_t i = 0; i < count; ++i) {
      if (running(slots[i]) && slots[i].prim_id == prim_id) return &slots[i];
    }
    return nullptr;
  }
  bool test(std::int32_t prim_id) const { return const_cast<MotionPool*>(this)->find(prim_id) != nullptr; }

  // Ends the prim's running motion where it is; false when it has none.
  bool stop(std::int32_t prim_id) {
    Record* r = find(prim_id);
    if (r == nullptr) return false;
    release(*r);
    return true;
  }

  // The record a new motion of `prim_id` fills (its common fields already set),
  // or nothing when every slot is taken.
  Record* take(std::int32_t prim_id, std::int32_t duration, std::uint8_t type, bool reverse) {
    stop(prim_id);
    if (free_ids.empty()) return nullptr;
    const std::uint16_t index = free_ids.back();
    free_ids.pop_back();
    if (index + 1u > count) count = index + 1u;
    Record& r = slots[index];
    r.prim_id = prim_id;
    r.duration = duration;
    r.elapsed = 0;
    r.type = type;
    r.reverse = reverse ? 1 : 0;
    r.active = 1;
    return &r;
  }

  void release(Record& r) {
    r.active = 0;
    r.type = 0;
    r.prim_id = 0;
    r.duration = 0;
    r.elapsed = 0;
    free_ids.push_back(r.id);
  }

  std::size_t running_count() const {
    std::size_t n = 0;
    for (const Record& r : slots) n += running(r) ? 1 : 0;
    return n;
  }
};

// The per-frame step of one pool: every running record whose prim may move
// advances by dt (|dt| with reverse); at the end (or on a negative frame time)
// `write(record, prim, true)` puts the destination and the record is released,
// otherwise `write(record, prim, false)` puts the curve's value. Either way the
// prim's changed bit is set.
template <typename Pool, typename Write>
void step_motion_pool(Pool& pool, PrimManager& prims, bool gate, std::int32_t dt, Write write) {
  for (std::uint64_t i = 0; i < pool.count; ++i) {
    auto& r = pool.slots[i];
    if (!pool.running(r) || r.prim_id == -1) continue;
    if (!prim_may_move(prims, r.prim_id, gate)) continue;
    const std::int32_t d = motion_frame_time(dt, r.reverse != 0);
    r.elapsed = advance_elapsed(r.elapsed, d);
    const bool ends = d < 0 || r.elapsed >= r.duration;
    Prim& prim = prims.peek_mut(r.prim_id);
    write(r, prim, ends);
    prim.attr |= kAttrChanged;
    if (ends) pool.release(r);
  }
}

// The prim field a MotionType record puts this step: `dst` at the end,
// otherwise the curve from `src` at the record's elapsed time.
inline std::int16_t eased_field(const MotionCommon& r, std::int64_t src, std::int64_t dst, bool ends) {
  return static_cast<std::int16_t>(ends ? dst : ease(r.type, src, dst, r.elapsed, r.duration));
}

}  // namespace velk
