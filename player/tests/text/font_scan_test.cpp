/*
 * Checks how a display name is picked from a font's "name" table and how folders of fonts are
 * loaded into a FontRegistry. The first half builds tiny sfnt files in memory, byte by byte, so
 * that each case controls the exact records best_font_name reads. The second half writes good and
 * broken fonts into temporary folders, runs scan_font_dirs, then looks at the registry and at the
 * captured log lines. The good fonts there are copies of the IPA Gothic file, so that file must be
 * readable.
 */
#include "text/font_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "text_fixtures.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

// [SECTION] "name" table fixtures

struct NameRecord {
  std::uint16_t platform;
  std::uint16_t encoding;
  std::uint16_t language;
  std::uint16_t name_id;
  std::vector<std::uint8_t> text;
};

// Big-endian, as sfnt files store their numbers. The casts cut off everything above the low 16
// bits, so 0x10001 is written as 00 01.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

std::vector<std::uint8_t> utf16be(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) put16(out, c);
  return out;
}

// An sfnt holding only a "name" table (inside a one-font collection when asked).
std::vector<std::uint8_t> name_font(const std::vector<NameRecord>& records, bool collection = false) {
  std::vector<std::uint8_t> table;
  put16(table, 0);
  put16(table, static_cast<std::uint32_t>(records.size()));
  // The string storage starts after 6 header bytes and 12 bytes per record, so with two records it
  // begins at byte 30 of the table.
  put16(table, static_cast<std::uint32_t>(6 + 12 * records.size()));
  std::vector<std::uint8_t> storage;
  for (const NameRecord& r : records) {
    put16(table, r.platform);
    put16(table, r.encoding);
    put16(table, r.language);
    put16(table, r.name_id);
    put16(table, static_cast<std::uint32_t>(r.text.size()));
    // The offset counts from the start of the storage and is taken before the text is appended:
    // the first record gets 0, the second the length of the first text. Appending first would
    // point each record past its own text.
    put16(table, static_cast<std::uint32_t>(storage.size()));
    storage.insert(storage.end(), r.text.begin(), r.text.end());
  }
  table.insert(table.end(), storage.begin(), storage.end());

  std::vector<std::uint8_t> file;
  // The collection header is 16 bytes: tag, version, font count and one font offset. The font's
  // own directory follows directly.
  const std::uint32_t start = collection ? 16 : 0;
  if (collection) {
    file = {'t', 't', 'c', 'f', 0, 1, 0, 0};
    put32(file, 1);
    put32(file, start);
  }
  put32(file, 0x00010000);
  put16(file, 1);
  put16(file, 16), put16(file, 0), put16(file, 0);
  file.insert(file.end(), {'n', 'a', 'm', 'e'});
  put32(file, 0);
  // Table offsets count from the start of the whole file, even inside a collection: 12 header
  // bytes and one 16-byte table entry give 28 for a plain font and 16 + 28 = 44 in a collection.
  put32(file, start + 12 + 16);
  put32(file, static_cast<std::uint32_t>(table.size()));
  file.insert(file.end(), table.begin(), table.end());
  return file;
}

