/*
 * Turns a text slot into RGBA pixels. A layout pass drives the Painter, which draws glyphs and
 * gaiji into one surface and records the columns each item inked as reveal segments. With a speed
 * set, the whole surface is kept and reveal_columns copies it piece by piece into the visible
 * image; at speed 0 the image is cropped to its ink and the surface is usually kept for the next
 * pass. rasterize_slot_if_needed decides whether a pass is due and reports the image. The
 * rectangle a pass touched must cover what it drew, since later steps look for ink and clear old
 * pixels inside it alone.
 */
#include "text/slot_raster.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "text/font_scan.hpp"
#include "text/line_layout.hpp"
#include "text/saturate.hpp"
#include "text/text_limits.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

// Index:
//   [SECTION] Glyphs and blending
//   [SECTION] Reveal segments
//   [SECTION] Painter (the drawing half of a layout pass)
//   [SECTION] Full pass and output

namespace velk {
namespace {

// A strength that is not zero stays at least 1 after scaling, so a thin outline does not vanish.
// Strength 4 at scale 1.5 gives 6.
std::uint32_t style_px(std::uint8_t quarter_pixels, float s) {
  if (quarter_pixels == 0) return 0;
  return std::clamp<std::uint32_t>(text::round_u32(static_cast<double>(quarter_pixels) * s), 1, 255);
}

InkRect unite(const InkRect& a, const InkRect& b) {
  // An empty rectangle is passed over, not merged; its position means nothing and would stretch
  // the result towards it.
  if (a.empty()) return b;
  if (b.empty()) return a;
  const std::int64_t x0 = std::min(a.x, b.x);
  const std::int64_t y0 = std::min(a.y, b.y);
  const std::int64_t x1 = std::max<std::int64_t>(std::int64_t{a.x} + a.w, std::int64_t{b.x} + b.w);
  const std::int64_t y1 = std::max<std::int64_t>(std::int64_t{a.y} + a.h, std::int64_t{b.y} + b.h);
  return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), text::sat_i32(double(x1 - x0)),
          text::sat_i32(double(y1 - y0))};
}

std::int32_t outline_radius(std::uint32_t outline_px) {
  // Quarter pixels rounded up to whole ones: 1 to 4 give radius 1, and 5 gives 2.
  return static_cast<std::int32_t>((outline_px + 3) >> 2);
}
std::int32_t shadow_shift(std::uint32_t shadow_px) { return static_cast<std::int32_t>((shadow_px + 3) >> 2); }

// Works from the bitmap's metrics, not its pixels, so the rectangle may hold blank columns;
// push_reveal_segment trims those later. It is not clipped to the surface either.
InkRect ink_of(const GlyphBitmap& bitmap, const GlyphStyle& style, std::int32_t x, std::int32_t baseline) {
  if (bitmap.width == 0 || bitmap.height == 0) return {};
  const auto w = text::sat_i32(static_cast<double>(bitmap.width));
  const auto h = text::sat_i32(static_cast<double>(bitmap.height));
  const std::int32_t x0 = text::sat_i32(double(x) + bitmap.left);
  // The bitmap's bottom is measured upwards from the baseline while y grows downwards. Baseline
  // 20, bottom -3 and height 12 put the top at 20 - 9 = 11. draw_glyph works out the same corner
  // for the pixels, and the two have to agree.
  const std::int32_t y0 = text::sat_i32(double(baseline) - (double(bitmap.bottom) + h));
  InkRect glyph{x0, y0, w, h};
  InkRect ink = glyph;
  if (style.outline_px != 0) {
    const std::int32_t r = outline_radius(style.outline_px);
    ink = {ink.x - r, ink.y - r, ink.w + 2 * r, ink.h + 2 * r};
  }
  if (style.shadow_px != 0) {
    const std::int32_t t = shadow_shift(style.shadow_px);
    // The shadow is the bare glyph shifted right and down, without the outline around it, so it is
    // the glyph's rectangle that moves and not the grown one.
    ink = unite(ink, {glyph.x + t, glyph.y + t, glyph.w, glyph.h});
  }
  return ink;
}

std::int32_t baseline_of(const Face& face, std::int32_t y, float glyph_px) {
  // The part of the glyph size above the baseline, rounded up: ascent 800, descent -200 and 16 px
  // give 12.8, so the baseline lies 13 below y.
  const float above = std::ceil(glyph_px / (face.ascent() - face.descent()) * face.ascent());
  return text::sat_i32(double(y) + above);
}

}  // namespace

// [SECTION] Glyphs and blending

float raster_scale(float slot_scale, std::uint16_t buff_width, std::uint16_t buff_height) {
  float s = slot_scale;
  // NaN, infinity and scales up to 1 all give 1, so a slot is not rasterised below its layout
  // size.
  if (!std::isfinite(s) || s <= 1.0f) return 1.0f;
  // The longer side decides, so both axes keep one scale. A buffer that is over the limit by
  // itself still gets 1, and full_pass then clips the surface. With a zero-sized buffer the test
  // below fails before it can divide by 0.
  const float longer = static_cast<float>(std::max(buff_width, buff_height));
  if (s * longer > static_cast<float>(kMaxSurfaceSide))
    s = std::min(s, std::max(1.0f, static_cast<float>(kMaxSurfaceSide) / longer));
  return s;
}

