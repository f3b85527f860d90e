// The two top-level saved records and the whole-game state they carry.
//
// SaveStateSnapshotV1 is one save slot's game: the scene, the audio players,
// the non-volatile script globals and the 32 script threads. GlobalSaveDataV1
// is what outlives a game: volatile globals, flags, the read-text bitmap and
// settings. Both are stored in the save encoding (save_codec.hpp); their
// `version` (always 1) is checked only after a whole record has decoded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_player/audio_snapshot.hpp"
#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/resources/thread_manager.hpp"
#include "utils/error.hpp"

namespace velk {

class World;

struct SaveStateSnapshotV1 {
  std::uint16_t version = 1;
  MotionManagerSnapshotV1 motion;
  AudioSnapshotV1 audio;
  std::vector<Variant> globals_non_volatile;  // index 0 first
  ThreadManagerSnapshotV1 vm;
};

struct GlobalSaveDataV1 {
  std::uint16_t version = 1;
  std::uint16_t non_volatile_global_count = 0;
  std::uint16_t volatile_global_count = 0;
  std::vector<Variant> volatile_globals;  // from index non_volatile_global_count on
  std::map<std::uint8_t, std::uint8_t> flags;
  std::vector<std::uint32_t> readed_text;
  std::uint32_t thumb_width = 96;
  std::uint32_t thumb_height = 72;
  std::uint32_t current_cursor_index = 0;
  std::uint32_t render_flag = 0;  // 0 windowed, 1 borderless, 2 exclusive
  bool is_first_frame = false;
  bool close_immediate = true;
  std::uint32_t system_fontface_id = 0;  // a FontRegistry id as its 32-bit two's complement
  std::string current_font_name;
};

// [SECTION] Encoding

// Well-formed records never fail; the error is there for the callers' contexts.
Result<std::vector<std::uint8_t>> serialize_save_state(const SaveStateSnapshotV1& state);
Result<SaveStateSnapshotV1> deserialize_save_state(std::span<const std::uint8_t> bytes);
// The same encoding in two steps, for a caller that places it in a larger
// buffer: its exact size, then the bytes written at `at` (returns their end).
std::size_t save_state_encoded_size(const SaveStateSnapshotV1& state);
std::uint8_t* encode_save_state_into(std::uint8_t* at, const SaveStateSnapshotV1& state);
Result<std::vector<std::uint8_t>> serialize_global_savedata(const GlobalSaveDataV1& data);
Result<GlobalSaveDataV1> deserialize_global_savedata(std::span<const std::uint8_t> bytes);

// "unsupported SaveStateSnapshotV1 version: {}" for anything but 1.
Result<void> check_version(const SaveStateSnapshotV1& state);

// [SECTION] Capture and apply

// The slot records of the BGM and sound-effect players (version 1 each).
AudioSnapshotV1 capture_audio(const World& world);

// The running game as a save record. `vm` is the thread snapshot the VM step
// took for this save; without one a warning is logged and 32 fresh threads are
// saved instead (the save then restarts the script when loaded).
SaveStateSnapshotV1 build_save_state_snapshot(World& world, std::optional<ThreadManagerSnapshotV1> vm);

// Loads a saved game into the running one, all of it or nothing: the threads,
// the scene, the players' versions and sounds (every file probed) and the
// globals are checked (and the scene's images read) before anything changes,
// so a refused or unreadable record leaves the game as it was, every slot,
// sound and volume untouched and the sounds playing on. A load that is
// applied stops the movie that plays and leaves the movie prims idle (hidden,
// detached). `code_size` is the script's size in bytes; images are read
// through `reader` (the World's packs in the game).
Result<void> apply_save_state(World& world, ThreadManager& threads, const SaveStateSnapshotV1& state,
                              std::uint64_t code_size, const PackReader& reader);

// Decodes, checks and applies an encoded state (apply_save_state), with the
// load's error contexts ("deserialize SaveStateSnapshotV1", the version text,
// "apply MotionManagerSnapshotV1", ...).
Result<void> load_save_state(World& world, ThreadManager& threads, std::span<const std::uint8_t> bytes,
                             std::uint64_t code_size, const PackReader& reader);

}  // namespace velk