// Name ids follow OpenType: 1 is the family, 2 the subfamily, 4 the full name and 16 the
// typographic family. The winning record is sometimes the first and sometimes a later one, so a
// reader that simply kept the first or the last record would fail.
TEST(BestFontName, ScoresRecords) {
  const auto en = utf16be(u"English Family");
  const auto ja = utf16be(u"日本語ファミリー");
  struct Case {
    const char* what;
    std::vector<NameRecord> records;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"mac family, high byte becomes ?", {{1, 0, 0, 1, {'C', 'a', 'f', 0xE9}}}, "Caf?"},
      {"japanese beats english", {{3, 1, 0x0411, 1, ja}, {3, 1, 0x0409, 1, en}}, "日本語ファミリー"},
      {"typographic family beats both",
       {{3, 1, 0x0411, 1, ja}, {3, 10, 0x0409, 16, utf16be(u"Typo")}, {3, 1, 0x0409, 1, en}},
       "Typo"},
      {"family beats full name", {{3, 1, 0x0409, 4, utf16be(u"Full")}, {1, 0, 0, 1, {'F', 'a', 'm'}}}, "Fam"},
      {"later equal score wins", {{0, 3, 0, 1, utf16be(u"One")}, {0, 3, 0, 1, utf16be(u"Two")}}, "Two"},
      {"odd utf-16 length rejected", {{3, 1, 0x0409, 1, {0, 'A', 0}}}, std::nullopt},
      {"lone surrogate rejected", {{3, 1, 0x0409, 1, {0xDC, 0x00}}}, std::nullopt},
      {"other name ids score -1 but still name the font",
       {{3, 1, 0x0409, 2, utf16be(u"Regular")}},
       "Regular"},
      {"a scored record beats them", {{3, 1, 0x0409, 2, utf16be(u"Regular")}, {1, 0, 0, 4, {'F'}}}, "F"},
      {"NULs and spaces trimmed",
       {{3, 1, 0x0409, 1, utf16be(std::u16string_view(u"\0 Name \0", 8))}},
       "Name"},
      {"blank rejected", {{1, 0, 0, 1, {' ', ' '}}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(best_font_name(name_font(c.records)), c.expected) << c.what;
}

TEST(BestFontName, CollectionsAndTruncation) {
  EXPECT_EQ(best_font_name(name_font({{1, 0, 0, 1, {'T', 'T', 'C'}}}, true)), "TTC");
  auto file = name_font({{1, 0, 0, 1, {'A'}}, {1, 0, 0, 1, {'B'}}});
  // Cut inside the second record: the walk ends and the name found is dropped.
  const std::size_t second_record = 12 + 16 + 6 + 12;
  // Leaves 46 + 4 = 50 bytes: the whole first record, four bytes of the second and none of the
  // string storage.
  file.resize(second_record + 4);
  EXPECT_EQ(best_font_name(file), std::nullopt);
  // Eleven bytes are one short of the 12-byte sfnt header.
  EXPECT_EQ(best_font_name(std::vector<std::uint8_t>(11, 0)), std::nullopt);
  // The collection declares zero fonts, and its offset of 16 points exactly at the end of the
  // file.
  std::vector<std::uint8_t> empty_ttc = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
  EXPECT_EQ(best_font_name(empty_ttc), std::nullopt);
}

// Zero bytes and spaces go from both ends, a byte outside ASCII becomes "?", and a name with
// nothing left counts as no name.
TEST(FontScan, DecodeMacName) {
  const std::vector<std::uint8_t> bytes = {0, ' ', 'A', 0x80, ' ', 0};
  EXPECT_EQ(decode_mac_name(bytes), "A?");
  EXPECT_EQ(decode_mac_name(std::vector<std::uint8_t>{0, ' '}), std::nullopt);
}

// The extension is compared without regard to case and must belong to a file name: "ttf" has none
// and "dir.ttf/" ends in an empty name. A byte that is not valid UTF-8 must simply not match.
TEST(FontScan, FontFileNames) {
  struct Case {
    const char* path;
    bool font;
  };
  for (const Case& c :
       {Case{"a/Foo.TTF", true}, Case{"b.otf", true}, Case{"x.TtC", true}, Case{"Foo.woff", false},
        Case{"ttf", false}, Case{"dir.ttf/", false}, Case{"a.\xFF", false}})
    EXPECT_EQ(is_font_file(c.path), c.font) << c.path;
  for (const char* name :
       {"msyh.ttc", "NotoSansCJK-Regular.ttc", "Source-Han-Sans.otf", "Droid Sans_Fallback.ttf"})
    EXPECT_TRUE(is_cjk_fallback_name(name)) << name;
  EXPECT_FALSE(is_cjk_fallback_name("arial.ttf"));
}

// [SECTION] Folder scans

struct LogLines {
  std::vector<std::string> lines;
  ScopedLogCapture capture{[this](LogLevel, std::string_view, std::string_view m) { lines.emplace_back(m); }};
  bool has(std::string_view part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != l.npos; });
  }
};

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> gothic_bytes() {
  auto bytes = read_font_bytes(test::ipa_gothic_path());
  // Throwing fails the calling test at once; an empty font would only make the later expectations
  // confusing.
  if (!bytes) throw std::runtime_error(bytes.error().alternate());
  return std::move(*bytes);
}

