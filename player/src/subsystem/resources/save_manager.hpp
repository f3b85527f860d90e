// SaveManager: the save slots' requests, caches and storage.
//
// The VM step reads and writes the request fields below (the save hooks and the
// slot load); the rest of the save subsystem (slot files, headers, snapshots)
// comes with the save-data issue (FIXME-SAVE).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base_path.hpp"
#include "host_api/fs.hpp"
#include "subsystem/resources/thread_manager.hpp"

namespace velk {

struct SaveSlotHeader {
  std::array<std::string, 3> texts;
  SaveTimestamp time;
};

struct SaveRequest {
  bool pending = false;
  bool written = false;
};

struct LoadRequest {
  bool requested = false;
  std::uint32_t slot = 0;
};

class SaveManager {
 public:
  static constexpr std::uint32_t kSlotCount = 1000;
  static constexpr std::uint32_t kNoSlot = 4294967295u;

  SaveManager() : header_cache(kSlotCount) {}

  // pending := false, written := false, current slot := none.
  void clear_save_request() {
    save_request = {};
    current_slot = kNoSlot;
  }

  SaveRequest save_request;
  std::uint32_t current_slot = kNoSlot;
  bool prepare_requested = false;
  std::optional<std::vector<std::uint8_t>> prepared_save;
  // Filled by the VM step while a save waits to be prepared.
  std::optional<ThreadManagerSnapshotV1> pending_thread_snapshot;
  LoadRequest load_request;
  std::array<std::string, 3> header_texts;
  std::vector<std::optional<SaveSlotHeader>> header_cache;  // kSlotCount entries
  std::set<std::uint32_t> missing_slots;
  std::uint32_t thumb_width = 96;
  std::uint32_t thumb_height = 72;
  std::optional<SaveTimestamp> save_time;
  std::shared_ptr<HostFs> storage;
};

}  // namespace velk
