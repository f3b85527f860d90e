// Slot rasteriser: turns one text slot into an RGBA image.
//
// A full pass lays the slot's tokens out (line_layout), draws every glyph with
// its shadow, outline and fill into a full surface at the slot's raster scale,
// and records a reveal segment per drawn character, tag or ruby group. A
// second, visible surface holds only what the typewriter has revealed so far;
// reveal_columns extends it column by column without drawing again.
//
// Surfaces are 8-bit RGBA with straight alpha, rows top to bottom. A slot
// surface is at most kMaxSurfaceSide pixels on each side (the renderer's
// texture limit); larger buffers are clipped with a warning.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "text/font_registry.hpp"
#include "text/gaiji_store.hpp"
#include "text/text_item.hpp"
#include "utils/error.hpp"

namespace velk {

inline constexpr std::uint32_t kMaxSurfaceSide = 4096;

struct InkRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;

  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const InkRect&) const = default;
};

enum class RasterStatus : std::uint8_t {
  Revealing = 0,  // image ready; the reveal goes on
  Complete = 1,   // image ready; the slot is complete
  Cleared = 2,    // the slot shows nothing: the caller clears its graph
  Idle = 0xFF,    // nothing to do
};

struct RasterOutcome {
  std::uint32_t width = 0;  // visible surface size
  std::uint32_t height = 0;
  std::uint32_t layout_width = 0;  // buff_width, buff_height
  std::uint32_t layout_height = 0;
  std::uint32_t offset_x = 0;  // visible offset in the full surface
  std::uint32_t offset_y = 0;
  float scale = 1.0f;
  RasterStatus status = RasterStatus::Idle;
};

// The slot's raster scale: 1 unless finite and above 1, capped so that the
// longer buffer side stays within kMaxSurfaceSide (never below 1).
float raster_scale(float slot_scale, std::uint16_t buff_width, std::uint16_t buff_height);

// The glyph of `ch` in `face` at `px` (scale px / (ascent - descent)).
GlyphBitmap rasterize_glyph(const Face& face, char32_t ch, float px, bool want_coverage);

// Blends w x h coverage bytes at (x, y) into a W x H RGBA surface in `colour`;
// pixels outside the surface are skipped.
void blend_coverage(std::span<std::uint8_t> surface, std::uint32_t W, std::uint32_t H, std::int64_t x,
                    std::int64_t y, std::span<const std::uint8_t> coverage, std::uint64_t w, std::uint64_t h,
                    ColorItem colour);

InkRect clip_rect(const InkRect& rect, std::uint32_t W, std::uint32_t H);

// The style a glyph is drawn in.
struct GlyphStyle {
  float draw_size = 16.0f;
  std::uint32_t outline_px = 0;
  std::uint32_t shadow_px = 0;
  ColorItem fill;
  ColorItem outline;
  ColorItem shadow;

  float glyph_px() const;
};

// Draws `ch` (shadow, outline, fill) with its pen at x and its baseline at
// `baseline`; returns its ink rectangle. With a tile cache the glyph is drawn
// once into a tile and the tile blended in (the same pixels wherever the
// surface under it is still transparent).
InkRect draw_glyph(std::span<std::uint8_t> surface, std::uint32_t W, std::uint32_t H, const FaceChain& chain,
                   const GlyphStyle& style, std::int32_t x, std::int32_t baseline, char32_t ch,
                   GlyphTileCache* tiles = nullptr);
InkRect glyph_ink_bounds(const FaceChain& chain, const GlyphStyle& style, std::int32_t x,
                         std::int32_t baseline, char32_t ch);

// Records the clipped rectangle as a segment when it holds ink, shrunk to its
// inked columns; its units (layout pixels of width, at least 1) add to `units`.
void push_reveal_segment(std::uint32_t W, std::uint32_t H, float scale, std::vector<RevealSegment>& segments,
                         std::int64_t& units, const InkRect& rect, std::span<const std::uint8_t> surface);

// Copies the newly revealed columns from the full into the visible surface.
void reveal_columns(TextItem& slot);

// Lays out and draws the slot when forced, dirty or waiting for a layout.
Result<RasterOutcome> rasterize_slot_if_needed(std::vector<TextItem>& slots, std::uint32_t id,
                                               const FontRegistry& fonts, const GaijiStore* gaiji,
                                               bool force);

}  // namespace velk
