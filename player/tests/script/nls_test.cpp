#include "script/nls.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(Nls, OptionSpellings) {
  struct {
    const char* text;
    Nls nls;
  } accepted[] = {{"sjis", Nls::ShiftJIS},      {"SJIS", Nls::ShiftJIS},     {"Shift_JIS", Nls::ShiftJIS},
                  {"shift-jis", Nls::ShiftJIS}, {"shiftjis", Nls::ShiftJIS}, {"gbk", Nls::GBK},
                  {"GB2312", Nls::GBK},         {"gb18030", Nls::GBK},       {"utf8", Nls::UTF8},
                  {"UTF-8", Nls::UTF8}};
  for (auto c : accepted) {
    auto r = nls_from_str(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.nls) << c.text;
  }
  for (const char* bad : {"shift jis", "cp932", "", "Latin1"}) {
    auto r = nls_from_str(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("unknown NLS '{}', valid values: sjis, gbk, utf8", bad));
  }
}

TEST(Nls, Names) {
  EXPECT_EQ(fmt::format("{}", Nls::ShiftJIS), "ShiftJIS");
  EXPECT_EQ(fmt::format("{}", Nls::GBK), "GBK");
  EXPECT_EQ(fmt::format("{}", Nls::UTF8), "UTF8");
}

struct DecodeCase {
  const char* name;
  Nls nls;
  std::string bytes;
  std::string text;
  bool malformed;
};

TEST(Nls, Decode) {
  const std::vector<DecodeCase> cases = {
      {"utf8 bom overrides sjis", Nls::ShiftJIS,
       "\xEF\xBB\xBF"
       "A",
       "A", false},
      {"utf16le bom", Nls::GBK,
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       "A", false},
      {"utf16le bom over utf8", Nls::UTF8,
       std::string("\xFF\xFE"
                   "A\0",
                   4),
       "A", false},
      {"utf16be bom", Nls::ShiftJIS, std::string("\xFE\xFF\0A", 4), "A", false},
      {"bom alone", Nls::ShiftJIS, "\xFE\xFF", "", false},
      {"utf16 surrogate pair", Nls::UTF8, std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80",
       false},
      {"utf16 lone surrogate", Nls::UTF8, std::string("\xFF\xFE\x00\xDC", 4), "\xEF\xBF\xBD", true},
      {"utf16 odd byte", Nls::UTF8,
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       "A\xEF\xBF\xBD", true},
      {"sjis hiragana", Nls::ShiftJIS, "\x82\xA0", "\xE3\x81\x82", false},
      {"sjis half-width katakana", Nls::ShiftJIS, "\xB1", "\xEF\xBD\xB1", false},
      {"sjis NEC circled one (CP932 only)", Nls::ShiftJIS, "\x87\x40", "\xE2\x91\xA0", false},
      {"sjis wave dash 0x8160", Nls::ShiftJIS, "\x81\x60", "\xEF\xBD\x9E", false},
      {"sjis lone lead byte", Nls::ShiftJIS, "\x81", "\xEF\xBF\xBD", true},
      {"sjis 0x81 0x41 is a pair", Nls::ShiftJIS,
       "\x81"
       "A",
       "\xE3\x80\x81", false},
      {"sjis lead + ascii keeps ascii", Nls::ShiftJIS, "\x81 ", "\xEF\xBF\xBD ", true},
      {"sjis bad byte in text", Nls::ShiftJIS,
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b",
       true},
      {"gbk", Nls::GBK, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD", false},
      {"gbk lone lead", Nls::GBK, "x\xC4", "x\xEF\xBF\xBD", true},
      {"utf8 valid", Nls::UTF8, "\xE3\x81\x82", "\xE3\x81\x82", false},
      {"utf8 truncated sequence", Nls::UTF8,
       "\xE3\x81"
       "A",
       "\xEF\xBF\xBD"
       "A",
       true},
      {"utf8 overlong", Nls::UTF8, "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"utf8 surrogate encoded", Nls::UTF8, "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"ascii fast path", Nls::ShiftJIS, "plain", "plain", false},
  };
  for (const auto& c : cases) {
    DecodedText d = nls_decode(c.nls, c.bytes);
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.malformed, c.malformed) << c.name;
  }
}

TEST(Nls, Encode) {
  for (Nls nls : {Nls::ShiftJIS, Nls::GBK, Nls::UTF8}) EXPECT_EQ(nls_encode(nls, "A"), "A");
  EXPECT_EQ(nls_encode(Nls::ShiftJIS, "\xC3\xA9"), "&#233;");
  EXPECT_EQ(nls_encode(Nls::ShiftJIS, "\xE3\x81\x82x"), "\x82\xA0x");
  EXPECT_EQ(nls_encode(Nls::GBK, "\xE4\xBD\xA0"), "\xC4\xE3");
  EXPECT_EQ(nls_encode(Nls::GBK,
                       "a\xF0\x9F\x98\x80"
                       "b"),
            "a&#128512;b");
  EXPECT_EQ(nls_encode(Nls::UTF8, "\xC3\xA9"), "\xC3\xA9");
  // Round trip through Shift_JIS.
  std::string text = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF";
  EXPECT_EQ(nls_decode(Nls::ShiftJIS, nls_encode(Nls::ShiftJIS, text)).text, text);
}

}  // namespace
}  // namespace velk
