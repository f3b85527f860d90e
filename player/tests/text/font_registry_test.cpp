#include "text/font_registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "text/font_scan.hpp"
#include "text_fixtures.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

using test::builtin_registry;

// A registry with two custom faces, each a separately parsed copy of a
// built-in font so that faces can be told apart by identity.
FontRegistry registry_with_customs() {
  FontRegistry r = builtin_registry();
  for (const char* name : {"Foo Sans", "Bar"}) {
    auto bytes = read_font_bytes(test::ipa_gothic_path());
    EXPECT_TRUE(bytes.has_value());
    auto face = Face::parse(std::move(*bytes));
    EXPECT_TRUE(face.has_value());
    r.custom_faces.push_back({name, std::string(name) == "Bar" ? "bar.otf" : "Foo.ttf", *face});
  }
  return r;
}

TEST(FontRegistry, BuiltinFacesAreDistinctAndGothicIsTheDefault) {
  const FontRegistry& r = builtin_registry();
  ASSERT_TRUE(r.has_builtin_faces());
  EXPECT_EQ(r.default_face, r.gothic_face);
  EXPECT_NE(r.gothic_face, r.mincho_face);
  EXPECT_NE(r.gothic_face, r.pgothic_face);
  EXPECT_NE(r.mincho_face, r.pmincho_face);
  EXPECT_NE(r.gothic_face->glyph_id(U'あ'), 0);
}

TEST(FontRegistry, ResolvesEveryIdRange) {
  FontRegistry r = registry_with_customs();
  struct Case {
    std::int32_t id;
    FaceRef expected;
  };
  const Case cases[] = {
      {-5, r.pmincho_face},        {-4, r.pgothic_face},        {-3, r.mincho_face},
      {-2, r.gothic_face},         {-1, r.gothic_face},  // current name "MS Gothic"
      {0, r.custom_faces[0].face}, {1, r.custom_faces[1].face}, {2, r.gothic_face},
      {3, r.gothic_face},          {-6, r.gothic_face},         {INT32_MIN, r.gothic_face},
      {INT32_MAX, r.gothic_face},
  };
  for (const Case& c : cases) EXPECT_EQ(r.resolve_font(c.id), c.expected) << "id " << c.id;
}

TEST(FontRegistry, CurrentFontByName) {
  FontRegistry r = registry_with_customs();
  struct Case {
    const char* name;
    std::int32_t current_id;
    FaceRef expected;
  };
  const Case cases[] = {
      {"ms gothic", -3, r.gothic_face},
      {"MS GOTHIC", -3, r.gothic_face},
      {"MS  Gothic", -3, r.mincho_face},  // two spaces: no built-in name, falls back by id
      {"ms pmincho", -2, r.pmincho_face},
      {"\xEF\xBC\xAD\xEF\xBC\xB3 \xE6\x98\x8E\xE6\x9C\x9D", -2, r.mincho_face},  // ＭＳ 明朝
      {"\xEF\xBC\xAD\xEF\xBC\xB3 \xEF\xBC\xB0\xE3\x82\xB4\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF", -2,
       r.pgothic_face},  // ＭＳ Ｐゴシック
      {"foo sans", -2, r.custom_faces[0].face},
      {"FOO.TTF", -2, r.custom_faces[0].face},
      {"foo", -2, r.custom_faces[0].face},
      {"fonts/foo.ttf", -2, r.custom_faces[0].face},
      {"C:\\fonts\\BAR.otf", -2, r.custom_faces[1].face},
      {"nothing", -4, r.pgothic_face},
      {"nothing", 0, r.gothic_face},  // a custom id does not count here
      {"", -5, r.pmincho_face},
  };
  for (const Case& c : cases) {
    r.set_current_font_name(c.name);
    r.current_font_id = c.current_id;
    EXPECT_EQ(r.resolve_font(-1), c.expected) << c.name;
  }
}

