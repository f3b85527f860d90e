/*
 * Checks the text layout by recording where it places each character instead of drawing pixels.
 * Recorder stands in for the drawing side: lay_out_slot calls it for every character and gaiji,
 * and the tests then compare positions, line contents and events. Expected positions are mostly
 * computed from glyph_advance and LayoutMetrics, so they follow the built-in font instead of fixed
 * pixel numbers. The break rules are also tested on their own, through breaks_before and the table
 * of characters that may not start a line.
 */
#include "text/line_layout.hpp"

#include <gtest/gtest.h>

#include "text_fixtures.hpp"

namespace velk {
namespace {

using test::builtin_registry;
using test::make_slot;

struct Placed {
  char32_t ch;
  std::int64_t x;
  std::int64_t y;
  bool ruby;
};

// Records what the layout places; every character counts one reveal unit.
class Recorder final : public LayoutSink {
 public:
  std::vector<Placed> placed;
  int groups = 0;
  // The layout reads this count when it meets an event, so an event after two characters is stored
  // with 2 units.
  std::int64_t units() const override { return static_cast<std::int64_t>(placed.size()); }
  void draw_char(char32_t ch, std::int64_t x, std::int64_t y, bool ruby) override {
    placed.push_back({ch, x, y, ruby});
  }
  // A gaiji is recorded as "#", which lets a test find it among the ordinary characters.
  void draw_gaiji(const GaijiEntry&, std::int64_t x, std::int64_t y) override {
    placed.push_back({U'#', x, y, false});
  }
  void begin_group() override { ++groups; }
  void end_group() override {}

