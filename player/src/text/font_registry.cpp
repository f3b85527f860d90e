/*
 * Finds the four built-in faces through fontconfig and turns script font ids and names into faces.
 * BuiltinFaces::load runs the search once per process, and FontRegistry::create places its result
 * in the registry. resolve_font maps an id to one face: -2 to -5 are built-in, 0 and up index
 * custom_faces, and -1 means the current font, looked up by name. fill_face_chain puts that face
 * first and the registry's other faces behind it, and FaceChain::glyph_for walks the chain for one
 * that has the character.
 */
#include "text/font_registry.hpp"

#include <array>
#include <memory>
#include <mutex>

#include "text/font_scan.hpp"
#include "text/shared_fontconfig.hpp"

namespace velk {
namespace {

// [SECTION] Built-in faces

// The family fontconfig is asked for in place of each built-in face.
struct BuiltinStandIn {
  const char* family;  // fontconfig family
  const char* name;    // the built-in face it stands for
};
constexpr BuiltinStandIn kGothic{"IPAGothic", "MS Gothic"};
constexpr BuiltinStandIn kMincho{"IPAMincho", "MS Mincho"};
constexpr BuiltinStandIn kPGothic{"IPAPGothic", "MS PGothic"};
constexpr BuiltinStandIn kPMincho{"IPAPMincho", "MS PMincho"};

}  // namespace

FcConfig* shared_fontconfig() {
  // Each load reads every configuration file and font cache again, so it is
  // loaded once; it is given back at exit, where fontconfig's own tables would
  // otherwise stay behind unreachable.
  struct Destroy {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
  };
  static const std::unique_ptr<FcConfig, Destroy> config{FcInitLoadConfigAndFonts()};
  return config.get();
}

// fontconfig always answers with some font; only the family asked for counts.
Result<std::string> find_font_family_file(const char* family) {
  FcConfig* config = shared_fontconfig();
  if (config == nullptr) return fail(ErrorKind::NotFound, "fontconfig could not be initialised");
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  // FcFontMatch expects both substitutions done on the pattern: the configuration's rules first,
  // then the defaults for what is still unset.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  std::string path;
  if (match != nullptr) {
    bool family_matches = false;
    FcChar8* value = nullptr;
    // A font can carry several family names, for instance one per language, so every one is
    // compared.
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
      if (FcStrCmpIgnoreCase(value, reinterpret_cast<const FcChar8*>(family)) == 0) family_matches = true;
    }
    FcChar8* file = nullptr;
    // The string belongs to match, so it is copied into path before that pattern is destroyed.
    if (family_matches && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr)
      path = reinterpret_cast<const char*>(file);
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  if (path.empty()) return fail(ErrorKind::NotFound, "fontconfig finds no font of the family {}", family);
  return path;
}

namespace {

constexpr const char* kGothicMustBeValid = "MSGOTHIC.TTF must be valid";

// The stand-in's file through fontconfig, checked with a few bytes read; the
// face opens on first use. `fallback` answers for it should that fail.
Result<FaceRef> load_stand_in(const BuiltinStandIn& stand_in, const char* error_context, FaceRef fallback) {
  const std::string path =
      VELK_TRY_CONTEXT(find_font_family_file(stand_in.family), "no stand-in font for {}", stand_in.name);
  // Finds an unreadable file or a wrong header now, while the caller can still choose another
  // face; other damage shows only when the face opens.
  if (auto checked = Face::check_file(path); !checked) {
    if (checked.error().kind() == ErrorKind::InvalidData)
      return std::unexpected(std::move(checked).error().context(fmt::format("cannot parse {}", path)));
    return std::unexpected(std::move(checked).error().context(fmt::format("cannot read {}", path)));
  }
  return Face::open_on_first_use(path, error_context, std::move(fallback));
}

Result<BuiltinFaces> load_builtin_faces_uncached() {
  BuiltinFaces faces;
  auto gothic = load_stand_in(kGothic, kGothicMustBeValid, nullptr);
  if (!gothic) return std::unexpected(std::move(gothic).error().context(kGothicMustBeValid));
  faces.gothic = *gothic;
  // The others fall back to MS Gothic without a message, here or when they
  // fail to open on first use.
  faces.mincho = load_stand_in(kMincho, "", faces.gothic).value_or(faces.gothic);
  faces.pgothic = load_stand_in(kPGothic, "", faces.gothic).value_or(faces.gothic);
  faces.pmincho = load_stand_in(kPMincho, "", faces.gothic).value_or(faces.gothic);
  return faces;
}

// [SECTION] Names

// The four built-in names in ASCII and in Japanese (full-width M, S and P,
// one ASCII space).
struct BuiltinName {
  std::string_view ascii;
  std::string_view japanese;
  std::int32_t id;
};
constexpr std::array<BuiltinName, 4> kBuiltinNames{{
    {"MS Gothic", "\xEF\xBC\xAD\xEF\xBC\xB3 \xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF", -2},
    {"MS Mincho", "\xEF\xBC\xAD\xEF\xBC\xB3 \xE6\x98\x8E\xE6\x9C\x9D", -3},
    {"MS PGothic", "\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF",
     -4},
    {"MS PMincho", "\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE6\x98\x8E\xE6\x9C\x9D", -5},
}};

// Decodes each sequence and checks its value: E3 82 B4 gives 0x3, then 0xC2, then 0x30B4, which
// passes. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80             ? 1
                    : (b & 0xE0) == 0xC0 ? 2
                    : (b & 0xF0) == 0xE0 ? 3
                    : (b & 0xF8) == 0xF0 ? 4
                                         : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr std::array<char32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    // kMin, indexed by length, refuses overlong forms: C0 80 decodes to 0 with n 2, below 0x80.
    // Surrogates and values above 0x10FFFF are refused too.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The part before the last dot, when that dot is not the first character.
std::string_view file_stem(std::string_view name) {
  // a.b.ttf gives a.b, while .ttf stays whole.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The last component of a path with / and \ as separators.
std::string_view last_component(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace

Result<BuiltinFaces> BuiltinFaces::load() {
  static std::once_flag once;
  static std::optional<Result<BuiltinFaces>> loaded;
  // An error is kept as well, so a failed search is not repeated; each caller gets a copy whose
  // FaceRefs share the same faces.
  std::call_once(once, [] { loaded.emplace(load_builtin_faces_uncached()); });
  return *loaded;
}

bool ascii_name_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only; the bytes of Japanese names must match exactly, whatever the locale.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool font_name_eq(const FontFace& face, std::string_view name) {
  if (ascii_name_eq(face.family_name, name) || ascii_name_eq(face.file_name, name)) return true;
  const std::string_view stem = file_stem(face.file_name);
  // Lets a name given without its extension match, such as abc for abc.ttf; a stem that is not
  // valid UTF-8 is skipped.
  return valid_utf8(stem) && ascii_name_eq(stem, name);
}

// [SECTION] FontRegistry

Result<FontRegistry> FontRegistry::create() {
  FontRegistry registry;
  registry.set_builtin_faces(VELK_TRY(BuiltinFaces::load()));
  return registry;
}

void FontRegistry::set_builtin_faces(BuiltinFaces faces) {
  default_face = faces.gothic;
  gothic_face = faces.gothic;
  mincho_face = faces.mincho ? faces.mincho : faces.gothic;
  pgothic_face = faces.pgothic ? faces.pgothic : faces.gothic;
  pmincho_face = faces.pmincho ? faces.pmincho : faces.gothic;
}

std::optional<std::string> FontRegistry::font_name_by_id(std::int32_t id) const {
  switch (id) {
    case -5:
      return "MS PMincho";
    case -4:
      return "MS PGothic";
    case -3:
      return "MS Mincho";
    case -2:
      return "MS Gothic";
    case -1:
      if (current_font_name.empty()) return std::nullopt;
      return current_font_name;
    default:
      if (id >= 0 && id < custom_count()) return custom_faces[static_cast<std::size_t>(id)].family_name;
      return std::nullopt;
  }
}

FaceRef FontRegistry::resolve_font(std::int32_t id) const {
  auto builtin = [this](std::int32_t builtin_id) -> FaceRef {
    switch (builtin_id) {
      case -5:
        return pmincho_face;
      case -4:
        return pgothic_face;
      case -3:
        return mincho_face;
      default:
        return gothic_face;
    }
  };
  if (id >= -5 && id <= -2) return builtin(id);
  if (id >= 0 && id < custom_count()) return custom_faces[static_cast<std::size_t>(id)].face;
  // Ids outside the known ranges, such as -6 or an index past the last custom face, get the
  // default face instead of an error.
  if (id != -1) return default_face;

  const std::string_view name = current_font_name;
  for (const BuiltinName& b : kBuiltinNames) {
    // Built-in names are tried before the custom faces, so a custom face of the same name does not
    // replace them here. The Japanese form must match byte for byte.
    if (ascii_name_eq(b.ascii, name) || b.japanese == name) return builtin(b.id);
  }
  const std::string_view component = last_component(name);
  // In Shift-JIS the backslash byte 0x5C can be the second half of a character, so the component
  // left by such a cut is used only when it is valid UTF-8.
  const bool component_usable = valid_utf8(component);
  for (const FontFace& face : custom_faces) {
    // For a name such as fonts/abc.ttf the whole name is compared first, then abc.ttf; the first
    // custom face that fits either one wins.
    if (font_name_eq(face, name) || (component_usable && font_name_eq(face, component))) return face.face;
  }
  // The name fits nothing, so the current id decides if it is a built-in one.
  if (current_font_id >= -5 && current_font_id <= -2) return builtin(current_font_id);
  return default_face;
}

FaceChain FontRegistry::face_chain_for(std::int32_t id) const {
  FaceChain chain;
  fill_face_chain(id, chain);
  return chain;
}

void FontRegistry::fill_face_chain(std::int32_t id, FaceChain& chain) const {
  chain.primary = resolve_font(id);
  chain.fallbacks.clear();
  chain.fallbacks.reserve(custom_faces.size() + fallback_faces.size() + 4);
  // This order is the search order of glyph_for. The primary face may appear again, which costs a
  // second lookup but does not change the answer.
  for (const FontFace& f : custom_faces) chain.fallbacks.push_back(f.face);
  for (const FontFace& f : fallback_faces) chain.fallbacks.push_back(f.face);
  for (const FaceRef& f : {gothic_face, mincho_face, pgothic_face, pmincho_face}) {
    // glyph_for calls through each fallback unchecked, so absent built-in faces are left out.
    if (f) chain.fallbacks.push_back(f);
  }
}

const Face* FaceChain::glyph_for(char32_t ch) const {
  // Asking for a glyph opens a deferred face, so stopping at the first hit leaves the faces behind
  // it unopened by this call.
  if (primary && primary->glyph_id(ch) != 0) return primary.get();
  for (const FaceRef& f : fallbacks) {
    if (f->glyph_id(ch) != 0) return f.get();
  }
  // No face has the character, so the caller gets the primary face, or null when there is none.
  return primary.get();
}

}  // namespace velk
