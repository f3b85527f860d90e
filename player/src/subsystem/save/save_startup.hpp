// The save files at start-up and shut-down (main thread): leftovers of
// interrupted writes, and the global save file's load and final write.
#pragma once

#include <chrono>

namespace velk {

class SharedWorld;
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
// write_global_save for an end at once (a lost display), from a thread that
// may be inside any other call: the World is read only if its lock comes
// within `wait` (a script step ends within moments; one that never ends keeps
// it, and a warning says the file was not written).
void write_global_save_in_time(const SharedWorld& shared, std::chrono::milliseconds wait);

}  // namespace velk
