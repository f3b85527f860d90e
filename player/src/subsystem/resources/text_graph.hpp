// The graph side of the text slots: each slot's picture lives in graph
// kTextGraphFirst + slot id, and the prims that draw it are marked changed
// when it does.
// Also the text step of the scene update.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/error.hpp"

namespace velk {

class MotionManager;
class FontRegistry;

// Bit `slot` set for every slot drawn by a text prim that fades out (its own
// or an ancestor's alpha motion goes down); such slots keep their pixels.
std::uint32_t text_slots_fading_out(const MotionManager& scene);

// Brings graph kTextGraphFirst + slot up to date with the slot's rasteriser output.
Result<void> sync_text_slot_graph(MotionManager& scene, const FontRegistry& fonts, std::uint32_t slot,
                                  bool force, std::uint32_t fading_mask);

// The text step of one frame: the typewriter (dt < 0 skips), the graph
// sync of slots 0..31, and the threads whose wait for a slot has ended.
std::vector<std::uint32_t> update_text_slots(MotionManager& scene, std::int64_t dt,
                                             std::int32_t default_speed, const FontRegistry& fonts);

}  // namespace velk