float GlyphStyle::glyph_px() const {
  return std::max(
      (draw_size - static_cast<float>(outline_px) * 0.5f - static_cast<float>(shadow_px) * 0.25f) * 0.95f,
      1.0f);
}

GlyphBitmap rasterize_glyph(const Face& face, char32_t ch, float px, bool want_coverage) {
  return face.rasterize(face.glyph_id(ch), px, want_coverage);
}

namespace {

// n / d for n < 2^17 and 1 <= d <= 510 as a multiply: with the reciprocal
// rounded up, the error stays below 2^-15 < 1/d, so the quotient is exact.
struct Reciprocals {
  std::array<std::uint64_t, 511> inv{};
  constexpr Reciprocals() {
    // The reciprocal is 2^32 / d rounded up. For d = 3 it is 1431655766, and 10 times that shifted
    // right by 32 gives 3. Entry 0 stays 0 and is no valid divisor.
    for (std::uint64_t d = 1; d < inv.size(); ++d) inv[d] = ((std::uint64_t{1} << 32) + d - 1) / d;
  }
  std::uint32_t divide(std::uint32_t n, std::uint32_t d) const {
    return static_cast<std::uint32_t>((n * inv[d]) >> 32);
  }
};
constexpr Reciprocals kReciprocals;

// One pixel of blend_coverage with source alpha sa (1..255).
inline void blend_pixel(std::uint8_t* p, std::uint32_t sa, const std::uint32_t src[3]) {
  const std::uint32_t da = p[3];
  if (da == 0 || sa == 255) {
    // Onto a transparent pixel, or fully opaque: the source colour itself.
    p[0] = static_cast<std::uint8_t>(src[0]);
    p[1] = static_cast<std::uint8_t>(src[1]);
    p[2] = static_cast<std::uint8_t>(src[2]);
    p[3] = static_cast<std::uint8_t>(sa);
    return;
  }
  // Straight-alpha "over": k is the weight of the colour already there, times 255. White with sa
  // 128 over opaque black gives k = 127 x 255 = 32385, oa = 128 + 127 = 255 and a channel of
  // (32640 + 127) / 255 = 128. Since sa is at least 1, so is oa, as the division needs.
  const std::uint32_t k = (255 - sa) * da;
  const std::uint32_t oa = sa + (k + 127) / 255;
  for (int c = 0; c < 3; ++c) {
    const std::uint32_t v = kReciprocals.divide(sa * src[c] + (k * p[c] + 127) / 255 + oa / 2, oa);
    p[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
  }
  p[3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(oa, 255));
}

}  // namespace

void blend_coverage(std::span<std::uint8_t> surface, std::uint32_t W, std::uint32_t H, std::int64_t x,
                    std::int64_t y, std::span<const std::uint8_t> coverage, std::uint64_t w, std::uint64_t h,
                    ColorItem colour) {
  // Coverage or a surface shorter than its stated size draws nothing, so the loops below can index
  // without further tests.
  if (colour.a == 0 || w == 0 || h == 0 || coverage.size() < w * h) return;
  if (surface.size() < std::uint64_t{W} * H * 4) return;
  // The loop bounds are the part of the bitmap that lies on the surface. At x = -3 columns start
  // at 3; a bitmap 10 wide at x = 95 on a surface 100 wide stops after 5. Wholly outside, the end
  // falls at or before the start and nothing runs.
  const std::int64_t i0 = std::max<std::int64_t>(0, -x);
  const std::int64_t j0 = std::max<std::int64_t>(0, -y);
  const std::int64_t i1 = std::min<std::int64_t>(static_cast<std::int64_t>(w), std::int64_t{W} - x);
  const std::int64_t j1 = std::min<std::int64_t>(static_cast<std::int64_t>(h), std::int64_t{H} - y);
  const std::uint32_t src[3] = {colour.r, colour.g, colour.b};
  const std::uint32_t a = colour.a;
  for (std::int64_t j = j0; j < j1; ++j) {
    const std::uint8_t* row = coverage.data() + j * static_cast<std::int64_t>(w);
    std::uint8_t* out = surface.data() + ((y + j) * std::int64_t{W} + x) * 4;
    for (std::int64_t i = i0; i < i1; ++i) {
      const std::uint32_t m = row[i];
      // Coverage so faint that m x a / 255 is 0 is skipped.
      if (m * a < 255) continue;
      blend_pixel(out + i * 4, m * a / 255, src);
    }
  }
}

InkRect clip_rect(const InkRect& rect, std::uint32_t W, std::uint32_t H) {
  // Both edges are clamped on their own and the size is taken from the result: x = -5 with w = 8
  // becomes 0 to 3, and a rectangle wholly outside ends up with no width or height.
  const std::int64_t x0 = std::clamp<std::int64_t>(rect.x, 0, W);
  const std::int64_t y0 = std::clamp<std::int64_t>(rect.y, 0, H);
  const std::int64_t x1 = std::clamp<std::int64_t>(std::int64_t{rect.x} + rect.w, 0, W);
  const std::int64_t y1 = std::clamp<std::int64_t>(std::int64_t{rect.y} + rect.h, 0, H);
  return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
          static_cast<std::int32_t>(std::max<std::int64_t>(x1 - x0, 0)),
          static_cast<std::int32_t>(std::max<std::int64_t>(y1 - y0, 0))};
}

