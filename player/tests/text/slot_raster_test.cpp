/*
 * Checks the step that turns a laid-out text slot into RGBA pixels. Most tests build a slot, pass
 * it through rasterize, which calls rasterize_slot_if_needed on a one-slot list, and then inspect
 * the surfaces, segments and outcome it left behind. A slot with a speed keeps its full surface
 * and reveal segments, which reveal_columns copies into view step by step; an instant slot ends up
 * with only a cropped image. Lower-level tests cover glyph bounds, the tile cache, blending and
 * clipping, and a long table compares reused slots with fresh ones.
 */
#include "text/slot_raster.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "png_writer.hpp"
#include "text_fixtures.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

using test::builtin_registry;
using test::make_slot;

constexpr ColorItem kWhite{255, 255, 255, 255};
constexpr ColorItem kRed{255, 0, 0, 255};
constexpr ColorItem kBlue{0, 0, 255, 255};

struct Rastered {
  std::vector<TextItem> slots;
  RasterOutcome outcome;
  TextItem& slot() { return slots[0]; }
  std::uint8_t alpha(std::int64_t x, std::int64_t y) const { return pixel(x, y)[3]; }
  const std::uint8_t* pixel(std::int64_t x, std::int64_t y) const {
    const SlotRaster& r = slots[0].raster;
    // Reads the full surface where one is kept, because the visible one may not be revealed yet.
    // Coordinates are those of the full surface and are not checked, so callers must stay inside
    // it. The pointer holds only until the surface changes.
    const auto& surface = r.full.empty() ? r.visible : r.full;
    return &surface[static_cast<std::size_t>((y * r.full_width + x) * 4)];
  }
};

Rastered rasterize(TextItem slot) {
  Rastered r;
  r.slots.push_back(std::move(slot));
  auto outcome = rasterize_slot_if_needed(r.slots, 0, builtin_registry(), nullptr, false);
  // A failed call is reported here with its message, and the outcome then keeps its default
  // values, so the caller's own checks still run.
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().alternate());
  if (outcome) r.outcome = *outcome;
  return r;
}

// A typewriter slot (the full surface and the segments are kept).
TextItem typewriter_slot(std::string_view text, std::uint16_t w = 320, std::uint16_t h = 64) {
  TextItem slot = make_slot(text, w, h);
  slot.speed = 10;
  slot.pos_x = slot.pos_y = 4;
  return slot;
}

// The right and bottom edges are exclusive: a segment at x 10 with width 5 covers columns 10 to
// 14.
bool inside(const RevealSegment& s, std::int64_t x, std::int64_t y) {
  return x >= s.x && x < s.x + s.w && y >= s.y && y < s.y + s.h;
}

// The scale is lowered until the longer side fits 4096, but not under 1. A 3000 pixel buffer at
// scale 2 would need 6000, so it gets 4096 / 3000. Values that are not finite fall back to 1.
TEST(SlotRaster, RasterScale) {
  struct Case {
    float scale;
    std::uint16_t w, h;
    float expected;
  };
  const Case cases[] = {
      {2.0f, 3000, 200, 4096.0f / 3000.0f},
      {0.5f, 100, 100, 1.0f},
      {NAN, 100, 100, 1.0f},
      {INFINITY, 10, 10, 1.0f},
      {1.5f, 1000, 100, 1.5f},
      {3.0f, 5000, 10, 1.0f},  // never below 1
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(raster_scale(c.scale, c.w, c.h), c.expected) << c.scale;

  TextItem slot = typewriter_slot("あ", 3000, 200);
  slot.scale = 2.0f;
  Rastered r = rasterize(slot);
  EXPECT_EQ(r.outcome.width, 4096u);
  // 200 * 4096 / 3000 is 273.07, which gives 273 rows.
  EXPECT_EQ(r.outcome.height, 273u);
  EXPECT_FLOAT_EQ(r.outcome.scale, 4096.0f / 3000.0f);
}

TEST(SlotRaster, HugeBuffersAreClippedToTheTextureLimit) {
  std::vector<std::string> warnings;
  ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view m) {
    if (level == LogLevel::Warn) warnings.emplace_back(m);
  });
  TextItem slot = make_slot("あ", 65535, 65535);
  // Speed 0 selects the instant mode, so the result is complete at once and cropped. Only the
  // surface is limited to 4096: the layout still uses the full width of 65535.
  slot.speed = 0;
  Rastered r = rasterize(slot);
  EXPECT_EQ(r.outcome.status, RasterStatus::Complete);
  EXPECT_EQ(r.outcome.layout_width, 65535u);
  EXPECT_LE(r.outcome.width, 64u);  // cropped to the ink
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "text slot 0: surface 65535x65535 clipped to 4096x4096");
}

