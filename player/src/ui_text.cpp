#include "ui_text.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>

#include <cmath>
#include FT_FREETYPE_H

namespace velk {
namespace {

// Decodes one UTF-8 sequence at text[i], advancing i; malformed input gives U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i++]);
  if (b0 < 0x80) return b0;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return U'\uFFFD';
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return U'\uFFFD';
  return cp;
}

Result<std::string> find_builtin_gothic() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return fail(ErrorKind::NotFound, "fontconfig could not be initialised");
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("IPAGothic"));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  std::string path;
  if (match != nullptr) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
      path = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  if (path.empty()) return fail(ErrorKind::NotFound, "no font matches IPAGothic");
  return path;
}

}  // namespace

Result<std::shared_ptr<UiFont>> UiFont::load_builtin() {
  auto path = find_builtin_gothic();
  if (!path) return std::unexpected(path.error());
  return load_file(*path);
}

Result<std::shared_ptr<UiFont>> UiFont::load_file(const std::string& path) {
  std::shared_ptr<UiFont> font(new UiFont());
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return fail("FreeType could not be initialised");
  font->library_ = library;
  FT_Face face = nullptr;
  if (FT_New_Face(library, path.c_str(), 0, &face) != 0)
    return fail(ErrorKind::InvalidData, "cannot open font {}", path);
  font->face_ = face;
  font->path_ = path;
  font->ascender_ = static_cast<float>(face->ascender);
  font->descender_ = static_cast<float>(face->descender);
  if (font->ascender_ - font->descender_ <= 0.0f) {
    font->ascender_ = static_cast<float>(face->units_per_EM);
    font->descender_ = 0.0f;
  }
  return font;
}

UiFont::~UiFont() {
  if (face_ != nullptr) FT_Done_Face(static_cast<FT_Face>(face_));
  if (library_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

float UiFont::scaled_ascent(float px) const { return ascender_ * px / (ascender_ - descender_); }
float UiFont::scaled_descent(float px) const { return descender_ * px / (ascender_ - descender_); }

UiGlyphRun rasterize_ui_text(const UiFont& font, float px, std::string_view text, std::int32_t max_width) {
  UiGlyphRun run;
  if (!(px > 0.0f)) return run;
  std::lock_guard lock(font.mutex_);
  auto* face = static_cast<FT_Face>(font.face_);
  const auto size_26_6 = static_cast<FT_F26Dot6>(std::lround(px * 64.0f));
  if (FT_Set_Char_Size(face, 0, size_26_6, 72, 72) != 0) return run;
  std::int64_t pen = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    const FT_UInt index = FT_Get_Char_Index(face, cp);
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) continue;
    const FT_GlyphSlot slot = face->glyph;
    const auto advance = static_cast<std::int32_t>((slot->advance.x + 63) / 64);
    if (pen + advance > max_width) break;
    UiGlyph glyph;
    glyph.offset = run.coverage.size();
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = static_cast<std::int32_t>(slot->bitmap.width);
    glyph.height = static_cast<std::int32_t>(slot->bitmap.rows);
    glyph.advance = advance;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY && bitmap.buffer != nullptr) {
      for (unsigned row = 0; row < bitmap.rows; ++row) {
        const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
        run.coverage.insert(run.coverage.end(), src, src + bitmap.width);
      }
    } else {
      // Monochrome or empty bitmaps: expand or leave blank.
      for (unsigned row = 0; row < bitmap.rows; ++row) {
        for (unsigned x = 0; x < bitmap.width; ++x) {
          const bool on = bitmap.pixel_mode == FT_PIXEL_MODE_MONO && bitmap.buffer != nullptr &&
                          ((bitmap.buffer[row * bitmap.pitch + x / 8] >> (7 - x % 8)) & 1) != 0;
          run.coverage.push_back(on ? 255 : 0);
        }
      }
    }
    run.glyphs.push_back(glyph);
    pen += advance;
  }
  run.width = static_cast<std::int32_t>(pen);
  return run;
}

}  // namespace velk