namespace {

// Shadow, outline stamps and fill of one glyph, in this order, with the
// glyph bitmap's top-left at (x0, y0).
void stamp_glyph(std::span<std::uint8_t> surface, std::uint32_t W, std::uint32_t H, const GlyphBitmap& bitmap,
                 const GlyphStyle& style, std::int64_t x0, std::int64_t y0) {
  const std::span<const std::uint8_t> coverage = bitmap.pixels();
  if (coverage.empty()) return;
  if (style.shadow_px != 0) {
    const std::int32_t t = shadow_shift(style.shadow_px);
    blend_coverage(surface, W, H, x0 + t, y0 + t, coverage, bitmap.width, bitmap.height, style.shadow);
  }
  if (style.outline_px != 0) {
    // A disk of radius r stamped with the glyph's own coverage.
    const std::int32_t r = outline_radius(style.outline_px);
    for (std::int32_t dy = -r; dy <= r; ++dy) {
      for (std::int32_t dx = -r; dx <= r; ++dx) {
        // Radius 1 leaves the four direct neighbours, radius 2 leaves twelve stamps. The centre is
        // left to the fill, which is drawn last.
        if ((dx == 0 && dy == 0) || dx * dx + dy * dy > r * r) continue;
        blend_coverage(surface, W, H, x0 + dx, y0 + dy, coverage, bitmap.width, bitmap.height, style.outline);
      }
    }
  }
  blend_coverage(surface, W, H, x0, y0, coverage, bitmap.width, bitmap.height, style.fill);
}

std::shared_ptr<const GlyphTile> make_tile(const GlyphBitmap& bitmap, const GlyphStyle& style) {
  auto tile = std::make_shared<GlyphTile>();
  const std::int32_t r = style.outline_px != 0 ? outline_radius(style.outline_px) : 0;
  const std::int32_t t = style.shadow_px != 0 ? shadow_shift(style.shadow_px) : 0;
  tile->origin = r;
  // The left and top need room for the outline, the right and bottom for the outline or the
  // shadow, whichever reaches further. A glyph 10 wide with r = 2 and t = 3 needs 10 + 2 + 3 = 15:
  // its shadow starts at 2 + 3 = 5 and ends at 15.
  tile->width = static_cast<std::uint32_t>(bitmap.width + static_cast<std::uint64_t>(r + std::max(r, t)));
  tile->height = static_cast<std::uint32_t>(bitmap.height + static_cast<std::uint64_t>(r + std::max(r, t)));
  // The tile has to start fully transparent, because stamp_glyph blends over what is there.
  tile->rgba.assign(std::size_t{tile->width} * tile->height * 4, 0);
  stamp_glyph(tile->rgba, tile->width, tile->height, bitmap, style, r, r);
  return tile;
}

// Blends a tile's pixels over the surface with its top-left at (x, y).
void blit_tile(std::span<std::uint8_t> surface, std::uint32_t W, std::uint32_t H, const GlyphTile& tile,
               std::int64_t x, std::int64_t y) {
  const std::int64_t i0 = std::max<std::int64_t>(0, -x);
  const std::int64_t j0 = std::max<std::int64_t>(0, -y);
  const std::int64_t i1 = std::min<std::int64_t>(tile.width, std::int64_t{W} - x);
  const std::int64_t j1 = std::min<std::int64_t>(tile.height, std::int64_t{H} - y);
  for (std::int64_t j = j0; j < j1; ++j) {
    const std::uint8_t* src = tile.rgba.data() + j * std::int64_t{tile.width} * 4;
    std::uint8_t* out = surface.data() + ((y + j) * std::int64_t{W} + x) * 4;
    for (std::int64_t i = i0; i < i1; ++i) {
      const std::uint8_t* s = src + i * 4;
      if (s[3] == 0) continue;
      std::uint8_t* p = out + i * 4;
      // Both sides hold straight alpha, so a pixel going onto a transparent one can be copied as
      // it stands.
      if (p[3] == 0) {
        std::memcpy(p, s, 4);
        continue;
      }
      const std::uint32_t colour[3] = {s[0], s[1], s[2]};
      blend_pixel(p, s[3], colour);
    }
  }
}

}  // namespace

