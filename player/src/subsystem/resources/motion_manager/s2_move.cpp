/*
 * Animates a prim's factor_x and factor_y as a pair, using the shared pool for slots and the
 * shared loop for timing.
 */
#include "subsystem/resources/motion_manager/s2_move.hpp"

namespace velk {

void S2MoveContainer::push_motion(std::int32_t prim_id, std::int16_t src_x, std::int16_t src_y,
                                  std::int16_t dst_x, std::int16_t dst_y, std::int32_t duration,
                                  std::uint8_t type, bool reverse) {
  S2MoveMotion* r = take(prim_id, duration, type, reverse);
  if (r == nullptr) return;
  r->src_x = src_x;
  r->src_y = src_y;
  r->dst_x = dst_x;
  r->dst_y = dst_y;
}

void update_s2_move_motions(S2MoveContainer& pool, PrimManager& prims, bool gate, std::int32_t dt) {
  step_motion_pool(pool, prims, gate, dt, [](const S2MoveMotion& r, Prim& prim, bool ends) {
    // Both factors land exactly on the destination: 500 ms in 16 ms frames ends on the 32nd step,
    // at 512.
    prim.factor_x = eased_field(r, r.src_x, r.dst_x, ends);
    prim.factor_y = eased_field(r, r.src_y, r.dst_y, ends);
  });
}

}  // namespace velk
