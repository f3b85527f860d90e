// The save subsystem's hooks of the VM step, run on the VM worker with the
// World write-locked: thread snapshots for a save and a slot load.
#pragma once

#include "script/parser.hpp"
#include "subsystem/resources/thread_manager.hpp"

namespace velk {

class World;
class SaveManager;

// Before any thread runs: the first thread snapshot of a save that waits for one.
void capture_threads_before_step(const ThreadManager& threads, SaveManager& save);
// After the thread pass: the state after the last step before the save.
void capture_threads_after_step(const ThreadManager& threads, SaveManager& save);
// Loads the requested slot, if any; true when a load was requested (no thread
// runs in that step).
bool load_requested_slot(ThreadManager& threads, World& world, const Parser& parser);

}  // namespace velk
