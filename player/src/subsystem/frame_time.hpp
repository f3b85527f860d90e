// The frame's time, computed once per frame by the frame loop and handed to
// each step that needs it (the VM step, the scene update and its steps).
#pragma once

#include <chrono>
#include <cstdint>

namespace velk {

// The frame's duration in whole milliseconds, rounded up from whole microseconds.
std::uint64_t frame_millis_ceil(std::uint64_t micros);

struct FrameTime {
  std::uint64_t ms = 0;  // the frame's elapsed time, rounded up to whole milliseconds

  static FrameTime from_delta(std::chrono::steady_clock::duration delta);
};

// The scene update's time: the frame's milliseconds and skip mode (the Ctrl bit
// is down or the control pulse is set), taken once after the VM step.
struct SceneTime {
  std::int64_t ms = 0;
  bool skip = false;

  // The signed step the text and motion steps advance by: minus the
  // milliseconds in skip mode.
  std::int64_t dt() const { return skip ? -ms : ms; }
};

}  // namespace velk
