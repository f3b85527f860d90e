// The global save file "save/velk_global.bin": what outlives a game (volatile
// globals, flags, the read-text bitmap, the thumbnail size, cursor, window mode,
// close behaviour, current font), read once at start-up and written at exit.
// Layout: the encoded GlobalSaveDataV1, its u32 length, then "VLKG".
#pragma once

#include "subsystem/save/save_state.hpp"
#include "utils/error.hpp"

namespace velk {

class World;

inline constexpr std::string_view kGlobalSavePath = "save/velk_global.bin";

// The record of the running game's lasting state.
GlobalSaveDataV1 capture_global_savedata(const World& world);
// Gives a decoded record back to the game (the version is checked by the caller).
void apply_global_savedata(World& world, const GlobalSaveDataV1& data);

// Writes the file atomically; nothing without storage.
Result<void> write_global_savedata(const World& world);
// Reads and applies the file: false when there is no storage, file or chunk, or
// the version is not 1 (a warning); an error leaves everything as it was.
Result<bool> load_global_savedata(World& world);

}  // namespace velk
