// The global save file "save/velk_global.bin": what outlives a game (volatile
// globals, flags, the read-text bitmap, the thumbnail size, cursor, window mode,
// close behaviour, current font), read once at start-up and written at exit.
// Layout: the encoded GlobalSaveDataV1, its u32 length, then "VLKG".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host_api/fs.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/save_state.hpp"
#include "utils/error.hpp"

namespace velk {

class World;

inline constexpr std::string_view kGlobalSavePath = "save/velk_global.bin";
// The largest valid global file: the largest record chunk and its trailer. A
// larger one is refused before it is read.
inline constexpr std::uint64_t kMaxGlobalSaveBytes = kMaxChunkPayload + 8;

// The record of the running game's lasting state.
GlobalSaveDataV1 capture_global_savedata(const World& world);
// Gives a decoded record back to the game (the version is checked by the caller).
void apply_global_savedata(World& world, const GlobalSaveDataV1& data);

// Writes the file atomically; nothing without storage.
Result<void> write_global_savedata(const World& world);
// Reads and applies the file: false when there is no storage, file or chunk, or
// the version is not 1 (a warning); an error leaves everything as it was. A
// file that is there but does not load (too large, no chunk, a damaged chunk
// or record, another version) is moved aside (set_aside_global_savedata) with
// a warning naming both paths, so that the exit writes a fresh one; a file
// that cannot be read at all stays where it is.
Result<bool> load_global_savedata(World& world);
// Renames the global file to "save/velk_global.bin.damaged" (".damaged.1",
// ".damaged.2" ... when taken); the new path, or nullopt when it stays.
std::optional<std::string> set_aside_global_savedata(HostFs& storage);

}  // namespace velk
