// The save and load requests that the script and the legacy dialog put to the
// SaveManager. They only set flags (and start the load fade); the VM step and
// the frame loop carry them out (save_game.hpp, save_vm_hooks.hpp, save_frame_steps.hpp).
#pragma once

#include <cstdint>

namespace velk {

class World;

// SaveWrite and SaveQuick: a write of the save to `slot` (0..999). Without a
// prepared save one is asked for first, and the script step breaks so that it
// is captured in this frame.
void request_save_write(World& world, std::uint32_t slot);

// SaveCreate 3 and SaveFile: a fresh prepared save is wanted; the one held is
// dropped.
void request_save_prepare(World& world);

// A load of `slot` (0..999) at the next VM step, with the load fade (the
// legacy dialog's load).
void request_load(World& world, std::uint32_t slot);
// Load and LoadQuick: request_load, and the calling thread waits for the fade
// while the script step breaks.
void request_script_load(World& world, std::uint32_t slot);

// The load fade: 600 ms to colour 1 and, chained, back; the scene update runs it.
void start_load_fade(World& world);

}  // namespace velk
