// The frame loop's part of saving: writing a prepared save to its slot, reading
// back the thumbnail when a save is pending, and completing the save after the
// frame has been presented. The capture comes before the virtual target can be
// recreated by a change of scale, which would read back blank.
#pragma once

#include <cstdint>
#include <optional>

#include "rendering/frame_renderer.hpp"

namespace velk {

class World;

class SaveFrameSteps {
 public:
  // Under the World write lock, before drawing: writes the prepared save when a
  // write to a valid slot is requested. A failed write is logged once and tried
  // again after a growing number of frames (up to about 4 s), not every frame.
  void write_prepared(World& world);
  // The thumbnail (thumb_width x thumb_height, resized with a triangle filter)
  // when a save is pending; nothing otherwise.
  std::optional<rendering::CapturedFrame> capture(const World& world, rendering::FrameRenderer& renderer);
  // Under the World write lock, after present: stamps the time, builds the saved
  // game and prepares or writes it; an error is logged as "render_frame: {}"
  // and the request stays for the next frame.
  void complete(World& world, std::optional<rendering::CapturedFrame> thumbnail);

 private:
  std::uint32_t wait_frames_ = 0;     // frames before the next try of a failed write
  std::uint32_t backoff_frames_ = 0;  // the current back-off, doubled per failure
};

}  // namespace velk
