// The graph side of the text slots: each slot's picture lives in graph
// 4064 + slot id, and the prims that draw it are marked changed when it does.
// Also the text step of the scene update.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/error.hpp"

namespace velk {

class MotionManager;
class FontRegistry;

inline constexpr std::uint16_t kTextGraphBase = 4064;

// Bit `slot` set for every slot drawn by a text prim that fades out (its own
// or an ancestor's alpha motion goes down); such slots keep their pixels.
std::uint32_t text_slots_fading_out(const MotionManager& scene);

// Brings graph 4064 + slot up to date with the slot's rasteriser output.
Result<void> sync_text_slot_graph(MotionManager& scene, const FontRegistry& fonts, std::uint32_t slot,
                                  bool force, std::uint32_t fading_mask);

// Sets the changed bit of every sprite prim showing `graph` and every text
// prim whose slot graph it is.
void mark_graph_users_dirty(MotionManager& scene, std::uint16_t graph);

// The text step of one frame: the typewriter (dt < 0 skips), the graph
// sync of slots 0..31, and the threads whose wait for a slot has ended.
std::vector<std::uint32_t> update_text_slots(MotionManager& scene, std::int64_t dt,
                                             std::int32_t default_speed, const FontRegistry& fonts);

}  // namespace velk
