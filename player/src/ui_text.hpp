// UI text: a line of the built-in dialogs' text as glyph coverage. Glyphs come
// from the same rasteriser as the text slots (rasterize_glyph), in the face of
// font id -2 (MS Gothic), so all text in velk is set one way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/font_face.hpp"
#include "utils/error.hpp"

namespace velk {

struct UiGlyph {
  std::size_t offset = 0;  // start of the glyph's rows in UiGlyphRun::coverage
  std::int32_t left = 0;   // from the pen
  std::int32_t top = 0;    // from the baseline, up
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t advance = 0;  // pixels, rounded up
};

struct UiGlyphRun {
  std::vector<UiGlyph> glyphs;         // reading order
  std::vector<std::uint8_t> coverage;  // u8 per pixel, rows of each glyph's width
  std::int32_t width = 0;              // sum of the advances
};

// The UI font: a shared face (the font registry's face of id -2 in the
// program). Faces serialise their own FreeType use, so dialogs on any thread
// may share it.
class UiFont {
 public:
  explicit UiFont(FaceRef face) : face_(std::move(face)) {}
  // The built-in Gothic face, for tools and tests without a registry.
  static Result<std::shared_ptr<UiFont>> load_builtin();
  static Result<std::shared_ptr<UiFont>> load_file(const std::string& path);

  // Ascent and descent (descent negative) scaled so that ascent - descent == px.
  float scaled_ascent(float px) const;
  float scaled_descent(float px) const;
  const Face& face() const { return *face_; }

 private:
  FaceRef face_;
};

// Lays out one line at `px` pixels. Stops before the first character whose
// advance would carry the pen past `max_width`. Invalid UTF-8 becomes U+FFFD.
UiGlyphRun rasterize_ui_text(const UiFont& font, float px, std::string_view text, std::int32_t max_width);

}  // namespace velk