// Only what lies inside a segment gets revealed, so ink outside it would never appear on screen.
// The sample has wide, narrow, descending and punctuation glyphs.
TEST(SlotRaster, InkOfEachCharacterLiesInsideItsSegment) {
  for (const char* ch : {"漢", "あ", "A", "g", "。", "」", "ー"}) {
    TextItem slot = typewriter_slot(ch);
    slot.size = 32;
    Rastered r = rasterize(slot);
    ASSERT_EQ(r.slot().raster.segments.size(), 1u) << ch;
    const RevealSegment seg = r.slot().raster.segments[0];
    int inked = 0;
    for (std::int64_t y = 0; y < 64; ++y) {
      for (std::int64_t x = 0; x < 320; ++x) {
        if (r.alpha(x, y) == 0) continue;
        ++inked;
        EXPECT_TRUE(inside(seg, x, y)) << ch << " at " << x << "," << y;
      }
    }
    EXPECT_GT(inked, 0) << ch;
    // The segment is shrunk to its inked columns: both edge columns hold ink.
    for (std::int64_t x : {std::int64_t{seg.x}, std::int64_t{seg.x} + seg.w - 1}) {
      bool any = false;
      for (std::int64_t y = seg.y; y < seg.y + seg.h; ++y) any |= r.alpha(x, y) != 0;
      EXPECT_TRUE(any) << ch << " column " << x;
    }
  }
}

// Reveal units are counted in layout pixels, not surface pixels, so the pace of the typewriter
// does not depend on the scale. A segment 31 pixels wide counts 31 units at scale 1 and ceil(31 /
// 2) = 16 at scale 2. Each segment counts at least one unit.
TEST(SlotRaster, RevealUnitsAreTheLaidOutInkWidths) {
  for (float scale : {1.0f, 2.0f, 1.5f}) {
    TextItem slot = typewriter_slot("漢字かな、カナ。 A!");
    slot.scale = scale;
    // The token is appended directly because the text was already split when the slot was made;
    // the ruby group becomes one segment for both its base and its ruby.
    slot.tokens.push_back(RubyToken{U"るび", U"字"});
    slot.ruby_mode = 2;
    Rastered r = rasterize(slot);
    const auto& segments = r.slot().raster.segments;
    ASSERT_EQ(segments.size(), 11u) << scale;  // the space draws nothing; the ruby group is one
    std::uint64_t sum = 0;
    for (const RevealSegment& s : segments) {
      EXPECT_EQ(s.units, std::max(1, static_cast<int>(std::ceil(s.w / r.outcome.scale)))) << scale;
      sum += static_cast<std::uint64_t>(s.units);
    }
    EXPECT_EQ(r.slot().total, sum);
    // Segments follow the layout order from left to right on one line.
    for (std::size_t i = 1; i < segments.size(); ++i) EXPECT_GE(segments[i].x, segments[i - 1].x);
  }
}

