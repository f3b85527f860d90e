/*
 * Moves a prim's x and y together. push_motion fills a pool record with both end points, and the
 * shared step loop later writes the eased position into the prim.
 */
#include "subsystem/resources/motion_manager/normal_move.hpp"

namespace velk {

void NormalMoveContainer::push_motion(std::int32_t prim_id, std::int32_t src_x, std::int32_t src_y,
                                      std::int32_t dst_x, std::int32_t dst_y, std::int32_t duration,
                                      std::uint8_t type, bool reverse) {
  NormalMoveMotion* r = take(prim_id, duration, type, reverse);
  // A restart frees its own slot first, so this happens only to a prim with no running move.
  if (r == nullptr) return;
  r->src_x = src_x;
  r->src_y = src_y;
  r->dst_x = dst_x;
  r->dst_y = dst_y;
}

void update_normal_move_motions(NormalMoveContainer& pool, PrimManager& prims, bool gate, std::int32_t dt) {
  step_motion_pool(pool, prims, gate, dt, [](const NormalMoveMotion& r, Prim& prim, bool ends) {
    prim.x = eased_field(r, r.src_x, r.dst_x, ends);
    prim.y = eased_field(r, r.src_y, r.dst_y, ends);
  });
}

}  // namespace velk
