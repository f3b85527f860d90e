// Rotation moves: a prim's angle (tenths of a degree) from `src` to `dst` along a MotionType curve.
#pragma once

#include <cstdint>

#include "subsystem/resources/motion_manager/motion_pool.hpp"

namespace velk {

struct RotationMoveMotion : MotionCommon {
  std::int16_t src = 0;
  std::int16_t dst = 0;
};

class RotationMoveContainer : public MotionPool<RotationMoveMotion> {
 public:
  // Starts (or restarts) the prim's motion; nothing happens when the pool is full.
  void push_motion(std::int32_t prim_id, std::int16_t src, std::int16_t dst, std::int32_t duration,
                   std::uint8_t type, bool reverse);
};

void update_rotation_motions(RotationMoveContainer& pool, PrimManager& prims, bool gate, std::int32_t dt);

}  // namespace velk
