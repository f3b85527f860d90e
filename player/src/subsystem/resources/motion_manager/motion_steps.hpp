// The motion subsystem's steps in the frame: the per-frame motion step of the
// scene update and the watch for the end of a screen dissolve before the VM step.
#pragma once

#include <cstdint>

#include "subsystem/frame_time.hpp"

namespace velk {

class World;

// Advances every motion after the text step, under the World write lock.
// FIXME-MOTION: alpha, normal move, rotation, S2, Z, V3D, anim + lip (with the
// BGM slots' AudioBackend::is_playing), parts motions, snow, then the screen
// dissolve (tick_dissolve) and fade, in that order, with time.dt(); the
// dissolve step uses 4294967295 in skip mode and is skipped when the frame
// has 0 ms.
void update_motions(World& world, const SceneTime& time);

// Compares the screen dissolves with the previous frame's, under the World
// write lock before the VM step.
class DissolveWatch {
 public:
  // True once when a dissolve ended since the last call: the frame then sends
  // DissolveDone to the VM.
  // FIXME-MOTION: from DissolveState / Dissolve2State (the type that fell from
  // 2 or more, the second dissolve that stopped fading).
  bool take_ended(const World& world);

 private:
  std::uint32_t prev_dissolve_type_ = 0;
  bool prev_fade_running_ = false;
};

}  // namespace velk
