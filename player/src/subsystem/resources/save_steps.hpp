// The save subsystem's steps: the hooks of the VM step (thread snapshots for a
// save, a slot load) on the VM worker, and its part of the frame loop, start-up
// and shut-down on the main thread.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "script/parser.hpp"
#include "subsystem/resources/thread_manager.hpp"

namespace velk {

class World;
class SharedWorld;
class SaveManager;

namespace rendering {
class FrameRenderer;
}

// [SECTION] VM step hooks (World write-locked)

// Before any thread runs: the first thread snapshot of a save that waits for one.
void capture_threads_before_step(const ThreadManager& threads, SaveManager& save);
// After the thread pass: the state after the last step before the save.
void capture_threads_after_step(const ThreadManager& threads, SaveManager& save);
// Loads the requested slot, if any; true when a load was requested (no thread
// runs in that step).
bool load_requested_slot(ThreadManager& threads, World& world, const Parser& parser);

// [SECTION] Start-up and shut-down

// FIXME-SAVE: load_global_savedata(world); on error log "Failed to load global
// savedata: {:#}". False when the file was there but could not be loaded.
bool load_global_save(World& world);
// FIXME-SAVE: write_global_savedata(world); log "Failed to save global savedata
// on exit: {:#}" on error.
void write_global_save(const World& world);

// [SECTION] Frame steps (main thread)

class SaveFrameSteps {
 public:
  // Before the frame's clock step. FIXME-SAVE: take_legacy_ui_request(); the
  // legacy dialog opens on a request and closes when it is no longer pending.
  void take_dialog_request(SharedWorld& shared);
  // True while the legacy dialog holds the game (no VM step, no scene update,
  // no F11 or F2).
  bool holds_game() const { return false; }
  // A main-window event while no exit-confirm dialog is open; true when the
  // dialog consumed it (the input manager then does not see it).
  // FIXME-SAVE: LegacySaveLoadUi::handle_input under the write lock;
  // clear_legacy_ui_request(false) when a consumed event closed the dialog.
  bool handle_event(SharedWorld& shared, const SDL_Event& event);
  // Under the write lock, before drawing. FIXME-SAVE: writes a prepared save.
  void before_render(World& world);
  // Before the virtual pass, no lock held. FIXME-SAVE: the thumbnail capture.
  void capture(rendering::FrameRenderer& renderer);
  // After present. FIXME-SAVE: the thumbnail resize and the save completion
  // under the write lock.
  void after_present(SharedWorld& shared);
};

}  // namespace velk
