/*
 * Walks a slot's tokens with a pen, breaks lines where an item no longer fits, and hands
 * characters, gaiji and ruby groups to the sink at their layout positions. The metrics come from
 * the slot's style first, and the measuring functions work from them. Sums run in 64 bits and are
 * saturated to 32 bits at the end. Event tokens draw nothing: they take the sink's unit count at
 * that moment, so the sink has to count units while it draws, not afterwards.
 */
#include "text/line_layout.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "text/saturate.hpp"

namespace velk {
namespace {

// The 61 characters that never start a line, sorted.
constexpr std::array<char32_t, 61> kLineStartProhibited{
    U'!',   U')',   U'?',   U']',   U'}',   0x00BB, 0x3001, 0x3002, 0x3005, 0x3009, 0x300B, 0x300D, 0x300F,
    0x3011, 0x3015, 0x3017, 0x3019, 0x301B, 0x301C, 0x303B, 0x3041, 0x3043, 0x3045, 0x3047, 0x3049, 0x3063,
    0x3083, 0x3085, 0x3087, 0x308E, 0x309D, 0x309E, 0x30A0, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9, 0x30C3,
    0x30E3, 0x30E5, 0x30E7, 0x30EE, 0x30F5, 0x30F6, 0x30FB, 0x30FC, 0x30FD, 0x30FE, 0xFE42, 0xFE44, 0xFF01,
    0xFF09, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F, 0xFF3D, 0xFF5D, 0xFF60};

// Size 16 with outline 4 and shadow 4 gives (16 - 2 - 1) x 0.95 = 12.35. The floor of 1 keeps
// heavy styling on small text from giving a zero or negative size. GlyphStyle::glyph_px applies
// the same formula to scaled values; change both together, or the drawn glyphs no longer match the
// measured advances.
float measuring_size(float size, std::uint8_t outline, std::uint8_t shadow) {
  return std::max((size - static_cast<float>(outline) * 0.5f - static_cast<float>(shadow) * 0.25f) * 0.95f,
                  1.0f);
}

// A quarter of shadow plus twice the outline, rounded up: outline 4 and shadow 4 give (4 + 8 + 3)
// >> 2 = 3.
std::int32_t spacing_bonus(std::uint8_t outline, std::uint8_t shadow) {
  return (std::int32_t{shadow} + 2 * std::int32_t{outline} + 3) >> 2;
}

const GaijiEntry* find_gaiji(const LayoutFonts& fonts, const LayoutMetrics& m, std::string_view code) {
  return fonts.gaiji == nullptr ? nullptr : fonts.gaiji->get(code, m.gaiji_size);
}

std::int64_t ruby_width(const TextItem& slot, const LayoutFonts& fonts, const LayoutMetrics& m,
                        const std::u32string& ruby) {
  // The last character's spacing is counted too, as it is in the base's width, so centring
  // compares like with like.
  std::int64_t width = 0;
  for (char32_t c : ruby)
    width += glyph_advance(fonts.ruby, m.ruby_measure_px, c) + m.ruby_q + slot.ruby_space;
  return width;
}

// The layout pass's pen and line state.
struct Pen {
  const TextItem& slot;
  const LayoutMetrics& m;
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool line_has_content = false;

