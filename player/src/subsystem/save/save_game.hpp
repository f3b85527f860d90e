// Saving and loading a whole game: the slot load that the VM step performs, and
// the save completion that the frame loop performs once the thumbnail has been
// read back. Neither runs inside a syscall; syscalls only set the SaveManager's
// requests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "subsystem/resources/thread_manager.hpp"
#include "utils/error.hpp"

namespace velk {

class World;

// The VM step's load of slot `slot`: reads the file, takes its header texts,
// then decodes and applies the saved game all or nothing. Failures are logged
// (target velk::vm_runner) and leave the game running unchanged.
void load_save_slot(ThreadManager& threads, World& world, std::uint64_t code_size, std::int32_t slot);

// The bytes of a slot file: header, thumbnail and the encoded game as the
// "VLKS" chunk: the game the VM step captured for the save
// (SaveManager::captured_state), which stays for a retry.
Result<std::vector<std::uint8_t>> build_slot_file(World& world, std::span<const std::uint8_t> thumbnail);

// The frame loop's completion of a captured save (prepare or direct mode) with
// a thumbnail of thumb_width x thumb_height. On success the write request and
// the captured game are cleared; on failure both stay, to be tried again.
Result<void> complete_save(World& world, std::span<const std::uint8_t> thumbnail);

}  // namespace velk
