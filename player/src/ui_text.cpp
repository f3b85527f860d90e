/*
 * Turns one line of UTF-8 text into glyph coverage at a pixel size, in a face that is either built
 * in or parsed from a font file. Layout is a single pass: each decoded character is rasterised,
 * its rows are appended to one shared buffer, and a whole-pixel pen moves on until the width limit
 * is met.
 */
#include "ui_text.hpp"

#include <cmath>

#include "text/font_registry.hpp"
#include "text/font_scan.hpp"
#include "text/line_layout.hpp"
#include "text/slot_raster.hpp"

namespace velk {

Result<std::shared_ptr<UiFont>> UiFont::load_builtin() {
  const BuiltinFaces faces = VELK_TRY(BuiltinFaces::load());
  return std::make_shared<UiFont>(faces.gothic);
}

Result<std::shared_ptr<UiFont>> UiFont::load_file(const std::string& path) {
  auto bytes = VELK_TRY_CONTEXT(read_font_bytes(path), "cannot open font {}", path);
  FaceRef face = VELK_TRY_CONTEXT(Face::parse(std::move(bytes)), "cannot open font {}", path);
  return std::make_shared<UiFont>(std::move(face));
}

float UiFont::scaled_ascent(float px) const {
  return face_->ascent() * px / (face_->ascent() - face_->descent());
}
float UiFont::scaled_descent(float px) const {
  return face_->descent() * px / (face_->ascent() - face_->descent());
}

UiGlyphRun rasterize_ui_text(const UiFont& font, float px, std::string_view text, std::int32_t max_width) {
  UiGlyphRun run;
  // Written as a negated test so that a NaN size also gives an empty run.
  if (!(px > 0.0f)) return run;
  std::int64_t pen = 0;
  for (char32_t ch : decode_utf8(text)) {
    const GlyphBitmap bitmap = rasterize_glyph(font.face(), ch, px, true);
    const auto advance = static_cast<std::int32_t>(std::ceil(bitmap.advance));
    // The rounded-up advance is what counts: with max_width 20 and advances of 7.2, each glyph
    // takes 8, two fit (16) and the third would reach 24.
    if (pen + advance > max_width) break;
    UiGlyph glyph;
    glyph.offset = run.coverage.size();
    glyph.left = bitmap.left;
    glyph.width = static_cast<std::int32_t>(bitmap.width);
    glyph.height = static_cast<std::int32_t>(bitmap.height);
    glyph.top = bitmap.bottom + glyph.height;
    glyph.advance = advance;
    const auto pixels = bitmap.pixels();
    // A bitmap whose pixel count disagrees with its size keeps its advance but gets zero extent,
    // so no reader follows its offset into rows that were not appended.
    if (pixels.size() == bitmap.width * bitmap.height) {
      run.coverage.insert(run.coverage.end(), pixels.begin(), pixels.end());
    } else {
      glyph.width = glyph.height = 0;
    }
    run.glyphs.push_back(glyph);
    pen += advance;
  }
  run.width = static_cast<std::int32_t>(pen);
  return run;
}

}  // namespace velk
