#include "subsystem/save/save_vm_hooks.hpp"

#include "perf.hpp"
#include "subsystem/save/save_game.hpp"
#include "subsystem/world.hpp"

namespace velk {

namespace {

constexpr std::uint32_t kSaveCapturePerfCounter = 21;

void capture_thread_snapshot(const ThreadManager& threads, SaveManager& save) {
  PerfRegion region(kSaveCapturePerfCounter);
  save.vm_snapshot = threads.snapshot();
}

}  // namespace

void capture_threads_before_step(const ThreadManager& threads, SaveManager& save) {
  if (save.save_pending() && !save.vm_snapshot) capture_thread_snapshot(threads, save);
}

void capture_threads_after_step(const ThreadManager& threads, SaveManager& save) {
  if (save.save_pending()) capture_thread_snapshot(threads, save);
}

bool load_requested_slot(ThreadManager& threads, World& world, const Parser& parser) {
  SaveManager& save = world.save_manager;
  if (!save.load_requested) return false;
  save.load_requested = false;
  load_save_slot(threads, world, parser.size(), save.load_slot);
  return true;
}

}  // namespace velk
