// Lip motions: four entries that switch a sprite's source graph through mouth
// images while a BGM slot plays. An entry is free, bound (set up by LipAnim) or
// syncing (LipSync on); while syncing it follows its slot's playing state. The
// step writes `src_id` without the changed bit and ignores pause bytes.
#pragma once

#include <array>
#include <cstdint>

#include "subsystem/resources/prim.hpp"

namespace velk {

struct LipFrame {
  std::int32_t graph = 0;      // written to the prim's src_id
  std::uint32_t duration = 0;  // ms; 0 counts as 1
};

struct LipMotion {
  std::array<LipFrame, 4> frames{};
  std::int32_t channel = 0;   // BGM slot 0..3
  std::uint32_t elapsed = 0;  // ms within the current frame
  std::int16_t prim_id = -1;  // -1: free
  std::uint8_t mode = 0;      // 0 free, 1 bound, 2 syncing
  std::uint8_t frame = 0;
  std::uint8_t started = 0;  // following a playing slot
};

using LipEntries = std::array<LipMotion, 4>;
using BgmPlaying = std::array<bool, 4>;

// LipAnim without a channel: every entry of the prim becomes free.
void lip_unbind(LipEntries& lips, std::int16_t prim);
// LipAnim: binds the prim's entry (or the first free one; none: nothing) to
// the cycle A, B, B, C (C below 1 is A) on `channel`.
void lip_bind(LipEntries& lips, std::int16_t prim, std::int32_t channel, LipFrame a, LipFrame b, LipFrame c);
// LipSync: syncing or not; turning it off first closes every entry's mouth.
void lip_sync(LipEntries& lips, PrimManager& prims, std::int16_t prim, bool syncing);

// The per-frame step with the playing flags of BGM slots 0 to 3.
void update_lip_motions(LipEntries& lips, PrimManager& prims, const BgmPlaying& playing, std::int32_t dt,
                        bool gate);

}  // namespace velk
