/*
 * Fills the registry's custom and fallback faces from font files on disk. The game's font folder
 * is listed first; when system fonts are wanted, the system folders follow and then fontconfig's
 * files, until the fallback limit is reached. Both routes go through load_font_file, which reads
 * the bytes, picks a display name from them and then hands the buffer to Face::parse. The registry
 * is the shared state, and its system_fallbacks_scanned flag keeps the system scan from running
 * twice. Offsets and counts found in a font file are checked against the buffer before they are
 * used.
 */
#include "text/font_scan.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <set>

#include "text/shared_fontconfig.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace fs = std::filesystem;
namespace {

// [SECTION] Reading

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path, std::uintmax_t size) {
  // The limit is tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > Face::kMaxFileSize)
    return fail(ErrorKind::CapacityExceeded, "font file too large: {} bytes (at most {})", size,
                Face::kMaxFileSize);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, "cannot open {}", path.string());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The size was taken before the file was opened; a file that has shrunk since then gives fewer
  // bytes and is refused instead of being parsed with a zero-filled tail.
  if (static_cast<std::uint64_t>(in.gcount()) != size)
    return fail(ErrorKind::Io, "short read of {}", path.string());
  return bytes;
}

// Checks the form of the bytes: a lead byte that announces one to four bytes, then the right
// number of continuation bytes. An empty string passes.
bool is_valid_utf8(const std::string& s) {
  // Converting to a wide path and back fails on invalid sequences.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80             ? 1
                          : (b & 0xE0) == 0xC0 ? 2
                          : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4
                                               : 0;
    // A stray continuation byte gives n == 0, and a sequence cut off by the end of the string
    // fails the length test, which also keeps s[i + k] below in range.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Works byte by byte, so one three-byte character becomes three question marks.
std::string lossy(const std::string& s) {
  std::string out;
  for (char c : s) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
  return out;
}

// [SECTION] The "name" table

struct BigEndian {
  std::span<const std::uint8_t> data;
  std::optional<std::uint32_t> u16(std::size_t at) const {
    // Comparing `at` with the size first keeps the subtraction from wrapping around; writing it as
    // at + 2 > size could overflow for a huge offset.
    if (at > data.size() || data.size() - at < 2) return std::nullopt;
    return (std::uint32_t{data[at]} << 8) | data[at + 1];
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    if (at > data.size() || data.size() - at < 4) return std::nullopt;
    return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
           (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
  }
};

// The name id outweighs platform and language together: id 1 reaches at most 200 + 60 + 10 = 270,
// below the 300 that id 16 starts with, and id 4 at most 170. A Windows family name in Japanese
// (id 1, platform 3, encoding 1, language 0x0411) scores 270, the US English one 269.
std::int32_t name_score(std::uint32_t platform, std::uint32_t encoding, std::uint32_t language,
                        std::uint32_t name_id) {
  std::int32_t score = 0;
  if (name_id == 16) {
    score = 300;
  } else if (name_id == 1) {
    score = 200;
  } else if (name_id == 4) {
    score = 100;
  } else {
    return -1;
  }
  if (platform == 0) score += 40;
  if (platform == 1) score += 10;
  if (platform == 3) {
    score += (encoding == 1 || encoding == 10) ? 60 : 50;
    if (language == 0x0409) score += 9;
    if (language == 0x0411) score += 10;
  }
  return score;
}

// Expects a code point that is already combined, not half of a surrogate pair. U+3042 takes the
// three-byte branch and gives E3 81 82.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strict decoding: an odd byte count or an unpaired surrogate rejects the whole string, so the
// caller moves on to another name record instead of showing a damaged name.
std::optional<std::string> decode_utf16be(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = (char32_t{bytes[i]} << 8) | bytes[i + 1];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = (char32_t{bytes[i + 2]} << 8) | bytes[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D842 DFB7 becomes 0x10000 + (0x42 << 10) + 0x3B7 = 0x20BB7. The
      // extra step of i skips the low half.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(out, unit);
  }
  return out;
}

// Removes NULs, then white space, from both ends.
std::string trim_name(std::string s) {
  auto strip = [&s](auto&& is_trimmed) {
    std::size_t a = 0;
    std::size_t b = s.size();
    while (a < b && is_trimmed(s[a])) ++a;
    while (b > a && is_trimmed(s[b - 1])) --b;
    s = s.substr(a, b - a);
  };
  // NULs go first so that white space in front of a trailing NUL is exposed to the second pass; a
  // space followed by a NUL at the end is removed completely.
  strip([](char c) { return c == '\0'; });
  strip([](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
  return s;
}

// [SECTION] System fonts

constexpr std::array<std::string_view, 18> kCjkFallbackKeys{
    "simsun",       "simhei",     "msyh",        "microsoftyahei", "deng",           "mingliu",
    "msjh",         "pingfang",   "songti",      "heiti",          "hiraginosansgb", "notosanscjk",
    "notoserifcjk", "notosanssc", "notoserifsc", "sourcehansans",  "sourcehanserif", "droidsansfallback"};

// Asks fontconfig once per language and joins the answers, so a font has to cover just one of
// them. Without a configuration the list is empty.
std::vector<fs::path> fontconfig_cjk_files() {
  std::vector<fs::path> files;
  FcConfig* config = shared_fontconfig();
  if (config == nullptr) return files;
  std::set<std::string> seen;
  for (const char* lang : {"ja", "zh-cn", "zh-tw"}) {
    FcPattern* pattern = FcPatternCreate();
    FcLangSet* langs = FcLangSetCreate();
    FcLangSetAdd(langs, reinterpret_cast<const FcChar8*>(lang));
    FcPatternAddLangSet(pattern, FC_LANG, langs);
    FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* set = FcFontList(config, pattern, objects);
    if (set != nullptr) {
      for (int i = 0; i < set->nfont; ++i) {
        FcChar8* file = nullptr;
        // The file string belongs to the font set, so it is copied into `seen` and `files` before
        // the set is destroyed. The insert into `seen` drops a file reported for several languages
        // or, in a collection, for several faces.
        if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) == FcResultMatch && file != nullptr &&
            seen.insert(reinterpret_cast<const char*>(file)).second)
          files.emplace_back(reinterpret_cast<const char*>(file));
      }
      FcFontSetDestroy(set);
    }
    FcObjectSetDestroy(objects);
    FcLangSetDestroy(langs);
    FcPatternDestroy(pattern);
  }
  // Sorting makes the order independent of fontconfig's listing, which matters because the
  // fallback limit may cut the list short.
  std::sort(files.begin(), files.end());
  return files;
}

// Loads one system font into the fallback faces; false when it was not loaded.
bool load_fallback(FontRegistry& registry, const fs::path& path) {
  auto loaded = load_font_file(path);
  if (!loaded) {
    VELK_WARN(kTextLogTarget, "System font fallback skipped for {}: {}", path.string(), loaded.error());
    return false;
  }
  // An empty result needs no message here, as load_font_file has already logged the failures worth
  // reporting.
  if (!*loaded) return false;
  VELK_INFO(kTextLogTarget, "Loaded hidden system CJK fallback font '{}' from {}", (*loaded)->family_name,
            path.string());
  registry.fallback_faces.push_back(std::move(**loaded));
  return true;
}

// Walks the folders with an explicit stack instead of recursion, taking the last entry first. The
// fallback limit is tested in both loops, so a full registry stops the walk in the middle of a
// folder.
void scan_system_dirs(FontRegistry& registry, std::vector<fs::path> stack) {
  // A folder reached again through a link is not searched again, so link
  // loops end.
  std::set<fs::path> visited;
  while (!stack.empty() && registry.fallback_faces.size() < kMaxFallbackFaces) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    // canonical fails for a folder that does not exist, so a listed folder absent on this system
    // is passed over quietly.
    if (ec || !visited.insert(real).second) continue;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator() && registry.fallback_faces.size() < kMaxFallbackFaces;
         it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      if (fs::is_directory(path, ec)) {
        // Subfolders are pushed, not entered at once, so the matching files of the current folder
        // are loaded before those of its subfolders.
        stack.push_back(path);
      } else if (is_font_file(path) && is_cjk_fallback_name(path.filename().string())) {
        load_fallback(registry, path);
      }
    }
  }
}

