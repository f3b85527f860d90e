// Helpers of the save tests: hex byte strings and busy records.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "subsystem/save/save_records.hpp"

namespace velk::save_test {

// "04 01 FF" -> {0x04, 0x01, 0xFF}; spaces and line breaks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair until its partner arrives; -1 means no digit is waiting.
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    // Every character that is not a hex digit is skipped without clearing a waiting digit, so "0
    // 4" still gives 0x04, while the 0 of a "0x" prefix would count as a digit.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A last digit without a partner is dropped: "04 1" gives only 0x04.
  return out;
}

// A text slot in the middle of a reveal, with every field set.
inline TextItemSnapshotV1 busy_text_item(int seed) {
  TextItemSnapshotV1 t;
  t.reserved0 = static_cast<std::uint16_t>(seed);
  t.reserved1 = 7;
  t.suspend_chrs = {U'\u3001', U'\u3002', U'a', U'\U0001F600'};
  t.text = "te{10}xt \xE3\x81\x82";
  t.content = t.text;
  t.text_font = -2;
  t.ruby_font = 1;
  t.size = 24;
  t.ruby_size = 12;
  t.outline = 2;
  t.ruby_outline = 1;
  t.shadow = 3;
  t.fill_color = {1, 2, 3, 4};
  t.outline_color = {5, 6, 7, 8};
  t.shadow_color = {9, 10, 11, 12};
  t.angle_tags = 1;
  t.ruby_mode = 2;
  t.brace_mode = 2;
  t.line_space = -4;
  t.char_space = 2;
  t.left_margin = 8;
  t.right_margin = 16;
  t.ruby_offset = -3;
  t.ruby_space = 1;
  t.skip_mode = 1;
  t.suspended = true;
  t.pos_x = 4;
  t.pos_y = 5;
  t.buff_width = 600;
  t.buff_height = 120;
  t.speed = -1;
  t.loaded = true;
  t.dirty = true;
  t.elapsed = 1234;
  t.total = 100;
  t.revealed = 40;
  // The position agrees with revealed = 40: the event at 20 is behind, and index 1 names the one
  // at 60, still ahead.
  t.events = {{20, -1}, {60, 500}};
  t.next_event = 1;
  t.wait = 250;
  t.paused = true;
  return t;
}

// `words` must be at least 1, since the first and last words are written unconditionally; with
// exactly 1, the second write replaces the first.
inline TextManagerSnapshotV1 busy_text(std::size_t words) {
  TextManagerSnapshotV1 s;
  // Odd slots are busy, seeded with their index through reserved0; even slots keep their defaults.
  for (int i = 0; i < 32; ++i) s.items.push_back(i % 2 ? busy_text_item(i) : TextItemSnapshotV1{});
  s.readed_text.assign(words, 0);
  s.readed_text[0] = 0x80000001u;
  s.readed_text[words - 1] = 0xDEADBEEFu;
  return s;
}

inline AudioSnapshotV1 busy_audio() {
  AudioSnapshotV1 a;
  // The fractions here are exact in binary, so they can be compared for equality.
  a.bgm.slots = {{0, "bgm/title.ogg", 2, 0.75f, false, true, true, 0.25f},
                 {3, std::nullopt, std::nullopt, 1.0f, false, false, false, 0.5f}};
  a.se.slots = {{255, "se/click.wav", 9, 0.5f, false, false, false, 1.0f},
                {4, "se/a.wav", std::nullopt, 1.0f, false, true, false, 0.5f}};
  return a;
}

}  // namespace velk::save_test
