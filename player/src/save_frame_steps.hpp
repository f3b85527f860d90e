// The save subsystem's part of the frame loop (main thread): the legacy
// save/load dialog (SDL events, its GPU quad) and the thumbnail capture and
// write of a requested save. The VM step's hooks are in
// subsystem/save/save_vm_hooks.hpp, start-up and shut-down in
// subsystem/save/save_startup.hpp.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "legacy_save_load_ui.hpp"
#include "rendering/frame_renderer.hpp"

namespace velk {

class World;
class SharedWorld;
class SaveManager;

// The face the legacy dialog draws its texts with.
std::shared_ptr<const UiFont> legacy_dialog_font(const SharedWorld& shared);

// Where the main window's events land: its surface size in physical pixels,
// the virtual screen, and physical pixels per window coordinate.
struct DialogViewport {
  std::uint32_t window_w = 1, window_h = 1;
  std::uint32_t virtual_w = 1, virtual_h = 1;
  double pixel_ratio = 1.0;
};

class SaveFrameSteps {
 public:
  // At start-up, GL context current: the legacy dialog and its GPU quad.
  void create_dialog(std::shared_ptr<const render::GpuContext> gpu, std::shared_ptr<const UiFont> font);
  // Before the frame's clock step: a SaveFile / LoadFile request opens the
  // legacy dialog; an open dialog whose request is no longer pending closes.
  void take_dialog_request(SharedWorld& shared);
  // True while the legacy dialog holds the game (no VM step, no scene update,
  // no F11 or F2).
  bool holds_game() const { return dialog_ != nullptr && dialog_->is_open(); }
  // A main-window event while no exit-confirm dialog is open; true when the
  // dialog consumed it (the input manager then does not see it). An event that
  // closes the dialog ends its request.
  bool handle_event(SharedWorld& shared, const SDL_Event& event, const DialogViewport& viewport);
  // Before the passes: repaints and uploads the dialog image when it changed.
  void prepare_dialog(SharedWorld& shared, std::uint32_t virtual_w, std::uint32_t virtual_h,
                      std::uint32_t window_w, std::uint32_t window_h);
  // Draws the dialog's quad (window pixels) while it is open.
  void draw_dialog(const render::SpritePipeline& pipeline, const render::RenderPass& pass,
                   const render::Mat4& window_projection) const;
  const LegacySaveLoadUi* dialog() const { return dialog_.get(); }
  // True when this frame's capture builds a save: one is pending and no failed
  // write's back-off holds it. A frame whose DissolveDone step asked for it
  // builds it before it runs another step. Takes the read lock.
  bool builds_save(const SharedWorld& shared) const;
  // Under the write lock, before drawing: writes a prepared save when a write
  // to a valid slot is requested. A failed write is logged once and tried again
  // after a growing number of frames (up to 256), not every frame.
  void before_render(World& world);
  // Before the target can be recreated by a scale change (which would read back
  // blank): when a save is pending, reads back the virtual target as the
  // thumbnail (thumb_width x thumb_height, triangle filter). Takes the read lock.
  void capture(SharedWorld& shared, rendering::FrameRenderer& renderer);
  // After present, under the write lock: stamps the time, builds the saved game
  // and prepares or writes it; an error is logged once per run of failures,
  // with the words that the game goes on, and the request stays, tried again
  // after the back-off. The file itself is
  // written on the save writer's thread; before_render of a later frame takes
  // its outcome (a failure is logged and retried the same way).
  void after_present(SharedWorld& shared);
  // At exit, under the write lock: waits for the slot file in flight and logs
  // its failure.
  void finish_writes(World& world);

 private:
  // Takes the outcome of a background slot write (waiting for it with `wait`):
  // a success ends the back-off, a failure is noted like any other.
  void settle_writes(SaveManager& save, bool wait);
  // A failure starts or doubles the back-off; the first of a run is logged.
  void note_failure(const Error& error);

  std::unique_ptr<LegacySaveLoadUi> dialog_;
  std::unique_ptr<LegacySaveLoadOverlay> dialog_overlay_;
  std::optional<rendering::CapturedFrame> thumbnail_;
  std::uint32_t wait_frames_ = 0;     // frames before the next try after a failure
  std::uint32_t backoff_frames_ = 0;  // the current back-off
};

}  // namespace velk