void scan_system_fonts(FontRegistry& registry, const SystemFontSource& system) {
  // Set before the work starts, so a scan that finds nothing still counts as done and is not
  // repeated.
  registry.system_fallbacks_scanned = true;
  scan_system_dirs(registry, system.dirs);
  // The folders have had first claim on the fallback slots; these files get what is left. With 10
  // faces already loaded, two more can be added.
  for (const fs::path& file : system.files) {
    if (registry.fallback_faces.size() >= kMaxFallbackFaces) break;
    load_fallback(registry, file);
  }
  VELK_INFO(kTextLogTarget, "System CJK fallback font scan done: loaded {} font(s)",
            registry.fallback_faces.size());
}

// A path whose status cannot be read, for example for lack of permission, counts as absent.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// The first of font, Font and FONT that exists, else font.
fs::path font_folder(const fs::path& game_dir) {
  // The spellings matter on case-sensitive file systems, where they are different folders.
  for (const char* name : {"font", "Font", "FONT"}) {
    if (metadata_readable(game_dir / name)) return game_dir / name;
  }
  return game_dir / "font";
}

}  // namespace

Result<std::vector<std::uint8_t>> read_font_bytes(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(ErrorKind::Io, "cannot read {}: {}", path.string(), ec.message());
  return read_whole_file(path, size);
}