TEST(SlotRaster, OutlineSurroundsTheFillAndTheShadowSitsAtItsOffset) {
  TextItem slot = typewriter_slot("口");
  slot.size = 32;
  slot.outline = 4;  // 1 px, radius 1
  slot.fill_color = kWhite;
  slot.outline_color = kRed;
  Rastered r = rasterize(slot);
  // Every fully covered fill pixel that borders the glyph's outside has an
  // outline pixel beside it.
  int checked = 0;
  // The loops leave out the border pixels so that the neighbour at x - 1 stays inside the surface.
  for (std::int64_t y = 1; y < 63; ++y) {
    for (std::int64_t x = 1; x < 319; ++x) {
      const std::uint8_t* p = r.pixel(x, y);
      const std::uint8_t* left = r.pixel(x - 1, y);
      // The green channel tells the colours apart: white fill has 255 and red outline has 0. A
      // solid white pixel with nothing at all to its left is a gap in the outline.
      if (p[3] == 255 && p[1] == 255 && left[3] == 0) ADD_FAILURE() << "bare fill edge at " << x << "," << y;
      if (p[3] != 0 && p[1] == 0 && p[0] == 255) ++checked;  // pure outline colour
    }
  }
  // Without this count the test would also pass when no outline was drawn at all.
  EXPECT_GT(checked, 20);

  slot = typewriter_slot("口");
  slot.size = 32;
  slot.shadow = 8;  // 2 px, shifted by (8 + 3) >> 2 = 2
  slot.fill_color = kWhite;
  slot.shadow_color = kBlue;
  r = rasterize(slot);
  const std::int32_t t = 2;
  int shadow_pixels = 0;
  for (std::int64_t y = 0; y + t < 64; ++y) {
    for (std::int64_t x = 0; x + t < 320; ++x) {
      const std::uint8_t* fill = r.pixel(x, y);
      const std::uint8_t* below = r.pixel(x + t, y + t);
      // A solid fill pixel whose partner two pixels right and down is visible but has no red in
      // it: there the shadow shows and is not covered by the fill.
      if (fill[3] == 255 && fill[0] == 255 && below[3] != 0 && below[0] == 0) ++shadow_pixels;
      // Nothing is blue that has no fill (t, t) up-left of it.
      if (below[2] == 255 && below[0] == 0 && below[3] != 0) {
        EXPECT_NE(fill[3], 0) << x << "," << y;
      }
    }
  }
  EXPECT_GT(shadow_pixels, 20);
}

TEST(SlotRaster, OutlineAndShadowPixelSizes) {
  // The spacing of outline and shadow in the ink rectangle of one glyph.
  const FaceChain chain = builtin_registry().face_chain_for(-2);
  GlyphStyle plain{32.0f, 0, 0, kWhite, kRed, kBlue};
  const InkRect base = glyph_ink_bounds(chain, plain, 10, 40, U'口');
  ASSERT_FALSE(base.empty());
  struct Case {
    std::uint32_t outline_px, shadow_px;
    std::int32_t grow, shift;
  };
  // Sizes are quarter pixels rounded up: an outline of 1 grows the glyph by (1 + 3) >> 2 = 1 and
  // one of 8 by 2, while shadows of 3, 4 and 5 shift by 1, 1 and 2.
  for (const Case& c :
       {Case{1, 0, 1, 0}, Case{8, 0, 2, 0}, Case{0, 3, 0, 1}, Case{0, 4, 0, 1}, Case{0, 5, 0, 2}}) {
    GlyphStyle style = plain;
    style.outline_px = c.outline_px;
    style.shadow_px = c.shadow_px;
    // Same glyph size for the comparison.
    style.draw_size = 32.0f + c.outline_px * 0.5f + c.shadow_px * 0.25f;
    const InkRect ink = glyph_ink_bounds(chain, style, 10, 40, U'口');
    EXPECT_EQ(ink.x, base.x - c.grow) << c.outline_px << "/" << c.shadow_px;
    // The outline widens the box on both sides, the shadow only to the right and downwards.
    EXPECT_EQ(ink.w, base.w + 2 * c.grow + c.shift);
    EXPECT_EQ(ink.h, base.h + 2 * c.grow + c.shift);
  }
}

TEST(SlotRaster, CachedTilesDrawTheSamePixelsAsStamping) {
  const FaceChain chain = builtin_registry().face_chain_for(-2);
  // One cache serves all three styles, so a tile stored for one style must not be returned for
  // another.
  GlyphTileCache tiles;
  for (const GlyphStyle& style :
       {GlyphStyle{24.0f, 0, 0, kWhite, kRed, kBlue}, GlyphStyle{24.0f, 4, 0, kWhite, kRed, kBlue},
        GlyphStyle{24.0f, 8, 5, kWhite, kRed, {0, 0, 255, 100}}}) {
    // Both surfaces start empty in each pass, so the second pass compares a cached tile with a
    // freshly stamped glyph.
    for (int pass = 0; pass < 2; ++pass) {  // the second pass takes the tiles from the cache
      std::vector<std::uint8_t> stamped(64 * 48 * 4, 0);
      std::vector<std::uint8_t> tiled(64 * 48 * 4, 0);
      // Partly outside the surface on the left.
      const InkRect a = draw_glyph(stamped, 64, 48, chain, style, -6, 30, U'漢');
      const InkRect b = draw_glyph(tiled, 64, 48, chain, style, -6, 30, U'漢', &tiles);
      EXPECT_EQ(a, b);
      EXPECT_EQ(stamped, tiled) << style.outline_px << "/" << style.shadow_px << " pass " << pass;
    }
  }
  // Shows that the cache really was filled; otherwise equal pixels would prove nothing about it.
  EXPECT_GT(tiles.bytes(), 0u);
}

