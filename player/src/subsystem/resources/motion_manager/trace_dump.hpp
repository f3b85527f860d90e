// The motion trace: a text picture of everything the motion subsystem animates,
// written as one trace block by the frame loop while the motion trace is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

class MotionManager;

// "None", "Static", "ColoredFadeIn", ... for a screen dissolve type.
std::string_view dissolve_type_name(std::uint8_t type);

// The dissolve lines, the running counts, the camera, then at most `max` lines
// per pool (and per animation list). Changes nothing.
std::string dump_motions(const MotionManager& scene, std::uint64_t max);

}  // namespace velk
