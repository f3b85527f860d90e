// FontRegistry: the one set of font faces every text slot draws with.
//
// It holds the four built-in faces (MS Gothic, MS Mincho, MS PGothic and
// MS PMincho; the metric-compatible IPA fonts stand in for them and are found
// through fontconfig), the game's own fonts from its font folder (custom
// faces, addressed by number), hidden fallback faces from the system fonts,
// and the current font scripts select by id and name.
//
// Font ids: -5 MS PMincho, -4 MS PGothic, -3 MS Mincho, -2 MS Gothic (the
// default), -1 the face named by the current font name, 0..n-1 the custom
// faces in load order; any other id draws with MS Gothic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/font_face.hpp"
#include "text/glyph_tiles.hpp"
#include "utils/error.hpp"

namespace velk {

// One loaded font file.
struct FontFace {
  std::string family_name;  // best "name" table entry, else the file stem
  std::string file_name;    // last path component with its extension
  FaceRef face;
};

// The faces that supply a slot font's characters for one rasterisation.
struct FaceChain {
  FaceRef primary;
  std::vector<FaceRef> fallbacks;  // custom, fallback, then the four built-in faces

  // The face that draws `ch`: the primary face when it has the glyph, else the
  // first fallback that has it, else the primary face (its missing glyph).
  // Null only while no built-in face is loaded.
  const Face* glyph_for(char32_t ch) const;
};

struct BuiltinFaces {
  FaceRef gothic;
  FaceRef mincho;
  FaceRef pgothic;
  FaceRef pmincho;

  // Finds the four stand-in faces once per process; each is mapped and parsed
  // on its first use. MS Gothic is required ("MSGOTHIC.TTF must be valid": an
  // error here when it cannot be found or does not look like a font, logged
  // at first use when it does not parse); another face that is missing or
  // does not parse is replaced by MS Gothic.
  static Result<BuiltinFaces> load();
};

// The file of a font family through fontconfig; an error when fontconfig's
// best match is another family.
Result<std::string> find_font_family_file(const char* family);

class FontRegistry {
 public:
  static constexpr std::string_view kDefaultFontName = "MS Gothic";

  // A registry without faces: every id resolves to nothing until
  // set_builtin_faces (or create) gives it the built-in faces.
  FontRegistry() = default;
  // A registry with the built-in faces.
  static Result<FontRegistry> create();
  void set_builtin_faces(BuiltinFaces faces);
  bool has_builtin_faces() const { return default_face != nullptr; }

  std::optional<std::string> font_name_by_id(std::int32_t id) const;
  void set_current_font_name(std::string_view name) { current_font_name = std::string(name); }
  FaceRef resolve_font(std::int32_t id) const;
  FaceChain face_chain_for(std::int32_t id) const;
  // The same into an existing chain, reusing its memory.
  void fill_face_chain(std::int32_t id, FaceChain& chain) const;
  std::int32_t custom_count() const { return static_cast<std::int32_t>(custom_faces.size()); }

  // Fields in order.
  std::vector<FontFace> custom_faces;
  std::vector<FontFace> fallback_faces;
  std::string current_font_name{kDefaultFontName};
  FaceRef default_face;
  FaceRef gothic_face;
  FaceRef mincho_face;
  FaceRef pgothic_face;
  FaceRef pmincho_face;
  std::int32_t current_font_id = -2;
  bool system_fallbacks_scanned = false;
  bool system_font = false;  // the --system-font switch
  // Drawn glyphs of the slot rasteriser (shared by copies of the registry).
  std::shared_ptr<GlyphTileCache> glyph_tiles = std::make_shared<GlyphTileCache>();
};

// Whether `name` names the face: its family name, file name or file stem,
// ASCII case-insensitively and at equal byte length.
bool font_name_eq(const FontFace& face, std::string_view name);

// ASCII case-insensitive equality at equal length (only A-Z fold).
bool ascii_name_eq(std::string_view a, std::string_view b);

}  // namespace velk
