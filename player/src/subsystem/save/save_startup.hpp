// The save files at start-up and shut-down (main thread): leftovers of
// interrupted writes, and the global save file's load and final write.
#pragma once

namespace velk {

class World;

// Removes the temporary files that interrupted writes of save files left in
// the save folder (one info line when there were any).
void remove_interrupted_writes(World& world);
// load_global_savedata, its error logged as "Failed to load global savedata:
// {:?}". False when a file that was not loaded still stands in its place (it
// could not be read or moved aside): the exit then keeps it instead of
// overwriting it.
bool load_global_save(World& world);
// write_global_savedata, its error logged as "Failed to save global savedata
// on exit: {:?}".
void write_global_save(const World& world);

}  // namespace velk