InkRect draw_glyph(std::span<std::uint8_t> surface, std::uint32_t W, std::uint32_t H, const FaceChain& chain,
                   const GlyphStyle& style, std::int32_t x, std::int32_t baseline, char32_t ch,
                   GlyphTileCache* tiles) {
  const Face* face = chain.glyph_for(ch);
  if (face == nullptr) return {};
  const float px = style.glyph_px();
  const std::uint16_t glyph = face->glyph_id(ch);
  // The bitmap is needed even when the tile is already cached: its left, bottom and size place the
  // tile and give the returned ink rectangle.
  const GlyphBitmap bitmap = face->rasterize(glyph, px, true);
  const std::int64_t x0 = std::int64_t{x} + bitmap.left;
  const std::int64_t y0 =
      std::int64_t{baseline} - (std::int64_t{bitmap.bottom} + static_cast<std::int64_t>(bitmap.height));
  if (tiles == nullptr) {
    stamp_glyph(surface, W, H, bitmap, style, x0, y0);
  } else if (!bitmap.pixels().empty() && surface.size() >= std::uint64_t{W} * H * 4) {
    // blit_tile does not check the surface's length as blend_coverage does, so the condition above
    // does it. The size goes into the key as its bit pattern, so two sizes share a tile when they
    // are the same float. The position stays out of the key because glyphs are placed on whole
    // pixels.
    const GlyphTileKey key{face->serial(),   glyph,           std::bit_cast<std::uint32_t>(px),
                           style.outline_px, style.shadow_px, style.fill,
                           style.outline,    style.shadow};
    std::shared_ptr<const GlyphTile> tile = tiles->find(key);
    if (!tile) {
      tile = make_tile(bitmap, style);
      // The cache turns away a tile larger than its whole budget; the local pointer still draws
      // it.
      tiles->insert(key, tile);
    }
    blit_tile(surface, W, H, *tile, x0 - tile->origin, y0 - tile->origin);
  }
  return ink_of(bitmap, style, x, baseline);
}

InkRect glyph_ink_bounds(const FaceChain& chain, const GlyphStyle& style, std::int32_t x,
                         std::int32_t baseline, char32_t ch) {
  const Face* face = chain.glyph_for(ch);
  if (face == nullptr) return {};
  // Goes through the same ink_of as draw_glyph, so bounds asked for in advance match the rectangle
  // that drawing returns.
  return ink_of(rasterize_glyph(*face, ch, style.glyph_px(), false), style, x, baseline);
}

// [SECTION] Reveal segments

void push_reveal_segment(std::uint32_t W, std::uint32_t H, float scale, std::vector<RevealSegment>& segments,
                         std::int64_t& units, const InkRect& rect, std::span<const std::uint8_t> surface) {
  const InkRect r = clip_rect(rect, W, H);
  // An item wholly off the surface adds neither a segment nor units.
  if (r.empty() || surface.size() < std::uint64_t{W} * H * 4) return;
  std::int64_t first = -1;
  std::int64_t last = -1;
  // Finds the first and last column with any alpha, leaving a column at its first inked pixel. The
  // surface is shared, so ink of a neighbour drawn earlier inside the rectangle counts as well.
  for (std::int64_t col = r.x; col < std::int64_t{r.x} + r.w; ++col) {
    for (std::int64_t row = r.y; row < std::int64_t{r.y} + r.h; ++row) {
      if (surface[static_cast<std::size_t>((row * W + col) * 4 + 3)] != 0) {
        if (first < 0) first = col;
        last = col;
        break;
      }
    }
  }
  // A blank item such as a space takes no units, so the reveal does not pause on it.
  if (first < 0) return;
  RevealSegment segment{static_cast<std::int32_t>(first), r.y, static_cast<std::int32_t>(last - first + 1),
                        r.h, 0};
  // Units are layout pixels, so the reveal takes about as long at any raster scale. A segment 15
  // wide at scale 2 gives ceil(7.5) = 8 units.
  segment.units = std::max(1, text::sat_i32(std::ceil(static_cast<double>(segment.w) / scale)));
  units += segment.units;
  segments.push_back(segment);
}

void reveal_columns(TextItem& slot) {
  SlotRaster& raster = slot.raster;
  const std::uint64_t target = std::min(slot.revealed, slot.total);
  // Pixels are added and not taken away here: a reveal count at or below what is drawn changes
  // nothing. Both images need the same size, because one byte offset is used for the two.
  if (slot.revealed <= raster.drawn || raster.visible.size() != raster.full.size()) return;
  const std::uint64_t W = raster.full_width;
  const double s = raster.scale;
  std::uint64_t start = 0;
  for (const RevealSegment& seg : raster.segments) {
    if (target <= start) break;
    const auto units = static_cast<std::uint64_t>(std::max(seg.units, 0));
    if (raster.drawn < start + units) {
      // a and b are the units of this segment already shown and those to be shown. For a segment
      // of 8 units starting at 10, drawn 12 and target 15 give a = 2 and b = 5.
      const std::int64_t a =
          std::max<std::int64_t>(static_cast<std::int64_t>(raster.drawn - std::min(raster.drawn, start)), 0);
      const std::int64_t b =
          std::min<std::int64_t>(static_cast<std::int64_t>(target > start ? target - start : 0), seg.units);
      if (a < b) {
        // Rounding the start down and the end up leaves no gap between two steps: units 2 to 5 at
        // scale 1.5 copy columns 3 to 8, the end not included. A column met twice is harmless, as
        // pixels are copied and not blended. The cap at seg.w matters because units were rounded
        // up: 8 units at scale 2 would reach column 16 of a segment 15 wide.
        const std::int64_t c0 = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(a * s)), seg.w);
        const std::int64_t c1 = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(b * s)), seg.w);
        for (std::int64_t row = seg.y; row < std::int64_t{seg.y} + seg.h && c0 < c1; ++row) {
          const std::size_t at =
              static_cast<std::size_t>((row * static_cast<std::int64_t>(W) + seg.x + c0) * 4);
          const std::size_t n = static_cast<std::size_t>((c1 - c0) * 4);
          if (at + n > raster.full.size()) break;
          std::copy_n(raster.full.begin() + static_cast<std::ptrdiff_t>(at), n,
                      raster.visible.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    }
    // A segment's start is the sum of the units before it, so the segments have to stay in the
    // order they were drawn.
    start += units;
  }
  raster.drawn = target;
}

