/*
 * Keeps the text slots' print and reveal state and moves the typewriter on once per frame.
 * Printing a slot tokenises its markup, zeroes the reveal and asks for a layout, which supplies
 * the unit total and the events. advance_slots then raises `revealed` towards `total`, halting at
 * waits and pauses, and collect_finished_waits hands back the threads whose slot is done. Changes
 * to scale or speed go through invalidate_raster, so the next pass lays out and draws the slot
 * anew.
 */
#include "text/text_manager.hpp"

#include <cmath>
#include <limits>

#include "text/line_layout.hpp"
#include "text/markup.hpp"
#include "text/slot_raster.hpp"

namespace velk {
namespace {

// The float spacing just above 1, so scales from 1 up to 2 that differ by one rounding step count
// as equal; from 2 upwards neighbouring floats lie further apart and each difference counts.
constexpr float kScaleEpsilon = 1.1920929e-7f;

// NaN, infinity and values up to 1 all give 1, so text is not rasterised below its nominal size:
// 0.5 gives 1, 1.5 stays 1.5.
float usable_scale(float v) { return std::isfinite(v) && v > 1.0f ? v : 1.0f; }

// Shows the slot's newly revealed columns unless a layout is pending.
void show_revealed(TextItem& slot) {
  if (!slot.relayout) reveal_columns(slot);
  slot.dirty = true;
}

// `text` cut to at most `limit` bytes at a character boundary.
std::string cut_utf8(std::string_view text, std::size_t limit, bool& cut) {
  cut = text.size() > limit;
  if (!cut) return std::string(text);
  // `end` is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so it moves back to that character's lead byte: a three-byte character starting at
  // 119 with limit 120 is dropped whole and 119 bytes remain.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

// The unit changes between 10 and 11: 10 gives 10000 microseconds, 11 gives 11. Zero and negative
// values pass through, and callers take them as "at once".
std::int64_t micros_per_unit(std::int32_t speed) {
  if (speed >= 1 && speed <= 10) return std::int64_t{speed} * 1000;
  return speed;
}

bool print_waits(const TextItem& slot, std::int32_t default_speed, bool skipping) {
  // The same choice of speed as in advance_slot; if the two differed, a thread could be made to
  // wait on a slot that reveals at once.
  const std::int32_t speed = slot.speed >= 0 ? slot.speed : default_speed;
  return slot.loaded && !skipping && slot.skip_mode == 0 && micros_per_unit(speed) > 0;
}

TextManager::TextManager() : items(kTextSlotCount), readed_text(kReadTextWords, 0) {}

void TextManager::invalidate_raster(std::size_t slot) {
  TextItem& item = items.at(slot);
  // Also when the surfaces are already gone (a complete slot handed them to
  // its graph): the drawn units start again from 0, so the next pass copies
  // the whole revealed text and not only what lies past the old count.
  item.raster.drop();
  item.relayout = true;
  item.dirty = true;
}

void TextManager::set_buff_size(std::size_t slot, std::int32_t width, std::int32_t height) {
  TextItem& item = items.at(slot);
  // Raised to 0 before narrowing, because -1 cast to 16 bits would become 65535.
  item.buff_width = static_cast<std::uint16_t>(std::max(width, 0));
  item.buff_height = static_cast<std::uint16_t>(std::max(height, 0));
  const float scale = usable_scale(text_scale);
  if (std::fabs(item.scale - scale) > kScaleEpsilon) {
    item.scale = scale;
    if (item.loaded || item.size != 0) invalidate_raster(slot);
  }
  // Starts from defaults and copies back what survives, so a field not listed here is reset, among
  // them the text, tokens, events, speed and position. A new TextItem field that must outlive
  // TextBuff needs a line here.
  TextItem fresh;
  fresh.reserved0 = item.reserved0;
  fresh.reserved1 = item.reserved1;
  fresh.fill_color = item.fill_color;
  fresh.outline_color = item.outline_color;
  fresh.shadow_color = item.shadow_color;
  fresh.waiting_thread = item.waiting_thread;
  fresh.wait_pending = item.wait_pending;
  fresh.buff_width = item.buff_width;
  fresh.buff_height = item.buff_height;
  fresh.scale = item.scale;
  // The rasteriser's memory stays with the slot for its next pass.
  fresh.raster = std::move(item.raster);
  fresh.raster.drop();
  fresh.loaded = true;
  fresh.dirty = true;
  fresh.relayout = true;
  fresh.text_font = -2;
  fresh.ruby_font = -2;
  fresh.size = 16;
  fresh.ruby_size = 12;
  item = std::move(fresh);
}

// Only the print state goes; styling, speed, position and buffer size stay for the next print.
void TextManager::clear_item(std::size_t slot) {
  TextItem& item = items.at(slot);
  if (!item.loaded) return;
  item.raster.drop();
  item.text.clear();
  item.content.clear();
  item.tokens.clear();
  item.events.clear();
  item.elapsed = item.wait = 0;
  item.waiting_thread.reset();
  item.total = item.revealed = item.next_event = item.reveal_acc = 0;
  item.dirty = true;
  item.paused = false;
  item.relayout = false;
  item.wait_pending = false;
}

void TextManager::set_speed(std::size_t slot, std::int32_t speed) {
  TextItem& item = items.at(slot);
  item.speed = speed;
  item.elapsed = item.wait = 0;
  item.paused = false;
  item.next_event = item.reveal_acc = 0;
  item.raster.drawn = 0;
  // Only a literal 0 shows everything here. A negative speed with a default of 0 starts at 0 units
  // and is completed by the next advance_slot.
  item.revealed = speed == 0 ? item.total : 0;
  invalidate_raster(slot);
}

void TextManager::set_suspend_chrs(std::size_t slot, std::string_view text) {
  items.at(slot).suspend_chrs = decode_utf8(text);
  invalidate_raster(slot);
}

// `text` must not view the slot's own `text` member, which is replaced before the view is read
// again for `content`. The markup modes are read now, so they have to be set before printing.
void TextManager::prepare_print(std::size_t slot, std::string_view text) {
  TextItem& item = items.at(slot);
  item.tokens = tokenize_markup(text, item.angle_tags, item.ruby_mode, item.brace_mode);
  item.text = std::string(text);
  item.content = std::string(text);
  item.total = item.next_event = item.reveal_acc = item.revealed = 0;
  item.events.clear();
  item.wait = item.elapsed = 0;
  item.paused = false;
  item.waiting_thread.reset();
  item.wait_pending = false;
  item.raster.drop();
  item.relayout = true;
  item.dirty = true;
}

bool TextManager::test_and_set_read(std::uint32_t code_offset) {
  // Offsets past the limit report false, the same answer as for text already read.
  if (code_offset > kMaxReadOffset) return false;
  // One bit per offset, 32 to a word: offset 70 is bit 6 of word 2. A load replaces the bitmap, so
  // at() checks the index against its present length.
  std::uint32_t& word = readed_text.at(code_offset / 32);
  const std::uint32_t bit = std::uint32_t{1} << (code_offset % 32);
  const bool was_clear = (word & bit) == 0;
  word |= bit;
  return was_clear;
}

void TextManager::advance_slots(std::int64_t dt, std::int32_t default_speed) {
  for (TextItem& slot : items) {
    // A suspended slot stands still on skip frames too.
    if (!slot.loaded || slot.suspended) continue;
    if (dt < 0) {
      // Skip frame: everything shows; remaining events are skipped, not run.
      // A slot whose text is all shown but whose events have not all run
      // (one at unit 0, or a pause in a text without ink) is completed too,
      // or a thread waiting on it would never go on.
      if (slot.revealed == slot.total && slot.next_event >= slot.events.size() && slot.wait == 0 &&
          !slot.paused)
        continue;
      slot.revealed = slot.total;
      slot.wait = 0;
      slot.paused = false;
      slot.reveal_acc = 0;
      slot.next_event = slot.events.size();
      show_revealed(slot);
      continue;
    }
    advance_slot(slot, dt, default_speed);
  }
}

void TextManager::advance_slot(TextItem& slot, std::int64_t dt, std::int32_t default_speed) {
  if (slot.paused) return;
  if (slot.wait != 0) {
    // `dt` and `wait` are milliseconds: a wait of 50 less a frame of 16 leaves 34. Once the frame
    // covers the wait, the reveal below goes on in the same tick with the whole `dt`.
    if (std::uint64_t{slot.wait} > static_cast<std::uint64_t>(dt)) {
      slot.wait -= static_cast<std::uint32_t>(dt);
      return;
    }
    slot.wait = 0;
    slot.reveal_acc = 0;
  }
  const std::int64_t e = micros_per_unit(slot.speed >= 0 ? slot.speed : default_speed);
  if (e <= 0) {
    // Shown at once: the events are passed over, not run.
    slot.next_event = slot.events.size();
    if (slot.revealed != slot.total) {
      slot.revealed = slot.total;
      show_revealed(slot);
    }
    return;
  }
  // Summed in 64 bits and capped, so a long-lived slot stays at the maximum instead of wrapping to
  // 0.
  const std::uint64_t elapsed = std::uint64_t{slot.elapsed} + static_cast<std::uint64_t>(dt);
  slot.elapsed =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed, std::numeric_limits<std::uint32_t>::max()));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Time is gathered in microseconds and capped rather than overflowed. At speed 5 a unit takes
  // 5000, so a 16 ms frame gives 3 units and carries 1000; the next has 17000, giving 3 and
  // carrying 2000.
  const std::int64_t acc_base = static_cast<std::int64_t>(std::min<std::uint64_t>(slot.reveal_acc, kMax));
  const std::int64_t add = dt > kMax / 1000 ? kMax : dt * 1000;
  const std::int64_t acc = add > kMax - acc_base ? kMax : acc_base + add;
  slot.reveal_acc = static_cast<std::uint64_t>(acc % e);
  const auto n = static_cast<std::uint64_t>(acc / e);
  // An event the reveal already stands at - one at unit 0, or a second one at
  // the position of the last - runs on this tick without moving the reveal.
  const bool reached =
      slot.next_event < slot.events.size() && slot.events[slot.next_event].pos <= slot.revealed;
  if (n == 0 && !reached) return;
  std::uint64_t target = reached ? slot.revealed
                         : slot.revealed > std::numeric_limits<std::uint64_t>::max() - n
                             ? slot.total
                             : std::min(slot.revealed + n, slot.total);
  // At most one event runs per tick, and the reveal stops at it. From 4 units with 3 due, an event
  // at 5 cuts the target from 7 back to 5, and the surplus time is dropped. The max keeps an event
  // behind the reveal from hiding units already shown.
  if (slot.next_event < slot.events.size()) {
    const RevealEvent& event = slot.events[slot.next_event];
    if (event.pos <= target) {
      slot.reveal_acc = 0;
      if (event.value < 0) slot.paused = true;
      if (event.value > 0) slot.wait = static_cast<std::uint32_t>(event.value);
      ++slot.next_event;
      target = std::max(event.pos, slot.revealed);
    }
  }
  // An event at the current position changes only the wait or pause, so there is nothing to draw.
  if (target == slot.revealed) return;
  slot.revealed = target;
  show_revealed(slot);
}

std::vector<std::uint32_t> TextManager::collect_finished_waits() {
  std::vector<std::uint32_t> threads;
  for (TextItem& slot : items) {
    // Clearing the flag makes a wait count once. The list can hold an id twice if two slots name
    // the same thread.
    if (!slot.wait_pending || !reveal_finished(slot)) continue;
    slot.wait_pending = false;
    if (slot.waiting_thread) threads.push_back(*slot.waiting_thread);
    slot.waiting_thread.reset();
  }
  return threads;
}

void TextManager::forget_thread(std::uint32_t thread) {
  for (TextItem& slot : items) {
    if (thread == 0 || slot.waiting_thread == thread) {
      slot.waiting_thread.reset();
      slot.wait_pending = false;
    }
  }
}

void TextManager::apply_scale() {
  const float effective = hidpi ? dpi_scale : 1.0f;
  if (std::fabs(effective - text_scale) <= kScaleEpsilon) return;
  text_scale = effective;
  for (std::size_t i = 0; i < items.size(); ++i) {
    TextItem& slot = items[i];
    if (std::fabs(slot.scale - effective) <= kScaleEpsilon) continue;
    slot.scale = effective;
    // A slot neither loaded nor sized only records the new scale.
    if (slot.loaded || slot.buff_width != 0 || slot.buff_height != 0) invalidate_raster(i);
  }
}

void TextManager::set_dpi_scale(float scale) {
  // Stored even while hidpi is off, so that enabling it later picks up the current value.
  dpi_scale = usable_scale(scale);
  apply_scale();
}

void TextManager::set_hidpi_enabled(bool enabled) {
  if (enabled == hidpi) return;
  hidpi = enabled;
  apply_scale();
}

std::vector<std::string> TextManager::dump_text_slots() const {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TextItem& s = items[i];
    // Skips slots that hold no text and are neither loaded nor dirty.
    if (!s.loaded && !s.dirty && s.content.empty() && s.text.empty()) continue;
    std::string text = s.content.empty() ? s.text : s.content;
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    bool cut = false;
    std::string shown = cut_utf8(text, 120, cut);
    if (cut) shown += "...";
    lines.push_back(
        fmt::format("slot={:02} loaded={} dirty={} suspended={} pos=({}, {}) size=({}x{}) font(name={}, "
                    "text={}) speed={} "
                    "reveal={}/{} text=\"{}\"",
                    i, s.loaded, s.dirty, s.suspended, s.pos_x, s.pos_y, s.buff_width, s.buff_height,
                    s.text_font, s.ruby_font, s.speed, s.revealed, s.total, shown));
  }
  return lines;
}

}  // namespace velk