TEST(FontScan, GoodTruncatedAndLoopingFonts) {
  test::TempDir game;
  const fs::path font = game.path() / "font";
  fs::create_directories(font / "sub.ttf");  // a folder is skipped
  const auto bytes = gothic_bytes();
  write_file(font / "Good.TTF", bytes);
  write_file(font / "truncated.ttf", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4000));
  write_file(font / "empty.ttf", {});
  write_file(font / "notes.woff", bytes);
  // The link points at itself, so resolving it gives an error instead of a file. The scan has to
  // log that and go on.
  fs::create_symlink("loop.ttf", font / "loop.ttf");
  fs::create_symlink("Good.TTF", font / "alias.otf");  // a link to a good file loads it

  FontRegistry registry = test::builtin_registry();
  registry.current_font_id = 3;
  registry.set_current_font_name("");
  LogLines log;
  ASSERT_TRUE(scan_font_dirs(registry, game.path(), {}).has_value());
  ASSERT_EQ(registry.custom_faces.size(), 2u);
  for (const FontFace& f : registry.custom_faces) {
    EXPECT_EQ(f.family_name, "IPAゴシック");  // the Japanese family record wins
    // Glyph 0 is the "missing glyph" of a font, so any other id proves that the character map was
    // loaded.
    EXPECT_NE(f.face->glyph_id(U'あ'), 0);
  }
  EXPECT_TRUE(log.has("Font metadata skipped for " + (font / "loop.ttf").string()));
  EXPECT_TRUE(log.has("Warning: failed to load font " + (font / "truncated.ttf").string()));
  EXPECT_TRUE(log.has("Font scan done: loaded 2 custom font(s) from " + font.string()));
  EXPECT_FALSE(log.has("notes.woff"));
  // Id 3 was set before the scan, but only two custom faces were loaded, so the selection ends at
  // -2 and its name.
  EXPECT_EQ(registry.current_font_id, -2);
  EXPECT_EQ(registry.current_font_name, "MS Gothic");
}

TEST(FontScan, FolderNameCasesAndMissingFolder) {
  test::TempDir game;
  FontRegistry registry = test::builtin_registry();
  {
    LogLines log;
    ASSERT_TRUE(scan_font_dirs(registry, game.path(), {}).has_value());
    EXPECT_TRUE(log.has("Font scan skipped: no font dir under " + game.path().string()));
  }
  fs::create_directories(game.path() / "FONT");
  write_file(game.path() / "FONT" / "a.ttf", gothic_bytes());
  ASSERT_TRUE(scan_font_dirs(registry, game.path(), {}).has_value());
  EXPECT_EQ(registry.custom_faces.size(), 1u);
  EXPECT_EQ(registry.custom_faces[0].file_name, "a.ttf");
}

// An error in the game's folder ends the scan before the system part. The fallback list stays
// empty and the scanned flag stays unset, although a usable system file was offered.
TEST(FontScan, FontFolderThatIsAFileFails) {
  test::TempDir game;
  write_file(game.path() / "font", {1, 2, 3});
  FontRegistry registry = test::builtin_registry();
  registry.system_font = true;
  SystemFontSource system;
  system.files.push_back(test::ipa_gothic_path());
  EXPECT_FALSE(scan_font_dirs(registry, game.path(), system).has_value());
  EXPECT_TRUE(registry.fallback_faces.empty());
  EXPECT_FALSE(registry.system_fallbacks_scanned);
}

TEST(FontScan, SystemFallbacksStopAtTwelveAndSurviveLinkLoops) {
  test::TempDir fonts("system");
  const fs::path deep = fonts.path() / "a" / "b";
  fs::create_directories(deep);
  fs::create_directory_symlink("..", deep / "up");  // a folder loop
  const auto bytes = gothic_bytes();
  write_file(fonts.path() / "msyh.ttc", bytes);
  // Hard links give 14 further names without copying the font. Together with msyh.ttc that makes
  // 15 candidates for 12 places.
  for (int i = 0; i < 14; ++i)
    fs::create_hard_link(fonts.path() / "msyh.ttc", deep / fmt::format("simsun{}.ttf", i));
  write_file(fonts.path() / "arial.ttf", bytes);

  test::TempDir game("game");
  FontRegistry registry = test::builtin_registry();
  registry.system_font = true;
  LogLines log;
  ASSERT_TRUE(scan_font_dirs(registry, game.path(), {{fonts.path()}, {}}).has_value());
  EXPECT_EQ(registry.fallback_faces.size(), kMaxFallbackFaces);
  EXPECT_TRUE(registry.system_fallbacks_scanned);
  EXPECT_TRUE(log.has("System CJK fallback font scan done: loaded 12 font(s)"));
  for (const FontFace& f : registry.fallback_faces) EXPECT_NE(f.file_name, "arial.ttf");
  // The system part runs once per run.
  ASSERT_TRUE(scan_font_dirs(registry, game.path(), {{fonts.path()}, {}}).has_value());
  EXPECT_EQ(registry.fallback_faces.size(), kMaxFallbackFaces);
}

}  // namespace
}  // namespace velk
