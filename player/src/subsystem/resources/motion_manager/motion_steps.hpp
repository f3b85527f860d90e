// The motion subsystem's steps in the frame: the per-frame motion step of the
// scene update, the watch for the end of a screen dissolve before the VM step,
// and the motion trace block of the render part.
//
// The motion step runs after the text step, in this order, each timed into its
// own performance counter: the alpha, normal move, rotation, S2 and z pools,
// the V3D camera, the animation, lip and parts motions, the two snow systems,
// then the screen dissolve and the second dissolve. Every step gets the same
// frame time (negated in skip mode) and the World's gate flag; the dissolve
// steps get -1 in skip mode and are skipped in a frame of 0 ms otherwise.
#pragma once

#include <cstdint>

#include "subsystem/frame_time.hpp"

namespace velk {

class World;
class MotionManager;

// Advances every motion after the text step, under the World write lock.
void update_motions(World& world, const SceneTime& time);

// Compares the screen dissolves with the previous frame's, under the World
// write lock before the VM step.
class DissolveWatch {
 public:
  // True once when a dissolve ended since the last call (the first dissolve's
  // type fell from 2 or more to below 2, or the second dissolve stopped
  // fading): the frame then sends DissolveDone to the VM.
  bool take_ended(const World& world);

 private:
  std::uint32_t prev_dissolve_type_ = 0;
  bool prev_fade_running_ = false;
};

// When the motion trace is on and the frame number is a multiple of
// VELK_TRACE_MOTION_EVERY (every frame for 0): dump_motions as the trace block
// "motion frame={}".
void trace_motions_if_due(const MotionManager& scene, std::uint64_t frame_number);

}  // namespace velk