TEST(FontRegistry, FontNameById) {
  FontRegistry r = registry_with_customs();
  r.set_current_font_name("Custom");
  EXPECT_EQ(r.font_name_by_id(-5), "MS PMincho");
  EXPECT_EQ(r.font_name_by_id(-4), "MS PGothic");
  EXPECT_EQ(r.font_name_by_id(-3), "MS Mincho");
  EXPECT_EQ(r.font_name_by_id(-2), "MS Gothic");
  EXPECT_EQ(r.font_name_by_id(-1), "Custom");
  EXPECT_EQ(r.font_name_by_id(1), "Bar");
  EXPECT_EQ(r.font_name_by_id(2), std::nullopt);
  EXPECT_EQ(r.font_name_by_id(-6), std::nullopt);
  r.set_current_font_name("");
  EXPECT_EQ(r.font_name_by_id(-1), std::nullopt);
}

TEST(FontRegistry, FontNameEqNeedsEqualLengths) {
  const FontFace face{"Foo Sans", "Foo.ttf", nullptr};
  EXPECT_TRUE(font_name_eq(face, "FOO SANS"));
  EXPECT_TRUE(font_name_eq(face, "foo.ttf"));
  EXPECT_TRUE(font_name_eq(face, "Foo"));
  EXPECT_FALSE(font_name_eq(face, "Foo Sans "));
  EXPECT_FALSE(font_name_eq(face, "Fo"));
  const FontFace dotted{"X", ".hidden", nullptr};
  EXPECT_TRUE(font_name_eq(dotted, ".HIDDEN"));  // a leading dot is no extension
}

TEST(FaceChain, FallsBackToTheFirstFaceWithTheGlyph) {
  // A Latin-only custom face as the primary: a kana comes from the built-in
  // Gothic face, a character missing everywhere from the primary face.
  FontRegistry r = builtin_registry();
  auto latin_path = find_font_family_file("DejaVu Sans");
  if (!latin_path) GTEST_SKIP() << "DejaVu Sans is not installed";
  auto bytes = read_font_bytes(*latin_path);
  ASSERT_TRUE(bytes.has_value());
  auto latin = Face::parse(std::move(*bytes));
  ASSERT_TRUE(latin.has_value());
  r.custom_faces.push_back({"DejaVu Sans", "DejaVuSans.ttf", *latin});

  const FaceChain chain = r.face_chain_for(0);
  EXPECT_EQ(chain.primary, *latin);
  ASSERT_EQ(chain.fallbacks.size(), 5u);
  EXPECT_EQ(chain.glyph_for(U'A'), latin->get());
  EXPECT_EQ(chain.glyph_for(U'あ'), r.gothic_face.get());
  EXPECT_EQ(chain.glyph_for(U'\U000F0000'), latin->get());  // private use: nobody has it
  // The chain does not depend on the id.
  EXPECT_EQ(r.face_chain_for(-3).fallbacks, chain.fallbacks);
  EXPECT_EQ(r.face_chain_for(-3).glyph_for(U'A'), r.mincho_face.get());
}

TEST(Face, RefusesMalformedBytes) {
  EXPECT_FALSE(Face::parse({}).has_value());
  EXPECT_FALSE(Face::parse(std::vector<std::uint8_t>(100, 0)).has_value());
  // A collection header that claims no fonts.
  std::vector<std::uint8_t> ttc = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(Face::parse(ttc).has_value());
}

TEST(Face, GlyphCacheReusesAndStaysBounded) {
  auto bytes = read_font_bytes(test::ipa_gothic_path());
  ASSERT_TRUE(bytes.has_value());
  auto face = Face::parse(std::move(*bytes));
  ASSERT_TRUE(face.has_value());
  const Face& f = **face;
  const std::uint16_t id = f.glyph_id(U'漢');
  const GlyphBitmap a = f.rasterize(id, 24.0f, true);
  const GlyphBitmap b = f.rasterize(id, 24.0f, true);
  EXPECT_EQ(a.coverage, b.coverage);  // the same cached pixels
  EXPECT_EQ(f.cached_glyphs(), 1u);
  EXPECT_EQ(f.rasterize(id, 24.0f, false).coverage, nullptr);
  // Large glyphs in many sizes: the cache drops old ones within its budget.
  for (int px = 100; px < 400; ++px) f.rasterize(id, static_cast<float>(px), true);
  EXPECT_LE(f.cached_bytes(), Face::kCacheBudget);
  EXPECT_LT(f.cached_glyphs(), 300u);
}