// [SECTION] Painter

namespace {

// Draws what the layout places and records the reveal segments.
class Painter final : public LayoutSink {
 public:
  Painter(std::span<std::uint8_t> surface, std::uint32_t W, std::uint32_t H, float s, const FaceChain& text,
          const FaceChain& ruby, GlyphStyle text_style, GlyphStyle ruby_style, GlyphTileCache* tiles,
          std::vector<RevealSegment>& segments)
      : tiles_(tiles),
        surface_(surface),
        W_(W),
        H_(H),
        s_(s),
        text_(text),
        ruby_(ruby),
        text_style_(text_style),
        ruby_style_(ruby_style),
        segments_(segments) {}

  std::int64_t units() const override { return units_; }
  // Every pixel the pass may have drawn lies inside this rectangle.
  SurfaceRect touched() const { return touched_; }

  void draw_char(char32_t ch, std::int64_t x, std::int64_t y, bool ruby) override {
    const FaceChain& chain = ruby ? ruby_ : text_;
    const GlyphStyle& style = ruby ? ruby_style_ : text_style_;
    const Face* face = chain.glyph_for(ch);
    if (face == nullptr) return;
    // The whole layout position is scaled and then rounded, so rounding errors do not add up along
    // a line: x = 7 at scale 1.5 gives 10.5 and lands on 11.
    const std::int32_t px = text::round_i32(static_cast<double>(x) * s_);
    const std::int32_t py = text::round_i32(static_cast<double>(y) * s_);
    const std::int32_t baseline = baseline_of(*face, py, style.glyph_px());
    const InkRect ink = draw_glyph(surface_, W_, H_, chain, style, px, baseline, ch, tiles_);
    touch(ink);
    // Recording comes after drawing, because a segment outside a group is measured at once from
    // the surface's alpha.
    record(ink);
  }

  void draw_gaiji(const GaijiEntry& gaiji, std::int64_t x, std::int64_t y) override {
    const GaijiMask& mask = gaiji.mask;
    if (mask.alpha.size() < std::uint64_t{mask.width} * mask.height) return;
    // Position and offset are rounded apart, so a mask's offset is the same number of surface
    // pixels wherever the gaiji stands.
    const std::int64_t X0 =
        text::round_i32(double(x) * s_) + std::int64_t{text::round_i32(mask.offset_x * s_)};
    const std::int64_t Y0 =
        text::round_i32(double(y) * s_) + std::int64_t{text::round_i32(mask.offset_y * s_)};
    const ColorItem fill = text_style_.fill;
    for (std::uint32_t j = 0; j < mask.height; ++j) {
      const auto [r0, r1] = block(Y0, j);
      for (std::uint32_t i = 0; i < mask.width; ++i) {
        const std::uint32_t m = mask.alpha[std::size_t{j} * mask.width + i];
        if (m == 0) continue;
        // A gaiji takes the text's fill colour, without outline or shadow, and in a ruby it would
        // still be the text style that counts.
        const std::uint32_t alpha = m * fill.a / 255;
        if (alpha == 0) continue;
        const auto [c0, c1] = block(X0, i);
        for (std::int64_t row = r0; row < r1; ++row) {
          for (std::int64_t col = c0; col < c1; ++col) {
            // The mask's strength is already in the colour's alpha, so coverage is full here: 255
            // x alpha / 255 gives alpha back unchanged.
            const std::uint8_t full = 255;
            blend_coverage(surface_, W_, H_, col, row, {&full, 1}, 1, 1,
                           {fill.r, fill.g, fill.b, static_cast<std::uint8_t>(alpha)});
          }
        }
      }
    }
    if (mask.width != 0 && mask.height != 0) {
      // The blocks of the last mask pixels may reach a pixel past the ink rectangle.
      const std::int64_t right = block(X0, mask.width - 1).second;
      const std::int64_t bottom = block(Y0, mask.height - 1).second;
      touch({text::sat_i32(double(X0)), text::sat_i32(double(Y0)), text::sat_i32(double(right - X0)),
             text::sat_i32(double(bottom - Y0))});
    }
    // The recorded side is the rounded size, not the drawn one. Three mask pixels at scale 1.4
    // give 4 here, while their blocks reach 5, and for that reason touch gets its own rectangle
    // above.
    const auto side = [this](std::uint32_t n) { return n != 0 ? std::max(1, text::round_i32(n * s_)) : 0; };
    record({text::sat_i32(double(X0)), text::sat_i32(double(Y0)), side(mask.width), side(mask.height)});
  }

  void begin_group() override {
    in_group_ = true;
    group_ = {};
  }
  void end_group() override {
    in_group_ = false;
    // The group is measured once it is complete, as one segment over the union of its items. A
    // group with no ink has an empty union and adds no units.
    push_reveal_segment(W_, H_, s_, segments_, units_, group_, surface_);
  }

