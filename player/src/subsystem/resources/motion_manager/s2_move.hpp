// S2 moves: a prim's scale factors (1000 = unscaled) from (src_x, src_y) to
// (dst_x, dst_y) along a MotionType curve. Fresh records hold 1000 everywhere.
#pragma once

#include <cstdint>

#include "subsystem/resources/motion_manager/motion_pool.hpp"

namespace velk {

struct S2MoveMotion : MotionCommon {
  std::int16_t src_x = 1000;
  std::int16_t src_y = 1000;
  std::int16_t dst_x = 1000;
  std::int16_t dst_y = 1000;
};

class S2MoveContainer : public MotionPool<S2MoveMotion> {
 public:
  // Starts (or restarts) the prim's move; nothing happens when the pool is full.
  void push_motion(std::int32_t prim_id, std::int16_t src_x, std::int16_t src_y, std::int16_t dst_x,
                   std::int16_t dst_y, std::int32_t duration, std::uint8_t type, bool reverse);
};

void update_s2_move_motions(S2MoveContainer& pool, PrimManager& prims, bool gate, std::int32_t dt);

}  // namespace velk
