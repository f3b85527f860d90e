#include "subsystem/resources/save_steps.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "perf.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::vm_runner";

constexpr std::uint32_t kSaveCapturePerfCounter = 21;

bool save_waits_for_snapshot(const SaveManager& save) {
  if (save.prepared_save.has_value()) return false;
  return save.prepare_requested || (save.save_request.pending && !save.save_request.written);
}

void capture_thread_snapshot(const ThreadManager& threads, SaveManager& save) {
  PerfRegion region(kSaveCapturePerfCounter);
  save.pending_thread_snapshot = threads.snapshot();
}

// The file of slot `slot`: the first existing of the current and the two
// older names.
std::optional<std::string> slot_path(const SaveManager& save, std::uint32_t slot) {
  if (!save.storage || slot >= SaveManager::kSlotCount) return std::nullopt;
  for (const std::string& path : {fmt::format("save/velk_s{:03}.bin", slot),
                                  fmt::format("save/s{:03}.bin", slot), fmt::format("save/s{}.bin", slot)}) {
    if (save.storage->exists(path)) return path;
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> read_slot_file(const SaveManager& save, std::uint32_t slot) {
  if (!save.storage) return fail(ErrorKind::NotFound, "no storage for saves");
  std::optional<std::string> path = slot_path(save, slot);
  if (!path) return fail(ErrorKind::NotFound, "save slot {} does not exist", slot);
  auto bytes = save.storage->read(*path);
  if (!bytes) return fail(ErrorKind::Io, "read {}: {}", *path, bytes.error());
  return std::move(*bytes);
}

void load_slot(ThreadManager& threads, World& world, const Parser& parser, std::uint32_t slot) {
  auto bytes = read_slot_file(world.save_manager, slot);
  if (!bytes) {
    VELK_ERROR(kTarget, "load: failed to read save slot {}: {:#}", slot, bytes.error());
    return;
  }
  // FIXME-SAVE: the header (parse_slot_header), the "VLKS" state chunk
  // (read_tagged_chunk, deserialize_save_state) and the apply of the scene,
  // BGM, sound effects and globals come with the save subsystem. Its last step
  // restores the threads with ThreadManager::restore, which refuses a record
  // that does not fit (32 contexts, ids, cursors, stacks) before changing
  // anything.
  (void)threads;
  (void)parser;
  VELK_WARN(kTarget, "load: no state chunk found in slot {} (header-only load)", slot);
}

}  // namespace

// [SECTION] VM step hooks

void capture_threads_before_step(const ThreadManager& threads, SaveManager& save) {
  if (save_waits_for_snapshot(save) && !save.pending_thread_snapshot) capture_thread_snapshot(threads, save);
}

void capture_threads_after_step(const ThreadManager& threads, SaveManager& save) {
  if (save_waits_for_snapshot(save)) capture_thread_snapshot(threads, save);
}

bool load_requested_slot(ThreadManager& threads, World& world, const Parser& parser) {
  LoadRequest& request = world.save_manager.load_request;
  if (!request.requested) return false;
  request.requested = false;
  load_slot(threads, world, parser, request.slot);
  return true;
}

// [SECTION] Start-up and shut-down

bool load_global_save(World&) { return true; }

void write_global_save(const World&) {}

// [SECTION] Frame steps

void SaveFrameSteps::take_dialog_request(SharedWorld&) {}

bool SaveFrameSteps::handle_event(SharedWorld&, const SDL_Event&) { return false; }

void SaveFrameSteps::before_render(World&) {}

void SaveFrameSteps::capture(rendering::FrameRenderer&) {}

void SaveFrameSteps::after_present(SharedWorld&) {}

}  // namespace velk
