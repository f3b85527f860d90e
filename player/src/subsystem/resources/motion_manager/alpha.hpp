// Alpha motions: a prim's alpha from `src` to `dst` along an AlphaMotionType
// curve. The pool has 256 slots on a fixed free stack; a start with every slot
// taken fails with "Failed to allocate new motion".
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "subsystem/resources/motion_manager/motion_pool.hpp"
#include "utils/error.hpp"

namespace velk {

struct AlphaMotion : MotionCommon {
  std::uint8_t src = 0;
  std::uint8_t dst = 0;
};

class AlphaMotionContainer {
 public:
  static constexpr std::size_t kSlots = 256;

  AlphaMotionContainer();

  std::vector<AlphaMotion> slots;
  std::array<std::uint16_t, kSlots> free_ids{};  // 0..255; the next free one is at `taken`
  std::uint32_t taken = 0;
  std::uint64_t count = 0;

  bool running(const AlphaMotion& r) const { return r.active != 0; }

  // Starts (or restarts) the prim's alpha motion.
  Result<void> push_motion(std::int32_t prim_id, std::uint8_t src, std::uint8_t dst, std::int32_t duration,
                           std::uint8_t type, bool reverse);
  // Ends the prim's alpha motion where it is; false when it has none.
  bool stop(std::int32_t prim_id);
  bool test(std::int32_t prim_id) const;
  void release(AlphaMotion& r);
  std::size_t running_count() const;

 private:
  AlphaMotion* find(std::int32_t prim_id);
};

void update_alpha_motions(AlphaMotionContainer& pool, PrimManager& prims, bool gate, std::int32_t dt);

}  // namespace velk
