// TextManager: the 32 text slots of the scene, the read-text bitmap and the
// text raster scale. The script sets a slot up (TextBuff), styles it and
// prints markup into it; every frame the typewriter reveals more of each
// slot's text, stopping at timed waits and click pauses, and a thread that
// printed into a slot is resumed once the slot's reveal is complete.
//
// Speeds: 0 shows the text at once, 1..10 are milliseconds per reveal unit,
// larger values microseconds per unit, negative values the default speed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/text_item.hpp"
#include "text/text_limits.hpp"

namespace velk {

class TextManager {
 public:
  static constexpr std::uint32_t kMaxReadOffset = 0x7FFFFF;

  TextManager();

  // TextBuff: the slot becomes loaded and fresh (colours and waits kept).
  void set_buff_size(std::size_t slot, std::int32_t width, std::int32_t height);
  // TextClear: empties a loaded slot; a thread waiting on it is never resumed by it.
  void clear_item(std::size_t slot);
  void set_speed(std::size_t slot, std::int32_t speed);
  void set_suspend_chrs(std::size_t slot, std::string_view text);
  // TextPrint, TextFunction: new tokens, the reveal restarts, a pending wait is dropped.
  void prepare_print(std::size_t slot, std::string_view text);
  // Sets the read bit of a code offset; true when it was clear.
  bool test_and_set_read(std::uint32_t code_offset);
  // Drops the slot's raster caches and asks for a new layout.
  void invalidate_raster(std::size_t slot);

  // The typewriter step of one frame (dt < 0: a skip frame shows everything).
  void advance_slots(std::int64_t dt, std::int32_t default_speed);
  // Threads to resume: those waiting on slots whose reveal is complete.
  std::vector<std::uint32_t> collect_finished_waits();
  // The scheduler started or ended `thread` (0: every thread): waits naming it go.
  void forget_thread(std::uint32_t thread);

  void set_dpi_scale(float scale);
  void set_hidpi_enabled(bool enabled);

  // The debug HUD's lines.
  std::vector<std::string> dump_text_slots() const;

  std::vector<TextItem> items;
  std::vector<std::uint32_t> readed_text;
  float dpi_scale = 1.0f;
  float text_scale = 1.0f;
  bool hidpi = true;

 private:
  void apply_scale();
  void advance_slot(TextItem& slot, std::int64_t dt, std::int32_t default_speed);
};

// Microseconds per reveal unit of an effective speed (0 or less: at once).
std::int64_t micros_per_unit(std::int32_t speed);
// A script thread that prints into this slot now must wait for its reveal.
bool print_waits(const TextItem& slot, std::int32_t default_speed, bool skipping);

}  // namespace velk
