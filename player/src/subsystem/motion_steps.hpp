// The motion subsystem's part of the scene update, and its trace block.
//
// After the text step, in this order, each timed into its own performance
// counter: the alpha, normal move, rotation, S2 and z pools, the V3D camera,
// the animation, lip and parts motions, the two snow systems, then the screen
// dissolve and the second dissolve. Every step gets the same frame time
// (negated in skip mode) and the World's gate flag.
#pragma once

#include <cstdint>

namespace velk {

class World;
class MotionManager;

// One frame of `frame_ms` whole milliseconds; `skipping` in a skip-mode frame
// (Ctrl held or ControlPulse).
void run_motion_steps(World& world, std::int64_t frame_ms, bool skipping);

// The frame loop's motion trace: when the motion trace is on and the frame
// number is a multiple of VELK_TRACE_MOTION_EVERY (every frame for 0), writes
// dump_motions as the block "motion frame={}".
void trace_motions_if_due(const MotionManager& scene, std::uint64_t frame_number);

}  // namespace velk