  // The characters of each line, top to bottom.
  std::vector<std::u32string> lines() const {
    std::vector<std::u32string> out;
    // No character is placed at this y, so the first one always opens a line and out.back() never
    // meets an empty list.
    std::int64_t y = INT64_MIN;
    for (const Placed& p : placed) {
      if (p.ruby) continue;
      // A change of y starts a new line. Ruby is skipped above because it sits at another y and
      // would split its line in two; lines without characters do not show up.
      if (p.y != y) out.emplace_back(), y = p.y;
      out.back() += p.ch;
    }
    return out;
  }
};

struct Laid {
  Recorder rec;
  TextItem slot;
};

// Takes the slot by value, so the caller's slot keeps its state and can be changed and laid out
// again. The slot that went through the layout, with its events, is returned beside the recorder.
std::unique_ptr<Laid> lay_out(TextItem slot, const GaijiStore* gaiji = nullptr) {
  auto laid = std::make_unique<Laid>();
  laid->slot = std::move(slot);
  const FaceChain text = builtin_registry().face_chain_for(laid->slot.text_font);
  const FaceChain ruby = builtin_registry().face_chain_for(laid->slot.ruby_font);
  lay_out_slot(laid->slot, LayoutFonts{text, ruby, gaiji}, laid->rec);
  return laid;
}

// The advance of one full-width character in the default slot style.
std::int32_t em(const TextItem& slot) {
  const FaceChain chain = builtin_registry().face_chain_for(-2);
  return glyph_advance(chain, LayoutMetrics::of(slot).measure_px, U'あ') + LayoutMetrics::of(slot).q +
         slot.char_space;
}

TEST(LineLayout, Metrics) {
  TextItem slot = make_slot("", 100, 100);
  // Zero sizes fall back to defaults: 16 for the text and 0.6 of that, 9.6, for the ruby. The
  // ruby's room is 9.6 rounded to 10 plus the offset 3, and a line advances 16 + 2 + 13 = 31.
  slot.size = 0;
  slot.ruby_size = 0;
  slot.ruby_mode = 2;
  slot.ruby_offset = 3;
  slot.line_space = 2;
  LayoutMetrics m = LayoutMetrics::of(slot);
  EXPECT_FLOAT_EQ(m.size, 16.0f);
  EXPECT_FLOAT_EQ(m.ruby_size, 9.6f);
  EXPECT_EQ(m.ruby_extra, 10 + 3);
  EXPECT_EQ(m.line_advance, 16 + 2 + 13);
  EXPECT_FLOAT_EQ(m.measure_px, 15.2f);
  slot.outline = 4;
  slot.shadow = 4;
  m = LayoutMetrics::of(slot);
  // 15 >> 2 = 3: the added 3 makes the division by four round up. The glyph itself shrinks by 2
  // for the outline and 1 for the shadow, so 13 * 0.95 = 12.35 is measured.
  EXPECT_EQ(m.q, (4 + 8 + 3) >> 2);
  EXPECT_FLOAT_EQ(m.measure_px, (16.0f - 2.0f - 1.0f) * 0.95f);
}

// An ordinary character breaks when pen + advance passes width - margin, here 200 - 16 = 184. A
// character that may not start a line is held only to the full width: 170 + 20 = 190 hangs in the
// margin, 181 + 20 = 201 breaks.
TEST(LineLayout, BreakTest) {
  TextItem slot = make_slot("", 200, 50);
  slot.right_margin = 16;
  slot.suspend_chrs = std::u32string{U'x'};
  struct Case {
    std::uint16_t width, margin;
    std::int64_t pen, advance;
    bool content;
    std::optional<char32_t> first;
    bool breaks;
  };
  const Case cases[] = {
      {200, 16, 170, 20, true, U'あ', true},          // 190 enters the margin
      {200, 16, 170, 20, true, U'。', false},         // a closing mark hangs
      {200, 16, 170, 20, true, U'ッ', false},         // small kana hang
      {200, 16, 170, 20, true, U'x', false},          // the slot's own characters hang
      {200, 16, 170, 20, true, std::nullopt, false},  // ruby without base
      {200, 16, 181, 20, true, U'。', true},          // 201 passes the buffer
      {200, 16, 170, 20, false, U'あ', false},        // the first item of a line never breaks
      {200, 16, 170, 0, true, U'あ', false},          // nor does an item without advance
      {64, 64, 500, 20, true, U'あ', false},          // margin as wide as the buffer: limit 0
      {64, 64, 60, 20, true, U'、', true},            // ...but prohibited characters keep the width
      {0, 0, 500, 20, true, U'あ', false},            // no width: nothing breaks
      {200, 0, 180, 20, true, U'「', false},          // 200 fits exactly
  };
  for (const Case& c : cases) {
    slot.buff_width = c.width;
    slot.right_margin = c.margin;
    EXPECT_EQ(breaks_before(slot, c.pen, c.content, c.advance, c.first), c.breaks)
        << "pen " << c.pen << " width " << c.width;
  }
}

// The count over the whole 16-bit range catches entries added by mistake, and the samples catch
// wrong ones. Note that ASCII comma, full stop, colon and semicolon may start a line while their
// full-width forms may not.
TEST(LineLayout, ProhibitedTableIsExact) {
  int count = 0;
  for (char32_t c = 0; c < 0x10000; ++c) count += is_line_start_prohibited(c) ? 1 : 0;
  EXPECT_EQ(count, 61);
  for (char32_t c : std::u32string(U"!)?]}»、。々」』）ぁっゃゎゝァッーヶ・！，．：；？］｝｠﹂"))
    EXPECT_TRUE(is_line_start_prohibited(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : std::u32string(U",.:;「（あア")) EXPECT_FALSE(is_line_start_prohibited(c));
}

TEST(LineLayout, KinsokuOnChosenStrings) {
  struct Case {
    const char* text;
    int chars_per_line;  // ordinary characters per line (the margin is one more)
    std::vector<std::u32string> lines;
  };
  const std::vector<Case> cases = {
      {"あいうえお、かきくけこ。さし", 5, {U"あいうえお、", U"かきくけこ。", U"さし"}},
      {"あいうえおっかきくけこ」", 5, {U"あいうえおっ", U"かきくけこ」"}},
      {"あいうえおかきく）けこ", 5, {U"あいうえお", U"かきく）け", U"こ"}},
      {"あいうえおーかきくけこ", 5, {U"あいうえおー", U"かきくけこ"}},
      {"あいう\nえお", 5, {U"あいう", U"えお"}},
  };
  for (const Case& c : cases) {
    TextItem slot = make_slot(c.text, 0, 200);
    const std::int32_t a = em(slot);
    // The margin is one character wide, so for five per line the buffer holds six: the sixth place
    // is open only to a character that may not start a line. A closing bracket that falls inside a
    // line, as in the third case, counts as an ordinary character.
    slot.buff_width = static_cast<std::uint16_t>(a * (c.chars_per_line + 1));
    slot.right_margin = static_cast<std::uint16_t>(a);
    auto laid = lay_out(slot);
    EXPECT_EQ(laid->rec.lines(), c.lines) << c.text;
    for (const std::u32string& line : laid->rec.lines())
      EXPECT_FALSE(is_line_start_prohibited(line.front())) << c.text;
  }
}

// The first line starts at the larger of pos_x and left_margin: 50 against 20 gives 50, 5 against
// 20 gives 20. Later lines start at left_margin.
TEST(LineLayout, PenStartsAndMargins) {
  TextItem slot = make_slot("あ\nい", 300, 100);
  slot.left_margin = 20;
  slot.pos_x = 50;
  slot.pos_y = 7;
  slot.line_space = 4;
  auto laid = lay_out(slot);
  ASSERT_EQ(laid->rec.placed.size(), 2u);
  EXPECT_EQ(laid->rec.placed[0].x, 50);
  EXPECT_EQ(laid->rec.placed[0].y, 7);
  EXPECT_EQ(laid->rec.placed[1].x, 20);
  EXPECT_EQ(laid->rec.placed[1].y, 7 + 16 + 4);
  slot.pos_x = 5;
  EXPECT_EQ(lay_out(slot)->rec.placed[0].x, 20);
  // A line feed first moves down one line from pos_y.
  slot = make_slot("\nあ", 300, 100);
  EXPECT_EQ(lay_out(slot)->rec.placed[0].y, 16);
}

TEST(LineLayout, RubySitsCentredOverItsBase) {
  TextItem slot = make_slot("", 400, 100);
  slot.ruby_mode = 2;
  slot.pos_y = 0;
  // The ruby text comes first in the token and the base second. The layout places the base before
  // the ruby, so placed holds three base characters, two ruby characters and then the last one.
  slot.tokens = {RubyToken{U"かん", U"漢字字"}, CharToken{U'あ'}};
  const LayoutMetrics m = LayoutMetrics::of(slot);
  const FaceChain chain = builtin_registry().face_chain_for(-2);
  const std::int32_t base_advance = glyph_advance(chain, m.measure_px, U'漢') + m.q;
  const std::int32_t ruby_advance = glyph_advance(chain, m.ruby_measure_px, U'か') + m.ruby_q;
  auto laid = lay_out(slot);
  const auto& p = laid->rec.placed;
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(laid->rec.groups, 1);
  EXPECT_EQ(p[0].y, m.ruby_extra);  // the first line is lowered by the ruby's room
  // Half of the width left over goes to each side of the ruby.
  EXPECT_EQ(p[3].x, (3 * base_advance - 2 * ruby_advance) / 2);
  EXPECT_EQ(p[3].y, 0);
  EXPECT_TRUE(p[3].ruby);
  EXPECT_EQ(p[4].x, p[3].x + ruby_advance);
  EXPECT_EQ(p[5].x, 3 * base_advance);  // the pen moves by the base width

  // A ruby wider than its base: the break counts the ruby width, the pen the base.
  slot.tokens = {RubyToken{U"かんじかんじ", U"字"}, CharToken{U'あ'}};
  laid = lay_out(slot);
  EXPECT_LT(laid->rec.placed[1].x, 0);  // overhangs to the left
  EXPECT_EQ(laid->rec.placed.back().x, base_advance);
  // The width used for the break test is the larger of the two, here six ruby characters against
  // one base character.
  EXPECT_EQ(token_advance(slot, LayoutFonts{chain, chain, nullptr}, m, slot.tokens[0]), 6 * ruby_advance);
}

TEST(LineLayout, EventsTakeTheUnitsSoFar) {
  TextItem slot = make_slot("", 400, 100);
  // Events take no place on the line. The last two both fall after two characters and must keep
  // their order.
  slot.tokens = {EventToken{500}, CharToken{U'あ'}, CharToken{U'い'}, EventToken{-1}, EventToken{300}};
  auto laid = lay_out(slot);
  EXPECT_EQ(laid->slot.events, (std::vector<RevealEvent>{{0, 500}, {2, -1}, {2, 300}}));
  EXPECT_EQ(laid->slot.next_event, 0u);
}

TEST(LineLayout, TagsDrawTheirGaijiOrTheirText) {
  TextItem slot = make_slot("", 400, 100);
  slot.char_space = 3;
  slot.tokens = {TagToken{"ab"}, CharToken{U'x'}, TagToken{"g1"}, CharToken{U'y'}};
  GaijiStore gaiji;
  // The mask is stored under size 24 while the slot lays out at 16, and it is still found and
  // drawn.
  gaiji.insert("g1", 24, GaijiEntry{"g1", 24, GaijiMask{20, 20, 0, 0, std::vector<std::uint8_t>(400, 255)}});
  auto laid = lay_out(slot, &gaiji);
  const auto& p = laid->rec.placed;
  ASSERT_EQ(p.size(), 5u);
  const FaceChain chain = builtin_registry().face_chain_for(-2);
  const float px = LayoutMetrics::of(slot).measure_px;
  const std::int32_t a = glyph_advance(chain, px, U'a');
  EXPECT_EQ(p[1].x, a);                                       // no spacing inside a tag
  EXPECT_EQ(p[2].x, a + glyph_advance(chain, px, U'b') + 3);  // one char_space after it
  EXPECT_EQ(p[3].ch, U'#');
  EXPECT_EQ(p[4].x, p[3].x + 20 + 3);  // the gaiji's width
}

TEST(LineLayout, NegativeCharSpaceMovesThePenBack) {
  TextItem slot = make_slot("ab", 400, 100);
  // The spacing outweighs the width of "a", so the sum is negative and must not be clamped or
  // wrapped to a large unsigned value.
  slot.char_space = -40;
  auto laid = lay_out(slot);
  EXPECT_LT(laid->rec.placed[1].x, laid->rec.placed[0].x);
}

}  // namespace
}  // namespace velk