SystemFontSource SystemFontSource::from_platform() {
  SystemFontSource source;
  if (const char* windir = std::getenv("WINDIR"); windir != nullptr)
    source.dirs.push_back(fs::path(windir) / "Fonts");
  // Added even when WINDIR has supplied the same folder: the walk recognises it by its canonical
  // path and searches it once.
  source.dirs.emplace_back("C:\\Windows\\Fonts");
  source.files = fontconfig_cjk_files();
  return source;
}

bool is_font_file(const fs::path& path) {
  const std::string ext = path.extension().string();
  // extension() includes the dot, so a size below 2 means no extension or a bare dot.
  if (ext.size() < 2 || !is_valid_utf8(ext)) return false;
  const std::string_view e = std::string_view(ext).substr(1);
  return ascii_name_eq(e, "ttf") || ascii_name_eq(e, "otf") || ascii_name_eq(e, "ttc");
}

bool is_cjk_fallback_name(std::string_view file_name) {
  std::string normalised;
  // A name that is not valid UTF-8 leaves `normalised` empty, which matches no key.
  if (is_valid_utf8(std::string(file_name))) {
    for (char c : file_name) {
      // Dropping separators and folding case lets one key cover several spellings:
      // "Noto-Sans_CJK.ttc" becomes "notosanscjk.ttc", which contains "notosanscjk". The key may
      // stand anywhere in the name.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '-' || c == '_') continue;
      normalised += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  for (std::string_view key : kCjkFallbackKeys) {
    if (normalised.find(key) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> decode_mac_name(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += b < 0x80 ? static_cast<char>(b) : '?';
  out = trim_name(std::move(out));
  // A name that is blank after trimming is reported as no name, so it cannot win over a usable
  // record.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> best_font_name(std::span<const std::uint8_t> file) {
  const BigEndian be{file};
  if (file.size() < 12) return std::nullopt;
  std::size_t start = 0;
  if (file[0] == 't' && file[1] == 't' && file[2] == 'c' && file[3] == 'f') {
    // The 16-byte minimum guarantees that the read at offset 12, the first face's offset, has a
    // value to dereference.
    if (be.u32(8).value_or(0) == 0 || file.size() < 16) return std::nullopt;
    start = *be.u32(12);
    if (start >= file.size()) return std::nullopt;
  }
  const auto table_count = be.u16(start + 4);
  if (!table_count) return std::nullopt;
  // The table count comes from the file, so it is capped by the 16-byte records that could fit: a
  // 1000-byte file with start 0 allows at most 62.
  const std::size_t records = std::min<std::size_t>(*table_count, (file.size() - start) / 16);
  std::optional<std::size_t> name_at;
  std::size_t name_len = 0;
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t rec = start + 12 + i * 16;
    // Still needed after the cap, which ignores the 12 header bytes: in a 160-byte file the cap is
    // 10, but record 9 starts at 156 and would end at 172.
    if (rec + 16 > file.size()) break;
    if (file[rec] == 'n' && file[rec + 1] == 'a' && file[rec + 2] == 'm' && file[rec + 3] == 'e') {
      // Table offsets count from the start of the file even inside a collection, so `start` is not
      // added.
      name_at = *be.u32(rec + 8);
      name_len = *be.u32(rec + 12);
      break;
    }
  }
  if (!name_at || *name_at > file.size() || file.size() - *name_at < name_len) return std::nullopt;
  // Records are read up to the end of the file; strings must lie inside the table.
  const BigEndian table{file.subspan(*name_at)};
  const auto count = table.u16(2);
  const auto storage = table.u16(4);
  if (!count || !storage) return std::nullopt;

  std::int32_t best_score = -1;
  std::optional<std::string> best;
  for (std::size_t i = 0; i < *count; ++i) {
    // A 6-byte header precedes the 12-byte records, so record 2 starts at byte 30 of the table.
    const std::size_t rec = 6 + i * 12;
    // A record cut off by the end of the file ends the walk without a name.
    if (rec + 12 > table.data.size()) return std::nullopt;
    const std::uint32_t platform = *table.u16(rec);
    const std::uint32_t encoding = *table.u16(rec + 2);
    const std::uint32_t language = *table.u16(rec + 4);
    const std::uint32_t name_id = *table.u16(rec + 6);
    const std::uint32_t length = *table.u16(rec + 8);
    const std::uint32_t offset = *table.u16(rec + 10);
    const std::int32_t score = name_score(platform, encoding, language, name_id);
    // An equal score passes, so among equally ranked records the last usable one wins.
    if (score < best_score) continue;
    const std::size_t at = std::size_t{*storage} + offset;
    // String offsets are relative to the storage area, and the limit is the table's declared
    // length, not the end of the file.
    if (at > name_len || name_len - at < length) continue;
    const auto text = table.data.subspan(at, length);
    std::optional<std::string> decoded;
    if (platform == 0 || platform == 3) {
      decoded = decode_utf16be(text);
      if (decoded) decoded = trim_name(std::move(*decoded));
    } else if (platform == 1) {
      decoded = decode_mac_name(text);
    }
    if (!decoded || decoded->empty()) continue;
    // The score is raised after decoding has succeeded; a high-ranking record with broken text
    // therefore does not shut out a lower-ranking one that can be read.
    best_score = score;
    best = std::move(decoded);
  }
  return best;
}

Result<std::optional<FontFace>> load_font_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    VELK_WARN(kTextLogTarget, "Font metadata skipped for {}: {}", path.string(), ec.message());
    return std::optional<FontFace>();
  }
  // Folders and files with other extensions are turned away before being read, and without a log
  // line, since a font folder may hold anything.
  if (!fs::is_regular_file(status) || !is_font_file(path)) return std::optional<FontFace>();
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0) return std::optional<FontFace>();
  // A failed read leaves as an error, unlike the cases above, so the caller can log it with the
  // path.
  std::vector<std::uint8_t> bytes = VELK_TRY(read_whole_file(path, size));

  FontFace font;
  const std::string file_name = path.filename().string();
  font.file_name = is_valid_utf8(file_name) ? file_name : lossy(path.string());
  // The name has to be taken before Face::parse, because the buffer is moved into the face there.
  if (auto name = best_font_name(bytes)) {
    font.family_name = std::move(*name);
  } else {
    const std::string stem = path.stem().string();
    font.family_name = is_valid_utf8(stem) ? stem : font.file_name;
  }
  auto face = Face::parse(std::move(bytes));
  if (!face) {
    VELK_ERROR(kTextLogTarget, "Warning: failed to load font {}: {}", path.string(), face.error());
    return std::optional<FontFace>();
  }
  font.face = std::move(*face);
  return std::optional<FontFace>(std::move(font));
}

Result<void> scan_font_dirs(FontRegistry& registry, const fs::path& game_dir,
                            const SystemFontSource& system) {
  const fs::path folder = font_folder(game_dir);
  std::error_code ec;
  // A game without a font folder is normal: this is logged as information and the rest of the
  // function still runs.
  if (!metadata_readable(folder)) {
    VELK_INFO(kTextLogTarget, "Font scan skipped: no font dir under {}", game_dir.string());
  } else {
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ErrorKind::Io, "cannot read the font folder {}: {}", folder.string(), ec.message());
    std::size_t loaded = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ErrorKind::Io, "cannot read the font folder {}: {}", folder.string(), ec.message());
      const fs::path& path = it->path();
      auto font = load_font_file(path);
      if (!font) {
        // One unreadable file does not end the scan.
        VELK_ERROR(kTextLogTarget, "Font file skipped: {}: {}", path.string(), font.error());
        continue;
      }
      // Nothing loaded, for example a subfolder, which is not searched.
      if (!*font) continue;
      VELK_INFO(kTextLogTarget, "Loaded custom font face '{}' from {}", (*font)->family_name, path.string());
      // The position in this vector is the font id scripts use, so faces must be appended in load
      // order and not rearranged later.
      registry.custom_faces.push_back(std::move(**font));
      ++loaded;
    }
    VELK_INFO(kTextLogTarget, "Font scan done: loaded {} custom font(s) from {}", loaded, folder.string());
  }
  // Runs whether or not the game has a font folder. A folder that cannot be listed returns
  // earlier, leaving the system scan and the resets below undone.
  if (registry.system_font && !registry.system_fallbacks_scanned) scan_system_fonts(registry, system);
  registry.current_font_id = -2;
  if (registry.current_font_name.empty()) registry.current_font_name = FontRegistry::kDefaultFontName;
  return {};
}

Result<void> scan_font_dirs(FontRegistry& registry, const fs::path& game_dir) {
  // The same condition as in the overload above, tested early to spare the fontconfig queries;
  // when it is false, the empty source passed instead is not looked at.
  const bool system_wanted = registry.system_font && !registry.system_fallbacks_scanned;
  return scan_font_dirs(registry, game_dir,
                        system_wanted ? SystemFontSource::from_platform() : SystemFontSource{});
}

}  // namespace velk
