// The saved records of the text slots and the gaiji images: plain values that
// the text manager fills at a save and applies at a load.
//
// The text slots' records are filled and applied by text/text_save.hpp, the
// gaiji records by subsystem/resources/gaiji_save.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "subsystem/resources/color_manager.hpp"
#include "subsystem/resources/graph_snapshot.hpp"
#include "text/text_limits.hpp"
#include "utils/error.hpp"

namespace velk {

// A typewriter event: at reveal unit `pos`, a click pause (value < 0) or a timed
// wait of `value` ms (value > 0).
struct RevealEventSnapshotV1 {
  std::uint64_t pos = 0;
  std::int32_t value = 0;

  bool operator==(const RevealEventSnapshotV1&) const = default;
};

// One text slot, field for field (a new slot is all zero).
struct TextItemSnapshotV1 {
  std::uint16_t reserved0 = 0;
  std::uint16_t reserved1 = 0;
  std::vector<char32_t> suspend_chrs;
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
  // The thread waiting for this slot's reveal to end: its id as four bytes,
  // little-endian, or kNoWaitingThread (text/text_save.hpp). Written only when
  // some saved thread is suspended, and then in every slot; empty otherwise
  // and in older files, whose suspended threads a load resumes.
  std::vector<std::uint8_t> bytes;
  bool dirty = false;
  std::uint32_t elapsed = 0;
  std::uint64_t total = 0;
  std::uint64_t revealed = 0;
  std::vector<RevealEventSnapshotV1> events;
  std::uint64_t next_event = 0;
  std::uint32_t wait = 0;
  bool paused = false;

  bool operator==(const TextItemSnapshotV1&) const = default;
};

struct TextManagerSnapshotV1 {
  std::vector<TextItemSnapshotV1> items;   // one per slot, in slot order
  std::vector<std::uint32_t> readed_text;  // the read-text bitmap, kReadTextWords words

  bool operator==(const TextManagerSnapshotV1&) const = default;
};

// A new text manager's record: 32 slots in their start state, nothing read.
TextManagerSnapshotV1 fresh_text_snapshot();

// Checks a saved text record before anything is applied: printed texts below
// 512 bytes, the next event within the event list, and a bitmap of exactly
// kReadTextWords words.
Result<void> validate_text_snapshot(const TextManagerSnapshotV1& snapshot);

// One registered gaiji image: its code, the font size it is registered for and
// its glyph graph (id 0).
struct GaijiEntrySnapshotV1 {
  std::string code;
  std::uint8_t size = 0;
  GraphBuffSnapshotV1 graph;

  bool operator==(const GaijiEntrySnapshotV1&) const = default;
};

}  // namespace velk
