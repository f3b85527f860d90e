/*
 * Carries a requested save through one frame. write_prepared flushes an already prepared save
 * before drawing, capture reads back a thumbnail when one is needed, and complete hands its pixels
 * to complete_save. The steps share the request flags in the World's SaveManager, while the two
 * back-off counters are used by write_prepared alone. An empty result from capture makes complete
 * do nothing.
 */
#include "save_frame.hpp"

#include <algorithm>

#include "base_path.hpp"
#include "subsystem/save/save_game.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {
constexpr std::string_view kTarget = "velk::app";
constexpr std::uint32_t kMaxBackoffFrames = 256;
}  // namespace

void SaveFrameSteps::write_prepared(World& world) {
  SaveManager& save = world.save_manager;
  if (!save.write_requested || !save.prepared || save.current_slot < 0 || save.current_slot >= 1000) {
    backoff_frames_ = 0;
    return;
  }
  if (wait_frames_ > 0) {
    --wait_frames_;
    return;
  }
  auto written = save.flush_prepared_save(world.nls);
  if (written && *written) {
    save.clear_write_request();
    backoff_frames_ = 0;
    return;
  }
  // A flush that returns false without an error is not logged, but it still backs off.
  if (!written && backoff_frames_ == 0) VELK_ERROR(kTarget, "render_frame: {}", written.error());
  // The lower bound gets the doubling off zero: failures wait 1, 2, 4, 8 and so on up to 256
  // frames.
  backoff_frames_ = std::clamp<std::uint32_t>(backoff_frames_ * 2, 1, kMaxBackoffFrames);
  wait_frames_ = backoff_frames_;
}

std::optional<rendering::CapturedFrame> SaveFrameSteps::capture(const World& world,
                                                                rendering::FrameRenderer& renderer) {
  const SaveManager& save = world.save_manager;
  const bool prepare = save.prepare_requested && !save.prepared;
  const bool direct = !prepare && save.write_requested && !save.prepared && save.current_slot >= 0 &&
                      save.current_slot < 1000;
  if (!prepare && !direct) return std::nullopt;
  return renderer.capture_thumbnail(save.thumb_width, save.thumb_height);
}

void SaveFrameSteps::complete(World& world, std::optional<rendering::CapturedFrame> thumbnail) {
  if (!thumbnail) return;
  world.save_manager.timestamp = local_save_time();
  if (auto done = complete_save(world, thumbnail->pixels); !done)
    VELK_ERROR(kTarget, "render_frame: {}", done.error());
}

}  // namespace velk