 private:
  // The surface pixels a mask pixel covers along one axis.
  std::pair<std::int64_t, std::int64_t> block(std::int64_t origin, std::uint32_t i) const {
    // Start rounded down, end rounded up and not included: at scale 1.5 mask pixel 0 covers 0 to 2
    // and pixel 1 covers 1 to 3. Neighbours may share a surface pixel, but no gap opens between
    // them.
    const std::int64_t from = origin + static_cast<std::int64_t>(std::floor(i * double(s_)));
    const std::int64_t to =
        std::max(origin + static_cast<std::int64_t>(std::ceil((i + 1) * double(s_))), from + 1);
    return {from, to};
  }

  void touch(const InkRect& ink) {
    const InkRect r = clip_rect(ink, W_, H_);
    if (r.empty()) return;
    // Converted to edges, with x1 and y1 one past the last pixel. Clipping comes first, so the
    // unsigned casts do not meet a negative number.
    const SurfaceRect add{static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y),
                          static_cast<std::uint32_t>(r.x + r.w), static_cast<std::uint32_t>(r.y + r.h)};
    if (touched_.empty()) {
      touched_ = add;
      return;
    }
    touched_ = {std::min(touched_.x0, add.x0), std::min(touched_.y0, add.y0), std::max(touched_.x1, add.x1),
                std::max(touched_.y1, add.y1)};
  }

  void record(const InkRect& ink) {
    if (in_group_) {
      group_ = unite(group_, ink);
    } else {
      push_reveal_segment(W_, H_, s_, segments_, units_, ink, surface_);
    }
  }

  GlyphTileCache* tiles_;
  // A view of the caller's vector, which must not be resized or moved away until the last item is
  // drawn and recorded.
  std::span<std::uint8_t> surface_;
  std::uint32_t W_;
  std::uint32_t H_;
  float s_;
  const FaceChain& text_;
  const FaceChain& ruby_;
  GlyphStyle text_style_;
  GlyphStyle ruby_style_;
  std::vector<RevealSegment>& segments_;
  std::int64_t units_ = 0;
  bool in_group_ = false;
  InkRect group_;
  SurfaceRect touched_;
};

bool column_has_ink(const std::uint8_t* surface, std::uint32_t W, std::uint32_t x, std::uint32_t y0,
                    std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    if (surface[(std::size_t{y} * W + x) * 4 + 3] != 0) return true;
  }
  return false;
}

bool row_has_ink(const std::uint8_t* surface, std::uint32_t W, std::uint32_t y, std::uint32_t x0,
                 std::uint32_t x1) {
  const std::uint8_t* p = surface + (std::size_t{y} * W + x0) * 4;
  const std::uint8_t* end = surface + (std::size_t{y} * W + x1) * 4;
  // Test eight bytes (two pixels' alpha) at a time.
  for (; p + 8 <= end; p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    // The mask picks bytes 3 and 7 of the word in little-endian order, the alpha of the two
    // pixels.
    if ((word & 0xFF000000FF000000ull) != 0) return true;
  }
  // An odd width leaves one pixel over after the pairs.
  return p < end && p[3] != 0;
}

// The bounding box of the pixels with non-zero alpha; every such pixel lies
// in `touched`, so the box is found by moving its edges inwards from there.
SurfaceRect ink_box(std::span<const std::uint8_t> surface, std::uint32_t W, SurfaceRect touched) {
  SurfaceRect box = touched;
  const std::uint8_t* p = surface.data();
  while (box.y0 < box.y1 && !row_has_ink(p, W, box.y0, box.x0, box.x1)) ++box.y0;
  // Beyond this point the box holds at least one inked pixel, so the three loops below stop by
  // themselves and need no bounds test.
  if (box.y0 == box.y1) return {};
  while (!row_has_ink(p, W, box.y1 - 1, box.x0, box.x1)) --box.y1;
  while (!column_has_ink(p, W, box.x0, box.y0, box.y1)) ++box.x0;
  while (!column_has_ink(p, W, box.x1 - 1, box.y0, box.y1)) --box.x1;
  return box;
}

// Instant mode keeps only the ink box grown by one pixel. The surface is kept
// as the slot's spare unless the box is the whole of it.
void crop_to_ink(TextItem& slot, std::vector<std::uint8_t> full, std::uint32_t W, std::uint32_t H,
                 SurfaceRect touched) {
  const SurfaceRect box = ink_box(full, W, touched);
  SlotRaster& raster = slot.raster;
  raster.full.clear();
  raster.segments.clear();
  // The whole image is shown at once, so reveal_columns finds nothing left to copy.
  raster.drawn = slot.total;
  // This moves the surface away, so it has to be the last step, after the visible rows have been
  // copied. The ink rectangle goes with it to tell take_surface what to clear.
  auto keep_spare = [&](SurfaceRect ink) {
    raster.spare = std::move(full);
    raster.spare_width = W;
    raster.spare_height = H;
    raster.ink = ink;
  };
  if (box.empty()) {
    raster.visible.clear();
    raster.offset_x = raster.offset_y = raster.visible_width = raster.visible_height = 0;
    keep_spare({});
    return;
  }
  // The extra pixel is a transparent border, left out where the ink meets the surface's edge. Ink
  // from 5 to 9 becomes 4 to 10.
  const std::uint32_t x0 = box.x0 == 0 ? 0 : box.x0 - 1;
  const std::uint32_t y0 = box.y0 == 0 ? 0 : box.y0 - 1;
  const std::uint32_t x1 = std::min(box.x1 + 1, W);
  const std::uint32_t y1 = std::min(box.y1 + 1, H);
  raster.offset_x = x0;
  raster.offset_y = y0;
  raster.visible_width = x1 - x0;
  raster.visible_height = y1 - y0;
  if (x0 == 0 && y0 == 0 && x1 == W && y1 == H) {
    // The surface itself becomes the visible image, which saves a copy but leaves no spare for the
    // next pass.
    raster.visible = std::move(full);
    return;
  }
  // Appended row by row into the kept memory: no zero fill first.
  raster.visible.clear();
  raster.visible.reserve(std::size_t{raster.visible_width} * raster.visible_height * 4);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const auto row = full.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * W + x0) * 4);
    raster.visible.insert(raster.visible.end(), row, row + std::ptrdiff_t{raster.visible_width} * 4);
  }
  // The box without its border is enough, since the pixels around it are still zero.
  keep_spare(box);
}

