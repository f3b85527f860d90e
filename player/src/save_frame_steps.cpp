/*
 * Runs the legacy dialog and the save itself as steps of the frame loop. For a save, before_render
 * settles the background write and flushes a prepared save, capture stores a thumbnail, and
 * after_present turns it into a save; thumbnail_ links the last two. Failures from these paths
 * meet in note_failure, whose back-off counters hold back both flushes and captures. Event,
 * prepare and draw calls for the dialog do nothing unless it is open.
 */
#include "save_frame_steps.hpp"

#include <algorithm>
#include <cmath>

#include "base_path.hpp"
#include "subsystem/save/legacy_stores.hpp"
#include "subsystem/save/save_game.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::save_frame_steps";
constexpr std::uint32_t kMaxBackoffFrames = 256;

// A save waits for its thumbnail: a prepare, or a direct write to a slot.
bool capture_wanted(const SaveManager& save) {
  // A direct write needs a valid slot, a prepare does not. A save that is already prepared needs
  // no new thumbnail; before_render flushes it once a write is requested.
  const bool direct = save.write_requested && SaveManager::is_slot(save.current_slot);
  return !save.prepared && (save.prepare_requested || direct);
}

}  // namespace

std::shared_ptr<const UiFont> legacy_dialog_font(const SharedWorld& shared) {
  // The dialog sets its text in the registry's default face (MS Gothic).
  if (FaceRef face = shared.read()->font_registry.resolve_font(-2)) return std::make_shared<UiFont>(face);
  auto font = UiFont::load_builtin();
  if (!font) {
    VELK_ERROR(kTarget, "legacy save/load dialog: no UI font: {}", font.error().alternate());
    return nullptr;
  }
  return *font;
}

void SaveFrameSteps::create_dialog(std::shared_ptr<const render::GpuContext> gpu,
                                   std::shared_ptr<const UiFont> font) {
  dialog_ = std::make_unique<LegacySaveLoadUi>(std::move(font));
  dialog_overlay_ = LegacySaveLoadOverlay::create(std::move(gpu));
}

void SaveFrameSteps::take_dialog_request(SharedWorld& shared) {
  if (dialog_ == nullptr) return;
  const std::uint8_t mode = take_legacy_ui_request();
  if (mode != LegacyUiRequest::kNone) {
    auto world = shared.write();
    dialog_->open(mode, *world);
    // The mode is taken, but the request stays pending while the dialog is
    // open; handle_event clears it when the dialog closes.
    clear_legacy_ui_request(true);
  }
  // This also runs right after the open above, so the request must still be pending there or the
  // new dialog would close at once.
  if (dialog_->is_open() && !legacy_ui_request_pending()) dialog_->close();
}

bool SaveFrameSteps::handle_event(SharedWorld& shared, const SDL_Event& event,
                                  const DialogViewport& viewport) {
  if (!holds_game()) return false;
  SDL_Event physical = event;  // the dialog maps surface (physical) pixels
  if (physical.type == SDL_MOUSEMOTION) {
    // With a pixel_ratio of 1.5, window x 101 becomes lround(151.5) = 152. The caller's event
    // keeps its own coordinates.
    physical.motion.x = static_cast<Sint32>(std::lround(physical.motion.x * viewport.pixel_ratio));
    physical.motion.y = static_cast<Sint32>(std::lround(physical.motion.y * viewport.pixel_ratio));
  }
  auto world = shared.write();
  const bool consumed = dialog_->handle_input(physical, viewport.window_w, viewport.window_h,
                                              viewport.virtual_w, viewport.virtual_h, *world);
  // The dialog was open on entry, so finding it closed here means this event closed it.
  if (consumed && !dialog_->is_open()) clear_legacy_ui_request(false);
  return consumed;
}

void SaveFrameSteps::prepare_dialog(SharedWorld& shared, std::uint32_t virtual_w, std::uint32_t virtual_h,
                                    std::uint32_t window_w, std::uint32_t window_h) {
  if (!holds_game()) return;
  auto world = shared.read();
  dialog_overlay_->prepare(*dialog_, *world, virtual_w, virtual_h, window_w, window_h);
}

