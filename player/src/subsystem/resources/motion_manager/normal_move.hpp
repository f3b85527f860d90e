// Normal moves: a prim's x and y from (src_x, src_y) to (dst_x, dst_y) along a
// MotionType curve, both axes with the same elapsed time.
#pragma once

#include <cstdint>

#include "subsystem/resources/motion_manager/motion_pool.hpp"

namespace velk {

struct NormalMoveMotion : MotionCommon {
  std::int32_t src_x = 0;
  std::int32_t src_y = 0;
  std::int32_t dst_x = 0;
  std::int32_t dst_y = 0;
};

class NormalMoveContainer : public MotionPool<NormalMoveMotion> {
 public:
  // Starts (or restarts) the prim's move; nothing happens when the pool is full.
  void push_motion(std::int32_t prim_id, std::int32_t src_x, std::int32_t src_y, std::int32_t dst_x,
                   std::int32_t dst_y, std::int32_t duration, std::uint8_t type, bool reverse);
};

void update_normal_move_motions(NormalMoveContainer& pool, PrimManager& prims, bool gate, std::int32_t dt);

}  // namespace velk