TEST(SlotRaster, RevealColumnsRevealsExactlyUpToAUnitCount) {
  Rastered r = rasterize(typewriter_slot("漢字かな"));
  TextItem& slot = r.slot();
  ASSERT_EQ(slot.raster.segments.size(), 4u);
  ASSERT_EQ(r.outcome.status, RasterStatus::Revealing);
  const auto& segs = slot.raster.segments;
  const std::uint64_t first = static_cast<std::uint64_t>(segs[0].units);
  // Reveal target -> the columns of the full surface that must be visible.
  struct Case {
    std::uint64_t revealed;
    std::int64_t visible_until;  // first column not yet visible (of the row band)
  };
  // At scale 1 one unit is one column. With first + 3 units the first segment is complete and
  // three columns of the second show. The gap between two segments has no ink and takes no units.
  // Targets past the total stop at the last segment.
  const Case cases[] = {
      {0, segs[0].x},
      {first / 2, segs[0].x + static_cast<std::int64_t>(first / 2)},
      {first, segs[0].x + segs[0].w},
      {first + 3, segs[1].x + 3},
      {slot.total, segs[3].x + segs[3].w},
      {slot.total + 50, segs[3].x + segs[3].w},
  };
  for (const Case& c : cases) {
    // Each case starts from a new slot because reveal_columns goes on from what was already drawn.
    // The column positions from the first slot still apply, since the text and style are the same.
    Rastered fresh = rasterize(typewriter_slot("漢字かな"));
    TextItem& s = fresh.slot();
    s.revealed = c.revealed;
    reveal_columns(s);
    EXPECT_EQ(s.raster.drawn, std::min(c.revealed, s.total));
    for (std::int64_t y = 0; y < 64; ++y) {
      for (std::int64_t x = 0; x < 320; ++x) {
        // Points at the alpha byte; the buffer is 320 wide and the scale is 1, so a row has 320
        // pixels.
        const std::size_t at = static_cast<std::size_t>((y * 320 + x) * 4 + 3);
        const std::uint8_t shown = s.raster.visible[at];
        const std::uint8_t full = s.raster.full[at];
        if (x < c.visible_until) {
          EXPECT_EQ(shown, full) << "revealed " << c.revealed << " at " << x << "," << y;
        } else {
          EXPECT_EQ(shown, 0) << "revealed " << c.revealed << " at " << x << "," << y;
        }
      }
    }
  }
  // Revealing in steps gives the same picture as at once.
  Rastered steps = rasterize(typewriter_slot("漢字かな"));
  // Steps of 7 end inside segments as well as past their borders. They may stop short of the
  // total, so the last step below sets it exactly.
  for (std::uint64_t u = 0; u <= steps.slot().total; u += 7) {
    steps.slot().revealed = u;
    reveal_columns(steps.slot());
  }
  steps.slot().revealed = steps.slot().total;
  reveal_columns(steps.slot());
  EXPECT_EQ(steps.slot().raster.visible, steps.slot().raster.full);
}

// Without a speed everything is shown at once: no full surface or segments are kept, the slot
// counts as fully revealed and both work flags are cleared. That is why the second call at the end
// finds nothing to do.
TEST(SlotRaster, InstantModeCropsToTheInkBox) {
  TextItem slot = make_slot("あいう", 200, 50);
  slot.pos_x = 20;
  slot.pos_y = 10;
  Rastered r = rasterize(slot);
  EXPECT_EQ(r.outcome.status, RasterStatus::Complete);
  EXPECT_GT(r.outcome.offset_x, 15u);
  EXPECT_LT(r.outcome.width, 200u);
  EXPECT_TRUE(r.slot().raster.full.empty());
  EXPECT_TRUE(r.slot().raster.segments.empty());
  EXPECT_EQ(r.slot().revealed, r.slot().total);
  EXPECT_EQ(r.slot().raster.drawn, r.slot().total);
  EXPECT_FALSE(r.slot().dirty);
  EXPECT_FALSE(r.slot().relayout);
  // The one-pixel margin: the first and last rows and columns are empty.
  const auto& v = r.slot().raster.visible;
  for (std::uint32_t x = 0; x < r.outcome.width; ++x) EXPECT_EQ(v[x * 4 + 3], 0);
  // Asked again with nothing changed: nothing to do.
  auto again = rasterize_slot_if_needed(r.slots, 0, builtin_registry(), nullptr, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, RasterStatus::Idle);
}

