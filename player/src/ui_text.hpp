// UI text: the one place that turns a line of UI text into glyph coverage, for
// the built-in dialogs. The UI font is the built-in Gothic face; until the font
// registry serves it, UiFont::load_builtin finds the face through fontconfig
// (IPA Gothic stands in for MS Gothic) and opens it with FreeType.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// One FreeType face, shared between the dialogs. Rasterising is serialised by
// an internal mutex (a FreeType face is not thread-safe).
class UiFont {
 public:
  // The built-in Gothic face ("IPAGothic" through fontconfig).
  static Result<std::shared_ptr<UiFont>> load_builtin();
  static Result<std::shared_ptr<UiFont>> load_file(const std::string& path);
  ~UiFont();
  UiFont(const UiFont&) = delete;
  UiFont& operator=(const UiFont&) = delete;

  // Ascent and descent (descent negative) scaled so that ascent - descent == px.
  float scaled_ascent(float px) const;
  float scaled_descent(float px) const;
  const std::string& path() const { return path_; }

 private:
  UiFont() = default;
  friend UiGlyphRun rasterize_ui_text(const UiFont& font, float px, std::string_view text,
                                      std::int32_t max_width);

  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
  float ascender_ = 0.0f;    // font units
  float descender_ = 0.0f;   // font units, negative
  std::string path_;
  mutable std::mutex mutex_;
};

// Lays out one line at `px` pixels. Stops before the first character whose
// advance would carry the pen past `max_width`. Invalid UTF-8 becomes U+FFFD.
UiGlyphRun rasterize_ui_text(const UiFont& font, float px, std::string_view text, std::int32_t max_width);

}  // namespace velk
