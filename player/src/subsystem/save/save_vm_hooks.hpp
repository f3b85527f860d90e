// The save subsystem's hooks of the VM step, run on the VM worker with the
// World write-locked: the capture of the game for a save and a slot load.
#pragma once

#include "script/parser.hpp"
#include "subsystem/resources/thread_manager.hpp"

namespace velk {

class World;

// When a save waits for its game and none is captured yet, captures it as it
// stands now (SaveManager::captured_state). Called after the thread pass, so a
// save holds the end of the step that asked for it, and once before, for a
// request that no step made (a background write that failed and stands again).
void capture_pending_save(const ThreadManager& threads, World& world);
// Loads the requested slot, if any; true when a load was requested (no thread
// runs in that step).
bool load_requested_slot(ThreadManager& threads, World& world, const Parser& parser);

}  // namespace velk
