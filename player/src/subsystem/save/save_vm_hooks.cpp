/*
 * Hooks the VM step to the World's SaveManager: one function stores a snapshot of the World and
 * its threads for a pending save, the other passes a requested slot on to the load.
 */
#include "subsystem/save/save_vm_hooks.hpp"

#include <memory>

#include "perf.hpp"
#include "subsystem/save/save_game.hpp"
#include "subsystem/save/save_state.hpp"
#include "subsystem/world.hpp"

namespace velk {

namespace {

constexpr std::uint32_t kSaveCapturePerfCounter = 21;

}  // namespace

void capture_pending_save(const ThreadManager& threads, World& world) {
  SaveManager& save = world.save_manager;
  if (!save.save_pending() || save.captured_state) return;
  PerfRegion region(kSaveCapturePerfCounter);
  save.captured_state =
      std::make_unique<SaveStateSnapshotV1>(build_save_state_snapshot(world, threads.snapshot()));
}

bool load_requested_slot(ThreadManager& threads, World& world, const Parser& parser) {
  SaveManager& save = world.save_manager;
  if (!save.load_requested) return false;
  // Cleared before the load, so this request is not taken again by the next step.
  save.load_requested = false;
  load_save_slot(threads, world, parser.size(), save.load_slot);
  return true;
}

}  // namespace velk
