// The text subsystem's steps in the frame, the VM step and start-up.
#pragma once

#include <cstdint>

#include "subsystem/frame_time.hpp"
#include "utils/error.hpp"

namespace velk {

class World;

// At start-up, after the renderer is built: the built-in faces (an error when
// MS Gothic's stand-in is missing), then the scan of the game's font folder
// (a failed scan is logged and start-up goes on).
Result<void> scan_fonts(World& world);

// Each frame with the window's scale, under the World write lock.
void set_text_dpi_scale(World& world, float scale);

// The scene update's first step: the typewriter and the slot graphs, then a
// ThreadEvent Resume for each thread whose wait for a slot ended.
void update_text(World& world, const SceneTime& time);

// Part of the clean-up of a thread that starts again or ends: the text slots
// waiting for thread `id` (every slot for thread 0) stop waiting.
void release_text_waits(World& world, std::uint32_t id);

}  // namespace velk
