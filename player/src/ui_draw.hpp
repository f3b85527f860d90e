// Drawing into a dialog's CPU image: filled boxes, coverage blended in a colour,
// and one line of text in a box. The legacy save/load dialog draws with these;
// every text it shows goes through ui_draw_text / ui_draw_text_centered, the
// only calls that reach the UI text rasteriser (ui_text.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "exit_confirm_ui.hpp"
#include "ui_text.hpp"

namespace velk {

// Sets every pixel of the box, clipped to the image, to `colour` (no
// blending); a box with w <= 0 or h <= 0 draws nothing.
void ui_fill_rect(UiImage& image, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                  UiRgba colour);

// Blends a w x h coverage grid (one byte a pixel, rows top first) at (x, y):
// each covered colour channel d := (c * colour + d * (255 - c)) / 255, alpha
// a := min(255, c + a * (255 - c) / 255); the colour's own alpha is not used.
// Pixels outside the image are skipped.
void ui_image_blend_coverage(UiImage& image, std::int64_t x, std::int64_t y, std::int32_t w, std::int32_t h,
                             std::span<const std::uint8_t> coverage, UiRgba colour);

// One line at pixel size `px`, left-aligned and centred vertically in the box,
// cut after the last whole character that fits its width. Nothing without a
// font or for a box under one pixel.
void ui_draw_text(const UiFont* font, UiImage& image, const UiRect& box, float px, std::string_view text,
                  UiRgba colour);
// The same, centred horizontally, always black.
void ui_draw_text_centered(const UiFont* font, UiImage& image, const UiRect& box, float px,
                           std::string_view text);

}  // namespace velk
