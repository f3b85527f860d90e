/*
 * Copies text slots into snapshot records and back, with the waiting threads handled in a separate
 * step. At a save, capture_text_snapshot must come first, since record_text_waits only fills
 * records that exist. At a load, restore_text_waits belongs after apply_text_snapshot, which may
 * replace the slot vector and with it the waits.
 */
#include "text/text_save.hpp"

#include <algorithm>
#include <optional>

#include "text/markup.hpp"

namespace velk {

namespace {

// Mirrors apply_item field by field, so a new saved field needs a line in both. The scale, the
// partial reveal unit and the waiting thread are not taken here.
TextItemSnapshotV1 item_record(const TextItem& t) {
  TextItemSnapshotV1 r;
  r.reserved0 = t.reserved0;
  r.reserved1 = t.reserved1;
  r.suspend_chrs.assign(t.suspend_chrs.begin(), t.suspend_chrs.end());
  r.text = t.text;
  r.content = t.content;
  r.text_font = t.text_font;
  r.ruby_font = t.ruby_font;
  r.size = t.size;
  r.ruby_size = t.ruby_size;
  r.outline = t.outline;
  r.ruby_outline = t.ruby_outline;
  r.shadow = t.shadow;
  r.fill_color = t.fill_color;
  r.outline_color = t.outline_color;
  r.shadow_color = t.shadow_color;
  r.angle_tags = t.angle_tags;
  r.ruby_mode = t.ruby_mode;
  r.brace_mode = t.brace_mode;
  r.line_space = t.line_space;
  r.char_space = t.char_space;
  r.left_margin = t.left_margin;
  r.right_margin = t.right_margin;
  r.ruby_offset = t.ruby_offset;
  r.ruby_space = t.ruby_space;
  r.skip_mode = t.skip_mode;
  r.suspended = t.suspended;
  r.pos_x = t.pos_x;
  r.pos_y = t.pos_y;
  r.buff_width = t.buff_width;
  r.buff_height = t.buff_height;
  r.speed = t.speed;
  r.loaded = t.loaded;
  // Recorded but not read back: a load marks each restored slot dirty through invalidate_raster.
  r.dirty = t.dirty;
  r.elapsed = t.elapsed;
  r.total = t.total;
  r.revealed = t.revealed;
  for (const RevealEvent& e : t.events) r.events.push_back({e.pos, e.value});
  r.next_event = t.next_event;
  r.wait = t.wait;
  r.paused = t.paused;
  return r;
}

void apply_item(TextItem& t, const TextItemSnapshotV1& r) {
  t.reserved0 = r.reserved0;
  t.reserved1 = r.reserved1;
  t.suspend_chrs.assign(r.suspend_chrs.begin(), r.suspend_chrs.end());
  t.text = r.text;
  t.content = r.content;
  t.text_font = r.text_font;
  t.ruby_font = r.ruby_font;
  t.size = r.size;
  t.ruby_size = r.ruby_size;
  t.outline = r.outline;
  t.ruby_outline = r.ruby_outline;
  t.shadow = r.shadow;
  t.fill_color = r.fill_color;
  t.outline_color = r.outline_color;
  t.shadow_color = r.shadow_color;
  t.angle_tags = r.angle_tags;
  t.ruby_mode = r.ruby_mode;
  t.brace_mode = r.brace_mode;
  t.line_space = r.line_space;
  t.char_space = r.char_space;
  t.left_margin = r.left_margin;
  t.right_margin = r.right_margin;
  t.ruby_offset = r.ruby_offset;
  t.ruby_space = r.ruby_space;
  t.skip_mode = r.skip_mode;
  t.suspended = r.suspended;
  t.pos_x = r.pos_x;
  t.pos_y = r.pos_y;
  t.buff_width = r.buff_width;
  t.buff_height = r.buff_height;
  t.speed = r.speed;
  t.loaded = r.loaded;
  t.elapsed = r.elapsed;
  t.total = r.total;
  // A total of 0 sets no cap. With total 40 a saved 55 becomes 40; with total 0 a saved 12 stays
  // 12.
  t.revealed = r.total != 0 ? std::min(r.revealed, r.total) : r.revealed;
  t.events.clear();
  for (const RevealEventSnapshotV1& e : r.events) t.events.push_back({e.pos, e.value});
  t.next_event = r.next_event;
  t.wait = r.wait;
  t.paused = r.paused;
  // Must follow the assignments of the content and the three markup modes, because the tokens
  // depend on all four.
  t.tokens = tokenize_markup(t.content, t.angle_tags, t.ruby_mode, t.brace_mode);
  // The fraction of a unit earned before the save is not in the record, so the current unit starts
  // over.
  t.reveal_acc = 0;
}

// The waiting thread a slot record carries in its byte list, if any.
std::optional<std::uint32_t> wait_of(const TextItemSnapshotV1& r) {
  // Any other length means no wait was recorded.
  if (r.bytes.size() != 4) return std::nullopt;
  // Each byte is widened before its shift, so the top one cannot overflow a signed int. Bytes 2,
  // 1, 0, 0 give 2 + 256 = 258.
  return std::uint32_t{r.bytes[0]} | std::uint32_t{r.bytes[1]} << 8 | std::uint32_t{r.bytes[2]} << 16 |
         std::uint32_t{r.bytes[3]} << 24;
}

}  // namespace

TextManagerSnapshotV1 capture_text_snapshot(const TextManager& text) {
  TextManagerSnapshotV1 s;
  s.items.reserve(text.items.size());
  for (const TextItem& item : text.items) s.items.push_back(item_record(item));
  s.readed_text = text.readed_text;
  return s;
}

void record_text_waits(TextManagerSnapshotV1& record, const TextManager& text) {
  const std::size_t count = std::min(record.items.size(), text.items.size());
  for (std::size_t i = 0; i < count; ++i) {
    const TextItem& slot = text.items[i];
    // An id counts only while its wait is pending; otherwise the slot gets the "none" value, which
    // still fills the four bytes.
    const std::uint32_t id =
        slot.wait_pending && slot.waiting_thread ? *slot.waiting_thread : kNoWaitingThread;
    record.items[i].bytes = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                             static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
  }
}

// True as well when each slot holds kNoWaitingThread: it tells that waits were recorded, not that
// a thread is waiting.
bool holds_text_waits(const TextManagerSnapshotV1& record) {
  return std::ranges::any_of(record.items,
                             [](const TextItemSnapshotV1& r) { return wait_of(r).has_value(); });
}

void restore_text_waits(TextManager& text, const TextManagerSnapshotV1& record, std::size_t thread_count) {
  for (std::size_t i = 0; i < text.items.size(); ++i) {
    TextItem& slot = text.items[i];
    const std::optional<std::uint32_t> id = i < record.items.size() ? wait_of(record.items[i]) : std::nullopt;
    // kNoWaitingThread needs no test of its own, as it lies above any real thread count and falls
    // into the branch that clears the wait. Slots beyond the record end up there too.
    if (id && *id < thread_count) {
      slot.waiting_thread = *id;
      slot.wait_pending = true;
    } else {
      slot.waiting_thread.reset();
      slot.wait_pending = false;
    }
  }
}

void apply_text_snapshot(TextManager& text, const TextManagerSnapshotV1& record) {
  // With equal sizes the existing slots are reused and keep their waits and raster memory.
  // Otherwise all are rebuilt, and those beyond a shorter record stay at defaults.
  if (record.items.size() != text.items.size())
    text.items = std::vector<TextItem>(std::max(kTextSlotCount, record.items.size()));
  const std::size_t count = std::min(record.items.size(), text.items.size());
  for (std::size_t i = 0; i < count; ++i) {
    TextItem& slot = text.items[i];
    apply_item(slot, record.items[i]);
    // The scale belongs to the running display and not to the save, so it is set before the new
    // layout is requested.
    slot.scale = text.text_scale;
    text.invalidate_raster(i);  // drops the surfaces, lays out again, marks it dirty
  }
  text.readed_text = record.readed_text;
}

}  // namespace velk
