/*
 * Animates mouths by switching a prim's source graph. lip_bind fills an entry, lip_sync turns
 * following on or off, and update_lip_motions cycles the frames while the entry's BGM slot plays
 * and returns to frame 0 when it stops. `started` records that an entry is in its cycle, so
 * closing and restarting each happen once.
 */
#include "subsystem/resources/motion_manager/lip.hpp"

#include <limits>

namespace velk {

namespace {

bool drives_a_prim(const LipMotion& lip) {
  return lip.prim_id >= 0 && lip.prim_id < static_cast<std::int32_t>(kPrimCount);
}

void show(PrimManager& prims, const LipMotion& lip) {
  prims.set_src_id(lip.prim_id, static_cast<std::int16_t>(lip.frames[lip.frame].graph));
}

// Back to frame 0, not following the slot.
void close_mouth(PrimManager& prims, LipMotion& lip) {
  lip.frame = 0;
  lip.started = 0;
  lip.elapsed = 0;
  show(prims, lip);
}

// Counting 0 as 1 keeps the cycle length above zero for the modulo and lets the frame walk in
// follow_slot finish.
std::uint32_t frame_time(const LipFrame& f) { return f.duration == 0 ? 1 : f.duration; }

void close_all(LipEntries& lips, PrimManager& prims) {
  for (LipMotion& lip : lips) {
    if (drives_a_prim(lip) && lip.mode != 0) close_mouth(prims, lip);
  }
}

void follow_slot(LipMotion& lip, PrimManager& prims, std::uint32_t ms) {
  if (lip.started == 0) {
    lip.frame = 0;
    lip.started = 1;
    lip.elapsed = 0;
    show(prims, lip);
  }
  // The sum is formed in 64 bits and capped, so a huge step cannot wrap.
  const std::uint64_t sum = std::uint64_t{lip.elapsed} + ms;
  lip.elapsed =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  // Whole cycles of the four frames end where they began: only the rest is walked.
  std::uint64_t cycle = 0;
  for (const LipFrame& f : lip.frames) cycle += frame_time(f);
  // With frames of 100, 50, 50 and 100 ms, 20 ms into frame 1, a step of 330 gives 350, then 50
  // after the modulo: frame 1 is used up and frame 2 starts at 0.
  if (lip.elapsed >= cycle) lip.elapsed = static_cast<std::uint32_t>(lip.elapsed % cycle);
  while (lip.elapsed >= frame_time(lip.frames[lip.frame])) {
    lip.elapsed -= frame_time(lip.frames[lip.frame]);
    lip.frame = static_cast<std::uint8_t>((lip.frame + 1) % 4);
    show(prims, lip);
  }
}

}  // namespace

void lip_unbind(LipEntries& lips, std::int16_t prim) {
  for (LipMotion& lip : lips) {
    if (lip.prim_id == prim) lip = LipMotion{};
  }
}

void lip_bind(LipEntries& lips, std::int16_t prim, std::int32_t channel, LipFrame a, LipFrame b, LipFrame c) {
  LipMotion* entry = nullptr;
  for (LipMotion& lip : lips) {
    if (lip.prim_id == prim) {
      entry = &lip;
      break;
    }
  }
  for (std::size_t i = 0; entry == nullptr && i < lips.size(); ++i) {
    // Used only when the prim has no entry yet, so a prim keeps a single one.
    if (lips[i].prim_id < 0 || lips[i].mode == 0) entry = &lips[i];
  }
  if (entry == nullptr) return;
  // Only the graph falls back to A's; C keeps its own duration.
  if (c.graph < 1) c.graph = a.graph;
  entry->frames = {a, b, b, c};
  entry->channel = channel;
  entry->elapsed = 0;
  entry->prim_id = prim;
  // Rebinding a syncing entry returns it to bound, so it stays still until lip_sync turns it on
  // again.
  entry->mode = 1;
  entry->frame = 0;
  entry->started = 0;
}

void lip_sync(LipEntries& lips, PrimManager& prims, std::int16_t prim, bool syncing) {
  // Closes other prims' mouths too, but leaves their mode alone: those still syncing start again
  // from frame 0 on the next step if their slot plays.
  if (!syncing) close_all(lips, prims);
  for (LipMotion& lip : lips) {
    if (lip.prim_id != prim) continue;
    lip.mode = syncing ? 2 : 1;
    lip.frame = 0;
    lip.started = 0;
    lip.elapsed = 0;
    return;
  }
}

void update_lip_motions(LipEntries& lips, PrimManager& prims, const BgmPlaying& playing, std::int32_t dt,
                        bool gate) {
  // The gate is tested before the skip case, so a gated frame does not close mouths either.
  if (gate || dt == 0) return;
  if (dt < 0) {
    close_all(lips, prims);
    return;
  }
  for (LipMotion& lip : lips) {
    if (!drives_a_prim(lip) || lip.mode != 2) continue;
    const bool plays = lip.channel >= 0 && lip.channel < 4 && playing[static_cast<std::size_t>(lip.channel)];
    if (plays) {
      follow_slot(lip, prims, static_cast<std::uint32_t>(dt));
    } else if (lip.started == 1) {
      close_mouth(prims, lip);
    }
  }
}

}  // namespace velk
