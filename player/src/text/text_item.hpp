// TextItem: one of the 32 text slots - its settings, its printed text and
// tokens, its typewriter state and the rasteriser's cached surfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "subsystem/resources/color_manager.hpp"
#include "text/font_registry.hpp"
#include "text/text_token.hpp"

namespace velk {

// A rectangle of the full surface standing for `units` reveal units.
struct RevealSegment {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  std::int32_t units = 0;
  bool operator==(const RevealSegment&) const = default;
};

// A rectangle [x0, x1) x [y0, y1) of a slot surface, in surface pixels.
struct SurfaceRect {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  bool operator==(const SurfaceRect&) const = default;
};

// What the rasteriser keeps between frames (dropped on every layout change).
struct SlotRaster {
  std::vector<std::uint8_t> visible;  // RGBA, visible_width x visible_height
  std::vector<std::uint8_t> full;     // RGBA, the whole slot surface
  std::vector<RevealSegment> segments;
  std::uint64_t drawn = 0;  // reveal units copied into the visible surface
  std::uint32_t offset_x = 0;
  std::uint32_t offset_y = 0;
  std::uint32_t visible_width = 0;
  std::uint32_t visible_height = 0;
  std::uint32_t full_width = 0;  // the full surface's row length in pixels
  float scale = 1.0f;            // raster scale of the kept surfaces
  // The complete image went to the slot's graph: until the next layout the
  // graph shows the slot as it stands, and nothing needs drawing again.
  bool handed_over = false;
  // The last drawing surface once nothing shows it any more, kept so that the
  // next pass of the same size draws into it instead of a new allocation. The
  // surface in `full` (or, when that is empty, in `spare`) is zero outside
  // `ink`, so a pass clears only that rectangle.
  std::vector<std::uint8_t> spare;
  std::uint32_t spare_width = 0;
  std::uint32_t spare_height = 0;
  SurfaceRect ink;
  // The face chains of a pass; emptied after it, kept for their memory.
  FaceChain text_chain;
  FaceChain ruby_chain;

  // Lets go of the full surface; it is kept as the spare drawing surface.
  void release_full() {
    if (full.empty()) return;
    spare_width = full_width;
    spare_height = full_width == 0 ? 0 : static_cast<std::uint32_t>(full.size() / 4 / full_width);
    spare = std::move(full);
    full = {};
  }

  // Drops the surfaces and segments; the next pass starts from an empty
  // visible surface with nothing drawn. Their memory stays for that pass.
  void drop() {
    release_full();
    visible.clear();
    segments.clear();
    drawn = 0;
    offset_x = offset_y = 0;
    visible_width = visible_height = 0;
    handed_over = false;
  }
};

struct TextItem {
  // Saved fields, in the order of the slot's save record.
  std::uint16_t reserved0 = 0;
  std::uint16_t reserved1 = 0;
  std::u32string suspend_chrs;
  std::string text;
  std::string content;
  std::int32_t text_font = 0;
  std::int32_t ruby_font = 0;
  std::uint8_t size = 0;
  std::uint8_t ruby_size = 0;
  std::uint8_t outline = 0;
  std::uint8_t ruby_outline = 0;
  std::uint8_t shadow = 0;
  ColorItem fill_color;
  ColorItem outline_color;
  ColorItem shadow_color;
  std::uint8_t angle_tags = 0;
  std::uint8_t ruby_mode = 0;
  std::uint8_t brace_mode = 0;
  std::int16_t line_space = 0;
  std::int16_t char_space = 0;
  std::uint16_t left_margin = 0;
  std::uint16_t right_margin = 0;
  std::int16_t ruby_offset = 0;
  std::int16_t ruby_space = 0;
  std::uint8_t skip_mode = 0;
  bool suspended = false;
  std::uint16_t pos_x = 0;
  std::uint16_t pos_y = 0;
  std::uint16_t buff_width = 0;
  std::uint16_t buff_height = 0;
  std::int32_t speed = 0;
  bool loaded = false;
  bool dirty = false;
  std::uint32_t elapsed = 0;
  std::uint64_t total = 0;
  std::uint64_t revealed = 0;
  std::vector<RevealEvent> events;
  std::uint64_t next_event = 0;
  std::uint32_t wait = 0;
  bool paused = false;
  // Not saved.
  std::vector<TextToken> tokens;
  std::optional<std::uint32_t> waiting_thread;
  bool wait_pending = false;
  std::uint64_t reveal_acc = 0;
  bool relayout = false;
  float scale = 1.0f;
  SlotRaster raster;
};

// Everything revealed, every event run, no wait and no pause.
inline bool reveal_finished(const TextItem& slot) {
  return slot.revealed >= slot.total && slot.next_event >= slot.events.size() && slot.wait == 0 &&
         !slot.paused;
}

}  // namespace velk
