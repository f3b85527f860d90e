// Depth (z) moves: a prim's z from `src_z` to `dst_z` along a MotionType curve.
#pragma once

#include <cstdint>

#include "subsystem/resources/motion_manager/motion_pool.hpp"

namespace velk {

struct ZMotion : MotionCommon {
  std::int16_t src_z = 0;
  std::int16_t dst_z = 0;
};

class ZMotionContainer : public MotionPool<ZMotion> {
 public:
  // Starts (or restarts) the prim's motion; nothing happens when the pool is full.
  void push_motion(std::int32_t prim_id, std::int16_t src_z, std::int16_t dst_z, std::int32_t duration,
                   std::uint8_t type, bool reverse);
};

void update_z_motions(ZMotionContainer& pool, PrimManager& prims, bool gate, std::int32_t dt);

}  // namespace velk
