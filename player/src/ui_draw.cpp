/*
 * Draws filled rectangles and text into an image of four bytes per pixel, stored row by row. The
 * text functions rasterise a string into a glyph run, draw_run places each glyph on the baseline,
 * and ui_image_blend_coverage mixes its coverage into the pixels. Text is cut at the image's edges
 * and not at its box.
 */
#include "ui_draw.hpp"

#include <algorithm>
#include <cmath>

namespace velk {

namespace {

constexpr UiRgba kBlack{0, 0, 0, 255};

void draw_run(const UiFont& font, UiImage& image, const UiGlyphRun& run, std::int64_t pen, const UiRect& box,
              float px, UiRgba colour) {
  // The line box of the face at this size, centred in the box when it is smaller.
  const double ascent = std::ceil(static_cast<double>(font.scaled_ascent(px)));
  const auto line = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(font.scaled_ascent(px) - font.scaled_descent(px))));
  // A box 30 high with a line of 20 leaves 10, so the text starts 5 down. A line taller than the
  // box starts at its top and runs out below.
  const std::int64_t spare = std::int64_t{box.h} - line;
  const std::int64_t baseline = box.y + (spare >= 1 ? spare / 2 : 0) + static_cast<std::int64_t>(ascent);
  for (const UiGlyph& g : run.glyphs) {
    const std::size_t bytes = static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height);
    // Glyphs without pixels, or whose bytes would lie outside the coverage buffer, are not drawn
    // but still advance the pen, so the rest keep their places.
    if (g.width > 0 && g.height > 0 && g.offset + bytes <= run.coverage.size()) {
      ui_image_blend_coverage(image, pen + g.left, baseline - g.top, g.width, g.height,
                              std::span(run.coverage).subspan(g.offset, bytes), colour);
    }
    pen += g.advance;
  }
}

}  // namespace

void ui_fill_rect(UiImage& image, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                  UiRgba colour) {
  if (w <= 0 || h <= 0) return;
  // Clipped in 64 bits because x + w can exceed 32. With x = -5 and w = 20, columns 0 to 14 are
  // filled.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, image.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, image.height);
  for (std::int64_t row = y0; row < y1; ++row) {
    std::uint8_t* p =
        &image.pixels[(static_cast<std::size_t>(row) * image.width + static_cast<std::size_t>(x0)) * 4];
    for (std::int64_t col = x0; col < x1; ++col, p += 4) {
      // Overwrites alpha as well; nothing is blended.
      p[0] = colour.r, p[1] = colour.g, p[2] = colour.b, p[3] = colour.a;
    }
  }
}

void ui_image_blend_coverage(UiImage& image, std::int64_t x, std::int64_t y, std::int32_t w, std::int32_t h,
                             std::span<const std::uint8_t> coverage, UiRgba colour) {
  // The coverage needs one byte per glyph pixel; a shorter span draws nothing.
  if (w <= 0 || h <= 0 || coverage.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) return;
  const unsigned rgb[3] = {colour.r, colour.g, colour.b};
  for (std::int32_t row = 0; row < h; ++row) {
    const std::int64_t py = y + row;
    if (py < 0 || py >= image.height) continue;
    for (std::int32_t col = 0; col < w; ++col) {
      const std::int64_t px = x + col;
      const unsigned c = coverage[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + col];
      if (c == 0 || px < 0 || px >= image.width) continue;
      std::uint8_t* p =
          &image.pixels[(static_cast<std::size_t>(py) * image.width + static_cast<std::size_t>(px)) * 4];
      // Coverage alone is the weight, and colour.a plays no part. Coverage 128 of 200 over 100
      // gives (25600 + 12700) / 255 = 150.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((c * rgb[k] + p[k] * (255u - c)) / 255u);
      // An opaque pixel stays opaque: 128 + 127 = 255.
      p[3] = static_cast<std::uint8_t>(std::min(255u, c + p[3] * (255u - c) / 255u));
    }
  }
}

void ui_draw_text(const UiFont* font, UiImage& image, const UiRect& box, float px, std::string_view text,
                  UiRgba colour) {
  if (font == nullptr || box.w < 1 || box.h < 1) return;
  const UiGlyphRun run = rasterize_ui_text(*font, px, text, box.w);
  draw_run(*font, image, run, box.x, box, px, colour);
}

void ui_draw_text_centered(const UiFont* font, UiImage& image, const UiRect& box, float px,
                           std::string_view text) {
  if (font == nullptr || box.w < 1 || box.h < 1) return;
  const UiGlyphRun run = rasterize_ui_text(*font, px, text, box.w);
  // A run 60 wide in a box of 100 starts 20 in; one wider than the box starts at its left edge.
  const std::int64_t spare = std::int64_t{box.w} - run.width;
  draw_run(*font, image, run, box.x + (spare >= 1 ? spare / 2 : 0), box, px, kBlack);
}

}  // namespace velk
