/*
 * Fades prim alpha through a fixed pool of slots. push_motion takes a slot id from the free stack,
 * update_alpha_motions steps the pool and writes the eased value into the prim, and release hands
 * the id back. Stack entries from `taken` upward are free ids; those below it are spent.
 */
#include "subsystem/resources/motion_manager/alpha.hpp"

#include "subsystem/resources/motion_manager/easing.hpp"

namespace velk {

AlphaMotionContainer::AlphaMotionContainer() : slots(kSlots) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    slots[i].id = static_cast<std::uint16_t>(i);
    free_ids[i] = static_cast<std::uint16_t>(i);
  }
}

AlphaMotion* AlphaMotionContainer::find(std::int32_t prim_id) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (slots[i].active != 0 && slots[i].prim_id == prim_id) return &slots[i];
  }
  return nullptr;
}

bool AlphaMotionContainer::test(std::int32_t prim_id) const {
  return const_cast<AlphaMotionContainer*>(this)->find(prim_id) != nullptr;
}

bool AlphaMotionContainer::stop(std::int32_t prim_id) {
  AlphaMotion* r = find(prim_id);
  if (r == nullptr) return false;
  release(*r);
  return true;
}

// Puts the id on top of the stack: with 3 taken, releasing slot 0 sets `taken` to 2 and
// free_ids[2] to 0, so the next start reuses slot 0. Release an active slot just once, or its id
// would be handed out twice.
void AlphaMotionContainer::release(AlphaMotion& r) {
  r.active = 0;
  if (taken > 0) taken -= 1;
  free_ids[taken] = r.id;
}

Result<void> AlphaMotionContainer::push_motion(std::int32_t prim_id, std::uint8_t src, std::uint8_t dst,
                                               std::int32_t duration, std::uint8_t type, bool reverse) {
  // Frees the prim's own slot first, so a restart succeeds even when the pool is full.
  stop(prim_id);
  if (taken >= kSlots) return fail(ErrorKind::CapacityExceeded, "Failed to allocate new motion");
  const std::uint16_t index = free_ids[taken];
  taken += 1;
  // find scans only below `count`, so it must exceed the highest index in use.
  if (index + 1u > count) count = index + 1u;
  AlphaMotion& r = slots[index];
  r.prim_id = prim_id;
  r.src = src;
  r.dst = dst;
  r.duration = duration;
  r.elapsed = 0;
  r.type = type;
  r.reverse = reverse ? 1 : 0;
  r.active = 1;
  return {};
}

std::size_t AlphaMotionContainer::running_count() const {
  std::size_t n = 0;
  for (const AlphaMotion& r : slots) n += r.active != 0 ? 1 : 0;
  return n;
}

void update_alpha_motions(AlphaMotionContainer& pool, PrimManager& prims, bool gate, std::int32_t dt) {
  step_motion_pool(pool, prims, gate, dt, [](const AlphaMotion& r, Prim& prim, bool ends) {
    const std::int32_t value = ends ? r.dst : alpha_ease(r.type, r.src, r.dst, r.elapsed, r.duration);
    prim.alpha = static_cast<std::uint8_t>(value);
  });
}

}  // namespace velk
