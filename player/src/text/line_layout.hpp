// Line layout: where every token of a text slot goes. Sizes used to measure
// glyphs, character, gaiji and ruby advances, line breaks with the Japanese
// line-start rules (kinsoku; prohibited characters may hang into the right
// margin), ruby centred over its base, and the reveal events' positions.
//
// Positions are layout pixels (the slot buffer's own pixels, before the
// raster scale). The layout runs token by token and hands each placed item to
// a LayoutSink, which draws it and counts the reveal units.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/font_registry.hpp"
#include "text/gaiji_store.hpp"
#include "text/text_item.hpp"
#include "text/utf8.hpp"

namespace velk {

// Values derived from a slot's style once per layout pass.
struct LayoutMetrics {
  float size = 16.0f;       // `size`, 0 meaning 16
  float ruby_size = 12.0f;  // `ruby_size`, 0 meaning max(0.6 x size, 8)
  float measure_px = 1.0f;  // glyph size the text is measured at
  float ruby_measure_px = 1.0f;
  std::int32_t q = 0;  // spacing bonus of outline and shadow, whole pixels
  std::int32_t ruby_q = 0;
  std::int32_t ruby_extra = 0;  // room above each line for ruby (mode 2)
  std::int32_t line_advance = 16;
  std::uint8_t gaiji_size = 16;

  static LayoutMetrics of(const TextItem& slot);
};

// Receives the placed items of a layout pass.
class LayoutSink {
 public:
  virtual ~LayoutSink() = default;
  // Reveal units counted so far (for event positions).
  virtual std::int64_t units() const = 0;
  // A character with its layout top-left; `ruby` selects the ruby chain and style.
  virtual void draw_char(char32_t ch, std::int64_t x, std::int64_t y, bool ruby) = 0;
  virtual void draw_gaiji(const GaijiEntry& gaiji, std::int64_t x, std::int64_t y) = 0;
  // Everything drawn between these counts as one reveal segment (a tag drawn
  // as text, a ruby group).
  virtual void begin_group() = 0;
  virtual void end_group() = 0;
};

struct LayoutFonts {
  const FaceChain& text;
  const FaceChain& ruby;
  const GaijiStore* gaiji = nullptr;
};

// ceil(unscaled advance x px / (ascent - descent)) of the face that draws `ch`.
std::int32_t glyph_advance(const FaceChain& chain, float px, char32_t ch);

// A tag's width: its gaiji's image width, else the sum of its characters'
// advances plus the spacing bonus each.
std::int32_t advance_width(const LayoutFonts& fonts, const LayoutMetrics& m, std::string_view code);

// The advance the line breaker uses for one token.
std::int32_t token_advance(const TextItem& slot, const LayoutFonts& fonts, const LayoutMetrics& m,
                           const TextToken& token);

// One of the built-in characters that must not start a line.
bool is_line_start_prohibited(char32_t ch);

// Whether an item of `advance` starting with `first` breaks the line at `pen_x`.
bool breaks_before(const TextItem& slot, std::int64_t pen_x, bool line_has_content, std::int64_t advance,
                   std::optional<char32_t> first);

// Lays the slot's tokens out into the sink; rebuilds `events` (keeping how many have run).
void lay_out_slot(TextItem& slot, const LayoutFonts& fonts, LayoutSink& sink);

}  // namespace velk
