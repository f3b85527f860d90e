/*
 * Turns a prim from one angle to another through the shared motion pool and step loop.
 */
#include "subsystem/resources/motion_manager/rotation_move.hpp"

namespace velk {

void RotationMoveContainer::push_motion(std::int32_t prim_id, std::int16_t src, std::int16_t dst,
                                        std::int32_t duration, std::uint8_t type, bool reverse) {
  RotationMoveMotion* r = take(prim_id, duration, type, reverse);
  if (r == nullptr) return;
  r->src = src;
  r->dst = dst;
}

void update_rotation_motions(RotationMoveContainer& pool, PrimManager& prims, bool gate, std::int32_t dt) {
  step_motion_pool(pool, prims, gate, dt, [](const RotationMoveMotion& r, Prim& prim, bool ends) {
    // The angle is stored without wrapping: a destination of 3600 stays 3600, not 0.
    prim.angle = eased_field(r, r.src, r.dst, ends);
  });
}

}  // namespace velk