  void new_line() {
    x = slot.left_margin;
    y += m.line_advance;
    line_has_content = false;
  }
};

void lay_out_tag(const TextItem& slot, const LayoutFonts& fonts, const LayoutMetrics& m, const TagToken& tag,
                 Pen& pen, LayoutSink& sink) {
  const std::int32_t a = token_advance(slot, fonts, m, tag);
  // Tags break at the buffer's edge: no kinsoku and no margin.
  if (pen.line_has_content && a > 0 && slot.buff_width != 0 && pen.x + a > slot.buff_width) pen.new_line();
  if (const GaijiEntry* gaiji = find_gaiji(fonts, m, tag.code)) {
    sink.draw_gaiji(*gaiji, pen.x, pen.y);
  } else {
    sink.begin_group();
    std::int64_t x = pen.x;
    for (char32_t c : decode_utf8(tag.code)) {
      sink.draw_char(c, x, pen.y, false);
      // This local x leaves out char_space, which token_advance adds once for the whole tag; the
      // pen therefore moves by the advance and not to this x.
      x += glyph_advance(fonts.text, m.measure_px, c) + m.q;
    }
    sink.end_group();
  }
  pen.x += a;
  pen.line_has_content = true;
}

void lay_out_ruby(const TextItem& slot, const LayoutFonts& fonts, const LayoutMetrics& m,
                  const RubyToken& ruby, Pen& pen, LayoutSink& sink) {
  const std::int32_t a = token_advance(slot, fonts, m, ruby);
  // With an empty base there is no first character, and breaks_before then measures against the
  // full buffer width.
  const std::optional<char32_t> first = ruby.base.empty() ? std::nullopt : std::optional(ruby.base.front());
  if (breaks_before(slot, pen.x, pen.line_has_content, a, first)) pen.new_line();
  sink.begin_group();
  const std::int64_t base_start = pen.x;
  for (char32_t c : ruby.base) {
    sink.draw_char(c, pen.x, pen.y, false);
    pen.x += glyph_advance(fonts.text, m.measure_px, c) + m.q + slot.char_space;
  }
  // A base 40 wide under a ruby 60 wide puts the ruby's start at (40 - 60) / 2 = -10, ten pixels
  // left of the base.
  const std::int64_t base_width = pen.x - base_start;
  // Centred over the base; a ruby wider than its base overhangs its neighbours.
  std::int64_t x = base_start + (base_width - ruby_width(slot, fonts, m, ruby.ruby)) / 2;
  const std::int64_t y = pen.y - m.ruby_extra;
  for (char32_t c : ruby.ruby) {
    sink.draw_char(c, x, y, true);
    x += glyph_advance(fonts.ruby, m.ruby_measure_px, c) + m.ruby_q + slot.ruby_space;
  }
  sink.end_group();
  // The pen continues after the base, even where the break test used a wider ruby's width.
  pen.x = base_start + base_width;
  pen.line_has_content = true;
}

}  // namespace

LayoutMetrics LayoutMetrics::of(const TextItem& slot) {
  LayoutMetrics m;
  m.size = slot.size == 0 ? 16.0f : static_cast<float>(slot.size);
  m.ruby_size = slot.ruby_size == 0 ? std::max(0.6f * m.size, 8.0f) : static_cast<float>(slot.ruby_size);
  m.measure_px = measuring_size(m.size, slot.outline, slot.shadow);
  m.ruby_measure_px = measuring_size(m.ruby_size, slot.ruby_outline, slot.shadow);
  m.q = spacing_bonus(slot.outline, slot.shadow);
  m.ruby_q = spacing_bonus(slot.ruby_outline, slot.shadow);
  m.ruby_extra = slot.ruby_mode == 2 ? text::round_i32(m.ruby_size) + slot.ruby_offset : 0;
  // Size 20 with ruby_size 0 gives a ruby size of 12; in mode 2 with no offset and no line space,
  // lines are then 20 + 12 = 32 apart.
  m.line_advance = text::round_i32(m.size) + slot.line_space + m.ruby_extra;
  m.gaiji_size = slot.size == 0 ? 16 : slot.size;
  return m;
}

std::int32_t glyph_advance(const FaceChain& chain, float px, char32_t ch) {
  const Face* face = chain.glyph_for(ch);
  if (face == nullptr) return 0;
  const float h = face->advance(face->glyph_id(ch));
  // The glyph size spans ascent to descent. With ascent 800, descent -200 and 16 px, an advance of
  // 510 becomes 510 x 0.016 = 8.16, so 9 pixels.
  const float f = px / (face->ascent() - face->descent());
  return text::sat_i32(std::ceil(h * f));
}

std::int32_t advance_width(const LayoutFonts& fonts, const LayoutMetrics& m, std::string_view code) {
  if (const GaijiEntry* gaiji = find_gaiji(fonts, m, code)) return text::sat_i32(gaiji->mask.width);
  std::int64_t width = 0;
  for (char32_t c : decode_utf8(code)) width += glyph_advance(fonts.text, m.measure_px, c) + m.q;
  return text::sat_i32(static_cast<double>(width));
}

std::int32_t token_advance(const TextItem& slot, const LayoutFonts& fonts, const LayoutMetrics& m,
                           const TextToken& token) {
  std::int64_t a = 0;
  if (const auto* c = std::get_if<CharToken>(&token)) {
    a = std::int64_t{glyph_advance(fonts.text, m.measure_px, c->ch)} + m.q + slot.char_space;
  } else if (const auto* tag = std::get_if<TagToken>(&token)) {
    a = std::int64_t{advance_width(fonts, m, tag->code)} + slot.char_space;
  } else if (const auto* ruby = std::get_if<RubyToken>(&token)) {
    for (char32_t c : ruby->base) a += glyph_advance(fonts.text, m.measure_px, c) + m.q + slot.char_space;
    if (slot.ruby_mode == 2) a = std::max(a, ruby_width(slot, fonts, m, ruby->ruby));
  }
  return text::sat_i32(static_cast<double>(a));
}

// This is a binary search, so a character added to the table has to go in at its sorted place, or
// look-ups start to miss.
bool is_line_start_prohibited(char32_t ch) {
  return std::binary_search(kLineStartProhibited.begin(), kLineStartProhibited.end(), ch);
}

bool breaks_before(const TextItem& slot, std::int64_t pen_x, bool line_has_content, std::int64_t advance,
                   std::optional<char32_t> first) {
  // An item at the start of a line stays there however wide it is; breaking would only leave an
  // empty line above it.
  if (!line_has_content || advance <= 0) return false;
  std::int64_t limit = slot.buff_width;
  const bool may_hang =
      !first || slot.suspend_chrs.find(*first) != std::u32string::npos || is_line_start_prohibited(*first);
  // With a buffer of 200, a right margin of 20 and the pen at 175, an ordinary character 16 wide
  // ends at 191 > 180 and breaks, while one that may hang is held against 200 and stays. A margin
  // as wide as the buffer gives limit 0, which turns breaking off for ordinary characters.
  if (!may_hang) limit = slot.right_margin < slot.buff_width ? slot.buff_width - slot.right_margin : 0;
  if (slot.buff_width == 0 || limit == 0) return false;
  return pen_x + advance > limit;
}

void lay_out_slot(TextItem& slot, const LayoutFonts& fonts, LayoutSink& sink) {
  const LayoutMetrics m = LayoutMetrics::of(slot);
  Pen pen{slot, m};
  pen.x = std::max(slot.left_margin, slot.pos_x);
  // The first line is moved down by the ruby room as well, so its ruby starts at pos_y and not
  // above it.
  pen.y = std::int64_t{slot.pos_y} + m.ruby_extra;
  // The events are placed again; how many have run is kept, so that a slot
  // laid out again after a restyle or a load does not run them a second time
  // (a new print, TextSpeed and TextBuff set it to 0 themselves).
  const std::uint64_t events_run = slot.next_event;
  slot.events.clear();
  for (const TextToken& token : slot.tokens) {
    if (const auto* event = std::get_if<EventToken>(&token)) {
      slot.events.push_back(
          {static_cast<std::uint64_t>(std::max<std::int64_t>(sink.units(), 0)), event->value});
    } else if (const auto* c = std::get_if<CharToken>(&token)) {
      if (c->ch == U'\n') {
        pen.new_line();
        continue;
      }
      const std::int32_t a = token_advance(slot, fonts, m, token);
      if (breaks_before(slot, pen.x, pen.line_has_content, a, c->ch)) pen.new_line();
      sink.draw_char(c->ch, pen.x, pen.y, false);
      pen.x += a;
      pen.line_has_content = true;
    } else if (const auto* tag = std::get_if<TagToken>(&token)) {
      lay_out_tag(slot, fonts, m, *tag, pen, sink);
    } else if (const auto* ruby = std::get_if<RubyToken>(&token)) {
      lay_out_ruby(slot, fonts, m, *ruby, pen, sink);
    }
  }
  // The new token list may hold fewer events than had run, so the count is capped to keep it a
  // valid position in the list.
  slot.next_event = std::min<std::uint64_t>(events_run, slot.events.size());
}

}  // namespace velk