// A zeroed W x H surface: the slot's spare of that size with the rectangle
// its last pass drew cleared, else fresh memory (a new size).
std::vector<std::uint8_t> take_surface(SlotRaster& raster, std::uint32_t W, std::uint32_t H) {
  raster.release_full();
  std::vector<std::uint8_t> surface = std::move(raster.spare);
  raster.spare = {};
  const std::size_t bytes = std::size_t{W} * H * 4;
  // Width and height are compared as well as the length: 10 x 20 and 20 x 10 take the same bytes,
  // but the ink rectangle would then clear the wrong rows.
  if (raster.spare_width == W && raster.spare_height == H && surface.size() == bytes) {
    const SurfaceRect ink = raster.ink;
    if (!ink.empty() && ink.x1 <= W && ink.y1 <= H) {
      for (std::uint32_t y = ink.y0; y < ink.y1; ++y)
        std::memset(surface.data() + (std::size_t{y} * W + ink.x0) * 4, 0, std::size_t{ink.x1 - ink.x0} * 4);
    }
  } else if (surface.capacity() >= bytes && surface.capacity() / 2 <= bytes) {
    // Memory of another size is reused while it is large enough and no more than about twice what
    // is needed; for 1000 bytes that is a capacity of 1000 to 2001.
    surface.assign(bytes, 0);
  } else {
    // Much larger memory than needed goes back rather than staying with the slot.
    surface = std::vector<std::uint8_t>(bytes, 0);
  }
  // The spare has been taken, so its size and ink are reset and cannot be matched with a buffer
  // that is gone.
  raster.spare_width = raster.spare_height = 0;
  raster.ink = {};
  return surface;
}

Result<void> full_pass(TextItem& slot, std::uint32_t id, const FontRegistry& fonts, const GaijiStore* gaiji,
                       bool& cleared) {
  const float s = raster_scale(slot.scale, slot.buff_width, slot.buff_height);
  // The surface is at least as large as the layout buffer on both axes, before the limit is
  // applied.
  std::uint64_t W = std::max<std::uint64_t>(text::round_u32(s * double(slot.buff_width)), slot.buff_width);
  std::uint64_t H = std::max<std::uint64_t>(text::round_u32(s * double(slot.buff_height)), slot.buff_height);
  if (W > kMaxSurfaceSide || H > kMaxSurfaceSide) {
    const std::uint64_t cw = std::min<std::uint64_t>(W, kMaxSurfaceSide);
    const std::uint64_t ch = std::min<std::uint64_t>(H, kMaxSurfaceSide);
    VELK_WARN_REPEATED(kTextLogTarget, "text slot {}: surface {}x{} clipped to {}x{}", id, W, H, cw, ch);
    W = cw, H = ch;
  }
  if (W * H >= (std::uint64_t{1} << 62)) return fail("text raster size overflow: {}x{}", W, H);
  // A buffer without width or height is no error: the caller is told to clear the slot instead.
  if (W * H * 4 == 0) {
    cleared = true;
    return {};
  }
  const auto w32 = static_cast<std::uint32_t>(W);
  const auto h32 = static_cast<std::uint32_t>(H);
  SlotRaster& raster = slot.raster;
  FaceChain& text_chain = raster.text_chain;
  FaceChain& ruby_chain = raster.ruby_chain;
  fonts.fill_face_chain(slot.text_font, text_chain);
  fonts.fill_face_chain(slot.ruby_font, ruby_chain);
  const LayoutMetrics m = LayoutMetrics::of(slot);
  // A slot that showed its whole text before this layout (a restyle, a scale
  // change, a load) shows the whole text again, however many units it now has.
  const bool was_whole = slot.total != 0 && slot.revealed >= slot.total;
  // The style is in surface pixels here: size 16 with outline 4 at scale 2 draws at 32 with
  // outline 8. Layout metrics stay unscaled, and the painter scales the positions.
  GlyphStyle text_style{s * m.size,      style_px(slot.outline, s), style_px(slot.shadow, s),
                        slot.fill_color, slot.outline_color,        slot.shadow_color};
  GlyphStyle ruby_style = text_style;
  // Ruby shares the text's colours and shadow; its size and outline are its own.
  ruby_style.draw_size = s * m.ruby_size;
  ruby_style.outline_px = style_px(slot.ruby_outline, s);

  std::vector<std::uint8_t> full = take_surface(raster, w32, h32);
  raster.segments.clear();
  Painter painter(full, w32, h32, s, text_chain, ruby_chain, text_style, ruby_style, fonts.glyph_tiles.get(),
                  raster.segments);
  lay_out_slot(slot, LayoutFonts{text_chain, ruby_chain, gaiji}, painter);
  // The painter's count replaces the old total, which is why was_whole had to be read before the
  // layout.
  slot.total = static_cast<std::uint64_t>(std::max<std::int64_t>(painter.units(), 0));
  // The faces stay the registry's; the chains keep only their memory.
  for (FaceChain* chain : {&text_chain, &ruby_chain}) {
    chain->primary.reset();
    chain->fallbacks.clear();
  }

  raster.scale = s;
  raster.full_width = w32;
  raster.handed_over = false;
  if (slot.speed != 0) {
    // With 30 units shown of 50 and a new total of 40, a partial reveal stays at 30, while a slot
    // that was whole goes to 40.
    slot.revealed = was_whole ? slot.total : std::min(slot.revealed, slot.total);
    raster.offset_x = raster.offset_y = 0;
    raster.visible_width = w32;
    raster.visible_height = h32;
    raster.full = std::move(full);
    // The touched rectangle may be larger than the real ink, which costs a little more clearing
    // but leaves no old pixel behind.
    raster.ink = painter.touched();
    if (raster.visible.size() == raster.full.size()) {
      // The visible image starts out transparent, and reveal_columns then copies in what had been
      // revealed before.
      std::fill(raster.visible.begin(), raster.visible.end(), 0);
    } else {
      raster.visible.assign(raster.full.size(), 0);
    }
    reveal_columns(slot);
  } else {
    slot.revealed = slot.total;
    crop_to_ink(slot, std::move(full), w32, h32, painter.touched());
  }
  // A pass that failed returned earlier and leaves this set, so the next call tries again.
  slot.relayout = false;
  return {};
}

}  // namespace