// A face opened on first use draws exactly what the same file parsed from
// memory draws, and is not opened until asked.
TEST(Face, OpenedOnFirstUseGivesTheSamePixels) {
  auto bytes = read_font_bytes(test::ipa_gothic_path());
  ASSERT_TRUE(bytes.has_value());
  const FaceRef eager = *Face::parse(std::move(*bytes));
  const FaceRef lazy = Face::open_on_first_use(test::ipa_gothic_path(), "", nullptr);
  EXPECT_FALSE(lazy->opened());
  EXPECT_EQ(lazy->ascent(), eager->ascent());
  EXPECT_TRUE(lazy->opened());
  EXPECT_EQ(lazy->descent(), eager->descent());
  for (char32_t ch : {U'A', U'あ', U'漢', U'。', U' ', char32_t{0x10FFFF}}) {
    const std::uint16_t id = eager->glyph_id(ch);
    ASSERT_EQ(lazy->glyph_id(ch), id);
    EXPECT_EQ(lazy->advance(id), eager->advance(id));
    const GlyphBitmap a = lazy->rasterize(id, 23.75f, true);
    const GlyphBitmap b = eager->rasterize(id, 23.75f, true);
    EXPECT_EQ(std::tie(a.width, a.height, a.left, a.bottom, a.advance),
              std::tie(b.width, b.height, b.left, b.bottom, b.advance));
    EXPECT_TRUE(std::ranges::equal(a.pixels(), b.pixels())) << static_cast<std::uint32_t>(ch);
  }
}

// A file that looks like a font at start-up but does not parse: its stand-in
// answers, or, without one, a face without glyphs; the error is logged once
// with its context.
TEST(Face, AFileThatFailsOnFirstUseFallsBackAndIsLogged) {
  test::TempDir dir;
  const std::string broken = (dir.path() / "broken.ttf").string();
  {
    std::ofstream out(broken, std::ios::binary);
    out.write("\0\1\0\0", 4);
    out << std::string(200, 'x');
  }
  EXPECT_TRUE(Face::check_file(broken).has_value());
  const std::string not_font = (dir.path() / "notes.ttf").string();
  std::ofstream(not_font) << "hello, world";
  struct Case {
    std::string path;
    ErrorKind kind;
  };
  for (const Case& c : {Case{not_font, ErrorKind::InvalidData}, Case{"/nonexistent/x.ttf", ErrorKind::Io}}) {
    auto checked = Face::check_file(c.path);
    ASSERT_FALSE(checked.has_value()) << c.path;
    EXPECT_EQ(checked.error().kind(), c.kind) << c.path;
  }

  std::vector<std::string> errors;
  ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view m) {
    if (level == LogLevel::Error) errors.emplace_back(m);
  });
  const FaceRef gothic = builtin_registry().gothic_face;
  const FaceRef covered = Face::open_on_first_use(broken, "", gothic);
  EXPECT_EQ(covered->glyph_id(U'あ'), gothic->glyph_id(U'あ'));
  EXPECT_EQ(covered->ascent(), gothic->ascent());
  EXPECT_TRUE(errors.empty());  // a stand-in face's failure is silent

  const FaceRef bare = Face::open_on_first_use(broken, "MSGOTHIC.TTF must be valid", nullptr);
  EXPECT_EQ(bare->glyph_id(U'あ'), 0);
  EXPECT_GT(bare->ascent() - bare->descent(), 0.0f);
  EXPECT_EQ(bare->rasterize(0, 24.0f, true).pixels().size(), 0u);
  EXPECT_EQ(bare->advance(0), 0.0f);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("MSGOTHIC.TTF must be valid"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("cannot parse " + broken), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("not a readable font"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace velk
