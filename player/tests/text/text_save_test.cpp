// A text slot through its save record: every saved field, set to its own
// value, comes back from the capture, the record's bytes and the apply.
#include "text/text_save.hpp"

#include <gtest/gtest.h>

#include "subsystem/save/save_records.hpp"

namespace velk {
namespace {

// Every saved field away from its default and from the other fields' values.
TextItem filled_slot() {
  TextItem t;
  t.reserved0 = 101;
  t.reserved1 = 102;
  t.suspend_chrs = U"\u3001\u3002z";
  t.text = "saved text";
  t.content = "sa{5}ved content";
  t.text_font = -3;
  t.ruby_font = 4;
  t.size = 27;
  t.ruby_size = 13;
  t.outline = 2;
  t.ruby_outline = 3;
  t.shadow = 5;
  t.fill_color = {11, 12, 13, 14};
  t.outline_color = {21, 22, 23, 24};
  t.shadow_color = {31, 32, 33, 34};
  t.angle_tags = 1;
  t.ruby_mode = 2;
  t.brace_mode = 3;
  t.line_space = -6;
  t.char_space = 7;
  t.left_margin = 18;
  t.right_margin = 19;
  t.ruby_offset = -9;
  t.ruby_space = 8;
  t.skip_mode = 4;
  t.suspended = true;
  t.pos_x = 41;
  t.pos_y = 42;
  t.buff_width = 640;
  t.buff_height = 130;
  t.speed = 55;
  t.loaded = true;
  t.dirty = true;  // a load lays every slot out again, so it comes back dirty in any case
  t.elapsed = 1234;
  t.total = 90;
  t.revealed = 37;
  t.events = {{5, -1}, {70, 400}};
  t.next_event = 1;
  t.wait = 250;
  t.paused = true;
  return t;
}

TEST(TextSave, EverySavedSlotFieldComesBack) {
  constexpr std::size_t kSlot = 3;
  TextManager saved;
  saved.items[kSlot] = filled_slot();
  saved.readed_text[7] = 0x00A0'0001;

  const std::vector<std::uint8_t> bytes = encode_record(capture_text_snapshot(saved));
  auto record = decode_record<TextManagerSnapshotV1>(bytes);
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_TRUE(validate_text_snapshot(*record));
  TextManager loaded;
  apply_text_snapshot(loaded, *record);

  const TextItem& a = saved.items[kSlot];
  const TextItem& b = loaded.items[kSlot];
  EXPECT_EQ(b.reserved0, a.reserved0);
  EXPECT_EQ(b.reserved1, a.reserved1);
  EXPECT_EQ(b.suspend_chrs, a.suspend_chrs);
  EXPECT_EQ(b.text, a.text);
  EXPECT_EQ(b.content, a.content);
  EXPECT_EQ(b.text_font, a.text_font);
  EXPECT_EQ(b.ruby_font, a.ruby_font);
  EXPECT_EQ(b.size, a.size);
  EXPECT_EQ(b.ruby_size, a.ruby_size);
  EXPECT_EQ(b.outline, a.outline);
  EXPECT_EQ(b.ruby_outline, a.ruby_outline);
  EXPECT_EQ(b.shadow, a.shadow);
  EXPECT_EQ(b.fill_color, a.fill_color);
  EXPECT_EQ(b.outline_color, a.outline_color);
  EXPECT_EQ(b.shadow_color, a.shadow_color);
  EXPECT_EQ(b.angle_tags, a.angle_tags);
  EXPECT_EQ(b.ruby_mode, a.ruby_mode);
  EXPECT_EQ(b.brace_mode, a.brace_mode);
  EXPECT_EQ(b.line_space, a.line_space);
  EXPECT_EQ(b.char_space, a.char_space);
  EXPECT_EQ(b.left_margin, a.left_margin);
  EXPECT_EQ(b.right_margin, a.right_margin);
  EXPECT_EQ(b.ruby_offset, a.ruby_offset);
  EXPECT_EQ(b.ruby_space, a.ruby_space);
  EXPECT_EQ(b.skip_mode, a.skip_mode);
  EXPECT_EQ(b.suspended, a.suspended);
  EXPECT_EQ(b.pos_x, a.pos_x);
  EXPECT_EQ(b.pos_y, a.pos_y);
  EXPECT_EQ(b.buff_width, a.buff_width);
  EXPECT_EQ(b.buff_height, a.buff_height);
  EXPECT_EQ(b.speed, a.speed);
  EXPECT_EQ(b.loaded, a.loaded);
  EXPECT_EQ(b.dirty, a.dirty);
  EXPECT_EQ(b.elapsed, a.elapsed);
  EXPECT_EQ(b.total, a.total);
  EXPECT_EQ(b.revealed, a.revealed);
  ASSERT_EQ(b.events.size(), a.events.size());
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    EXPECT_EQ(b.events[i].pos, a.events[i].pos) << "event " << i;
    EXPECT_EQ(b.events[i].value, a.events[i].value) << "event " << i;
  }
  EXPECT_EQ(b.next_event, a.next_event);
  EXPECT_EQ(b.wait, a.wait);
  EXPECT_EQ(b.paused, a.paused);

  // The rest of the record: the other slots stay fresh, the bitmap comes back.
  EXPECT_FALSE(loaded.items[kSlot - 1].loaded);
  EXPECT_EQ(loaded.readed_text, saved.readed_text);
}

}  // namespace
}  // namespace velk