void SaveFrameSteps::draw_dialog(const render::SpritePipeline& pipeline, const render::RenderPass& pass,
                                 const render::Mat4& window_projection) const {
  if (holds_game()) dialog_overlay_->draw(*dialog_, pipeline, pass, window_projection);
}

void SaveFrameSteps::note_failure(const Error& error) {
  // Told once per run of failures; the back-off tries the save again.
  if (backoff_frames_ == 0) VELK_ERROR(kTarget, "{}; the game goes on, and velk tries the save again", error);
  // Gives 1, 2, 4 and so on up to 256 frames. The log test has to come first, because this line
  // makes the value nonzero.
  backoff_frames_ = std::clamp<std::uint32_t>(backoff_frames_ * 2, 1, kMaxBackoffFrames);
  wait_frames_ = backoff_frames_;
}

void SaveFrameSteps::settle_writes(SaveManager& save, bool wait) {
  save.settle_writes(wait);
  std::optional<Result<void>> finished = save.take_finished_write();
  // With no outcome yet the back-off stays as it is: a write in flight neither ends nor extends a
  // run of failures.
  if (!finished) return;
  if (*finished) {
    backoff_frames_ = 0;
  } else {
    note_failure(finished->error());
  }
}

void SaveFrameSteps::finish_writes(World& world) { settle_writes(world.save_manager, true); }

bool SaveFrameSteps::builds_save(const SharedWorld& shared) const {
  // The same two tests as in capture(), so true means capture() reads back this frame, provided
  // neither the save state nor the back-off changes in between.
  return wait_frames_ == 0 && capture_wanted(shared.read()->save_manager);
}

void SaveFrameSteps::before_render(World& world) {
  SaveManager& save = world.save_manager;
  // A slot file written on the writer's thread: its outcome, once it has one.
  settle_writes(save, false);
  if (!save.write_requested || !save.prepared || !SaveManager::is_slot(save.current_slot)) return;
  // A background failure just noted by settle_writes already delays this flush: wait_frames_ 1
  // drops to 0 here and the next call flushes. capture() counts the same field down, but only
  // while no save is prepared.
  if (wait_frames_ > 0) {
    --wait_frames_;
    return;
  }
  auto written = save.flush_prepared_save(world.nls);
  if (!written) {
    note_failure(written.error());
    return;
  }
  // False without an error keeps the request and starts no back-off, so the next call tries again.
  if (*written) {
    save.clear_write_request();
    // Resetting while the outcome is unknown would make each failing background write start again
    // at one frame and be logged anew.
    if (!save.write_in_flight()) backoff_frames_ = 0;  // else once the file is in place
  }
}

void SaveFrameSteps::capture(SharedWorld& shared, rendering::FrameRenderer& renderer) {
  // Dropped before the early returns, so after_present cannot build a save from an earlier frame's
  // image.
  thumbnail_.reset();
  // Copied out so that the read lock ends with the block and is not held during the readback.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    auto world = shared.read();
    const SaveManager& save = world->save_manager;
    if (!capture_wanted(save)) return;
    width = save.thumb_width;
    height = save.thumb_height;
  }
  if (wait_frames_ > 0) {
    --wait_frames_;
    return;
  }
  thumbnail_ = renderer.capture_thumbnail(width, height);
}

void SaveFrameSteps::after_present(SharedWorld& shared) {
  if (!thumbnail_) return;
  auto world = shared.write();
  world->save_manager.timestamp = local_save_time();
  auto done = complete_save(*world, thumbnail_->pixels);
  // Released after a failure too: the retry captures a new frame.
  thumbnail_.reset();
  if (!done) {
    note_failure(done.error());
    return;
  }
  if (!world->save_manager.write_in_flight()) backoff_frames_ = 0;  // else once the file is in place
}

}  // namespace velk
