// The per-frame step of the parts manager's timed frame switches.
#pragma once

#include <cstdint>

#include "subsystem/resources/graph_buff.hpp"

namespace velk {

class MotionManager;

// Nothing for a frame of 0 ms; otherwise the switches advance by dt (every one
// falls due in skip mode) and each one due shows its frame. A frame that cannot
// be shown is logged as a warning and the others still apply.
void update_parts_motions(MotionManager& scene, std::int32_t dt, const PackReader& reader);

}  // namespace velk