// An unloaded slot is left alone and reports Idle. A loaded slot that yields no ink reports
// Cleared, whether it has no text, no width or only text that falls outside the buffer. Neither
// keeps any visible pixels.
TEST(SlotRaster, EmptyResults) {
  struct Case {
    const char* what;
    TextItem slot;
    RasterStatus status;
  };
  TextItem unloaded = make_slot("あ", 100, 100);
  unloaded.loaded = false;
  TextItem line_feed = make_slot("\n", 100, 100);
  TextItem empty = make_slot("", 100, 100);
  TextItem zero_size = make_slot("あ", 0, 100);
  TextItem outside = make_slot("あ", 100, 100);
  outside.pos_y = 500;
  const std::vector<Case> cases = {
      {"unloaded", unloaded, RasterStatus::Idle},
      {"line feed only", line_feed, RasterStatus::Cleared},
      {"no text", empty, RasterStatus::Cleared},
      {"zero width", zero_size, RasterStatus::Cleared},
      {"ink outside the surface", outside, RasterStatus::Cleared},
  };
  for (const Case& c : cases) {
    Rastered r = rasterize(c.slot);
    EXPECT_EQ(r.outcome.status, c.status) << c.what;
    EXPECT_TRUE(r.slot().raster.visible.empty()) << c.what;
  }
  std::vector<TextItem> slots(1, make_slot("あ", 10, 10));
  // Index 32 lies past the one-slot list and must give Idle instead of being read.
  EXPECT_EQ(rasterize_slot_if_needed(slots, 32, builtin_registry(), nullptr, true)->status,
            RasterStatus::Idle);
}

