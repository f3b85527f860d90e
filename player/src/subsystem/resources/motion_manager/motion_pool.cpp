/*
 * Decides whether a prim's motion may run this frame and how far its clock moves. The step loop
 * shared by the pools asks prim_may_move first, then turns the frame time into an advance and adds
 * it to the elapsed time.
 */
#include "subsystem/resources/motion_manager/motion_pool.hpp"

#include <limits>

namespace velk {

bool prim_may_move(const PrimManager& prims, std::int32_t prim_id, bool gate) {
  if (prim_id < 0 || prim_id >= static_cast<std::int32_t>(kPrimCount)) return false;
  // Each walk is bounded by the table size, so a loop in the links ends it.
  if (!gate) {
    std::int32_t id = prim_id;
    for (std::size_t steps = 0; id >= 0 && id < static_cast<std::int32_t>(kPrimCount) && steps < kPrimCount;
         ++steps) {
      const Prim& prim = prims.peek(id);
      if (prim.paused != 0) return false;
      id = prim.parent;
    }
    return true;
  }
  // A custom root of 0 therefore holds every motion while the gate is set.
  const std::int32_t root = prims.custom_root();
  if (root == 0) return false;
  std::int32_t id = prims.peek(prim_id).parent;
  for (std::size_t steps = 0; id >= 0 && id < static_cast<std::int32_t>(kPrimCount) && steps < kPrimCount;
       ++steps) {
    if (id == root) return true;
    id = prims.peek(id).parent;
  }
  return false;
}

std::int32_t motion_frame_time(std::int32_t dt, bool reverse) {
  if (!reverse || dt >= 0) return dt;
  // Negating the lowest i32 would overflow, so it becomes the highest.
  return dt == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -dt;
}

std::int32_t advance_elapsed(std::int32_t elapsed, std::int32_t d) {
  // Summed in 64 bits: 2147483647 + 16 stays at 2147483647 instead of wrapping negative.
  const std::int64_t sum = std::int64_t{elapsed} + d;
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

}  // namespace velk
