/*
 * Records a prim's depth move in the pool and, on each update, writes the eased value to the
 * prim's z.
 */
#include "subsystem/resources/motion_manager/z_move.hpp"

namespace velk {

void ZMotionContainer::push_motion(std::int32_t prim_id, std::int16_t src_z, std::int16_t dst_z,
                                   std::int32_t duration, std::uint8_t type, bool reverse) {
  ZMotion* r = take(prim_id, duration, type, reverse);
  // take gives null when it has no record to hand out, and then nothing is stored.
  if (r == nullptr) return;
  r->src_z = src_z;
  r->dst_z = dst_z;
}

void update_z_motions(ZMotionContainer& pool, PrimManager& prims, bool gate, std::int32_t dt) {
  step_motion_pool(pool, prims, gate, dt, [](const ZMotion& r, Prim& prim, bool ends) {
    prim.z = eased_field(r, r.src_z, r.dst_z, ends);
  });
}

}  // namespace velk