TEST(SlotRaster, BlendCoverage) {
  struct Case {
    const char* what;
    std::array<std::uint8_t, 4> dst;
    std::uint8_t m;
    ColorItem colour;
    std::array<std::uint8_t, 4> expected;
  };
  // Colours are stored without being multiplied by alpha, so drawing onto a transparent pixel
  // keeps 200, 100, 50 and only sets alpha to 128. For half over half, alpha is 128 + 128 * 127 /
  // 255, about 192, and red is 255 * 128 / 192, about 170. In the last case 1 * 254 / 255 stays
  // below 1, so the pixel is not touched.
  const Case cases[] = {
      {"onto transparent", {0, 0, 0, 0}, 128, {200, 100, 50, 255}, {200, 100, 50, 128}},
      {"full over opaque", {10, 20, 30, 255}, 255, {200, 100, 50, 255}, {200, 100, 50, 255}},
      {"half over opaque", {0, 0, 0, 255}, 128, {255, 255, 255, 255}, {128, 128, 128, 255}},
      {"half over half", {0, 0, 255, 128}, 255, {255, 0, 0, 128}, {170, 0, 85, 192}},
      {"too faint: skipped", {1, 2, 3, 4}, 1, {255, 255, 255, 254}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> surface(c.dst.begin(), c.dst.end());
    const std::uint8_t m = c.m;
    blend_coverage(surface, 1, 1, 0, 0, {&m, 1}, 1, 1, c.colour);
    EXPECT_EQ(std::vector<std::uint8_t>(c.expected.begin(), c.expected.end()), surface) << c.what;
  }
  // Clipping: coverage partly off every edge of a 2x2 surface.
  std::vector<std::uint8_t> surface(16, 0);
  const std::vector<std::uint8_t> cov(9, 255);
  // A 3x3 block placed at -1, -1 reaches from -1 to 1 and so covers the whole 2x2 surface.
  blend_coverage(surface, 2, 2, -1, -1, cov, 3, 3, kWhite);
  for (std::size_t i = 3; i < 16; i += 4) EXPECT_EQ(surface[i], 255);
  blend_coverage(surface, 2, 2, INT64_MIN / 2, 5, cov, 3, 3, kWhite);  // far away: nothing
}

// A rectangle outside the surface comes back pinned to the edge with width 0, not with a negative
// width. In the last case x plus width does not fit 32 bits, and the result must still be empty.
TEST(SlotRaster, ClipRect) {
  EXPECT_EQ(clip_rect({-5, -5, 10, 10}, 8, 8), (InkRect{0, 0, 5, 5}));
  EXPECT_EQ(clip_rect({6, 6, 10, 10}, 8, 8), (InkRect{6, 6, 2, 2}));
  EXPECT_EQ(clip_rect({20, 0, 10, 10}, 8, 8), (InkRect{8, 0, 0, 8}));
  EXPECT_EQ(clip_rect({INT32_MAX, 0, INT32_MAX, 1}, 8, 8), (InkRect{8, 0, 0, 1}));
}

TEST(SlotRaster, GaijiIsDrawnFromItsMaskAtTheSlotScale) {
  GaijiStore gaiji;
  std::vector<std::uint8_t> mask(4 * 4, 255);
  gaiji.insert("g", 16, GaijiEntry{"g", 16, GaijiMask{4, 4, 1, 2, mask}});
  std::vector<TextItem> slots{typewriter_slot("")};
  slots[0].scale = 2.0f;
  slots[0].tokens = {TagToken{"g"}};
  auto outcome = rasterize_slot_if_needed(slots, 0, builtin_registry(), &gaiji, false);
  ASSERT_TRUE(outcome.has_value());
  const SlotRaster& raster = slots[0].raster;
  ASSERT_EQ(raster.segments.size(), 1u);
  // The mask's own offset of 1 and 2 is added to the pen at 4, 4 before scaling by 2, which gives
  // 10 and 12. The 4x4 mask becomes 8x8 pixels but still counts 4 units, its width before scaling.
  EXPECT_EQ(raster.segments[0], (RevealSegment{(4 + 1) * 2, (4 + 2) * 2, 8, 8, 4}));
  EXPECT_EQ(slots[0].total, 4u);
}

// A print into a slot that drew before reuses the slot's surface; nothing of
// the earlier text may show through. Each case prints `before`, lets the
// graph take the image when asked, prints `after` (new text and style, as
// TextPrint after TextBuff or TextFont does) and compares every byte with a
// fresh slot that printed only `after`.
TEST(SlotRaster, APrintIntoAUsedSlotMatchesAFreshSlot) {
  GaijiStore gaiji;
  gaiji.insert("g", 16, GaijiEntry{"g", 16, GaijiMask{4, 4, 1, 2, std::vector<std::uint8_t>(16, 255)}});
  // The wide outline and the half-transparent shadow leave ink well outside the glyphs, and old
  // pixels would show through the shadow if they were not cleared.
  auto styled = [](TextItem slot) {
    slot.pos_x = slot.pos_y = 3;
    slot.outline = 8;
    slot.shadow = 5;
    slot.outline_color = kBlue;
    slot.shadow_color = {0, 0, 0, 128};
    return slot;
  };
  auto with_ruby = [](TextItem slot) {
    slot.ruby_mode = 2;
    slot.tokens.push_back(RubyToken{U"かんじ", U"漢字"});
    return slot;
  };
  // Seven units are already revealed, so the visible surface differs from the full one and both
  // are worth comparing.
  auto typed = [](TextItem slot) {
    slot.speed = 10;
    slot.revealed = 7;
    return slot;
  };
  auto scaled = [](TextItem slot, float scale) {
    slot.scale = scale;
    return slot;
  };
  auto gaiji_tag = [](TextItem slot) {
    slot.angle_tags = 1;
    slot.tokens.emplace_back(std::in_place_type<TagToken>, "g");
    return slot;
  };
  const std::string long_text = "吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。";
  struct Case {
    const char* what;
    TextItem before;
    TextItem after;
    // Whether the visible pixels are moved out of the slot between the two prints. If not, the
    // second print meets a slot that still holds the old image.
    bool graph_takes_image;
  };
  const Case cases[] = {
      {"longer text", make_slot("あ", 200, 80), make_slot(long_text, 200, 80), true},
      {"shorter text", styled(make_slot(long_text, 200, 80)), styled(make_slot("い", 200, 80)), true},
      {"shorter, image kept", make_slot(long_text, 200, 80), make_slot("う", 200, 80), false},
      {"ruby added", make_slot("漢字", 200, 80), with_ruby(make_slot("漢字", 200, 80)), true},
      {"ruby dropped", with_ruby(make_slot(long_text, 200, 80)), make_slot("え", 200, 80), true},
      {"restyled: outline and shadow gone", styled(make_slot(long_text, 200, 80)),
       make_slot(long_text, 200, 80), true},
      {"restyled: larger size", make_slot(long_text, 200, 80),
       [&] {
         TextItem s = make_slot(long_text, 200, 80);
         s.size = 24;
         return s;
       }(),
       true},
      {"typewriter then instant", typed(styled(make_slot(long_text, 200, 80))), make_slot("お", 200, 80),
       true},
      {"instant then typewriter", styled(make_slot(long_text, 200, 80)), typed(make_slot("か", 200, 80)),
       false},
      {"typewriter twice", typed(make_slot(long_text, 200, 80)), typed(styled(make_slot("き", 200, 80))),
       true},
      {"gaiji at an odd scale then text", scaled(gaiji_tag(make_slot("く", 60, 30)), 1.3f),
       scaled(make_slot("漢字漢字", 60, 30), 1.3f), true},
      {"no ink then text", make_slot("\n", 200, 80), make_slot(long_text, 200, 80), true},
      {"text then no ink", make_slot(long_text, 200, 80), make_slot("\n", 200, 80), true},
      {"another buffer size", make_slot(long_text, 200, 80), make_slot(long_text, 120, 40), true},
  };
  for (const Case& c : cases) {
    std::vector<TextItem> used{c.before};
    ASSERT_TRUE(rasterize_slot_if_needed(used, 0, builtin_registry(), &gaiji, false)) << c.what;
    SlotRaster& first = used[0].raster;
    if (c.graph_takes_image) {
      // What the slot's graph does with a complete image.
      std::vector<std::uint8_t> taken = std::move(first.visible);
      // A vector that was moved from has no guaranteed content; clearing it makes sure that it is
      // empty.
      first.visible.clear();
      first.handed_over = true;
      first.release_full();
    }
    // The surface must be taken out first, because assigning the new slot would overwrite it. It
    // is then put back, so the new text meets the old storage.
    SlotRaster kept = std::move(used[0].raster);
    used[0] = c.after;
    used[0].raster = std::move(kept);
    used[0].raster.drop();
    std::vector<TextItem> fresh{c.after};
    auto reused = rasterize_slot_if_needed(used, 0, builtin_registry(), &gaiji, false);
    auto expected = rasterize_slot_if_needed(fresh, 0, builtin_registry(), &gaiji, false);
    ASSERT_TRUE(reused && expected) << c.what;
    EXPECT_EQ(reused->status, expected->status) << c.what;
    // Size and offset must match too: equal bytes alone would not show that the image sits in the
    // right place.
    EXPECT_EQ(std::tie(reused->width, reused->height, reused->offset_x, reused->offset_y),
              std::tie(expected->width, expected->height, expected->offset_x, expected->offset_y))
        << c.what;
    const SlotRaster& a = used[0].raster;
    const SlotRaster& b = fresh[0].raster;
    EXPECT_TRUE(a.visible == b.visible) << c.what;
    EXPECT_TRUE(a.full == b.full) << c.what;
    EXPECT_EQ(a.segments, b.segments) << c.what;
    EXPECT_EQ(used[0].total, fresh[0].total) << c.what;
  }
}

// Checks only that the slot completes and the file can be written; how the text looks is left to
// the reader of the image. Outline, shadow, ruby, two lines and a scale of 2 all appear in the one
// picture.
TEST(SlotRaster, WritesAPngForAPersonToLookAt) {
  TextItem slot =
      make_slot("吾輩は猫である。名前はまだ無い。\nどこで生れたか「とんと」見当がつかぬ。", 480, 96);
  slot.pos_x = slot.pos_y = 4;
  slot.size = 22;
  slot.outline = 4;
  slot.shadow = 4;
  slot.ruby_mode = 2;
  slot.ruby_size = 11;
  slot.tokens.push_back(RubyToken{U"かんじ", U"漢字"});
  slot.outline_color = {0, 0, 0, 255};
  slot.shadow_color = {0, 0, 0, 128};
  slot.scale = 2.0f;
  Rastered r = rasterize(slot);
  ASSERT_EQ(r.outcome.status, RasterStatus::Complete);
  const std::string path = std::string(VELK_BINARY_DIR) + "/text_slot_sample.png";
  // The outcome's width and height describe the cropped image and therefore match the visible
  // bytes; the slot's buffer size would not.
  EXPECT_TRUE(tools::write_rgba_png(path, r.slot().raster.visible, r.outcome.width, r.outcome.height));
  std::printf("sample slot written to %s\n", path.c_str());
}

}  // namespace
}  // namespace velk