// [SECTION] Full pass and output

Result<RasterOutcome> rasterize_slot_if_needed(std::vector<TextItem>& slots, std::uint32_t id,
                                               const FontRegistry& fonts, const GaijiStore* gaiji,
                                               bool force) {
  RasterOutcome outcome;
  if (id >= kTextSlotCount || id >= slots.size()) return outcome;
  TextItem& slot = slots[id];
  if (!slot.loaded || !(force || slot.dirty || slot.relayout)) return outcome;
  // Both flags are reset along with the image; otherwise an empty slot would be cleared again on
  // the next call.
  auto clear = [&slot, &outcome] {
    slot.raster.drop();
    slot.relayout = false;
    slot.dirty = false;
    outcome.status = RasterStatus::Cleared;
    return outcome;
  };
  if (slot.tokens.empty() && slot.content.empty()) return clear();
  if (!force && !slot.relayout && slot.raster.handed_over) {
    // The graph holds the complete image; a change that asks for no new
    // layout (TextFormat) shows only at the next print or restyle.
    slot.dirty = false;
    return outcome;
  }
  // force gets past the early returns above but does not ask for a layout by itself: while there
  // is a visible image and no relayout is due, that image is reported again.
  if (slot.relayout || slot.raster.visible.empty()) {
    bool cleared = false;
    if (auto pass = full_pass(slot, id, fonts, gaiji, cleared); !pass)
      return std::unexpected(std::move(pass).error());
    if (cleared) return clear();
  }

  const SlotRaster& raster = slot.raster;
  // Text made up of blanks ends here in instant mode: the pass ran but cropped to nothing. Unlike
  // clear(), this keeps the slot's raster, so the spare surface remains for the next pass.
  if (raster.visible.empty() || raster.visible_width == 0 || raster.visible_height == 0) {
    slot.dirty = false;
    outcome.status = RasterStatus::Cleared;
    return outcome;
  }
  const std::uint64_t area = std::uint64_t{raster.visible_width} * raster.visible_height;
  if (area >= (std::uint64_t{1} << 62)) return fail("rasterize_slot_if_needed: size overflow");
  if (raster.visible.size() != area * 4)
    return fail("rasterize_slot_if_needed: invalid buffer length: got {}, expected {}", raster.visible.size(),
                area * 4);
  // Reset once the size checks have passed, so that after an error the slot still counts as
  // changed.
  slot.dirty = false;
  // Width, height and offset are in surface pixels, the layout size in layout pixels; the scale
  // relates the two. The offset says where a cropped image lies on the full surface.
  outcome.width = raster.visible_width;
  outcome.height = raster.visible_height;
  outcome.layout_width = slot.buff_width;
  outcome.layout_height = slot.buff_height;
  outcome.offset_x = raster.offset_x;
  outcome.offset_y = raster.offset_y;
  outcome.scale = raster.scale;
  outcome.status =
      slot.speed == 0 || reveal_finished(slot) ? RasterStatus::Complete : RasterStatus::Revealing;
  return outcome;
}

}  // namespace velk
