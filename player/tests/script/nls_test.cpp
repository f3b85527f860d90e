/*
 * Checks the conversion between legacy script encodings and UTF-8: parsing an encoding option,
 * printing its name, decoding bytes and encoding text. Decoding is driven by a table of literal
 * byte strings, then the GB18030 lookup functions are compared with iconv over whole ranges of
 * codes. Decoding never fails outright in these cases: bad input yields U+FFFD in the text and
 * sets a flag. Encoding has no such flag, and a character the target cannot hold becomes a decimal
 * character reference.
 */
#include "script/nls.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <set>

#include "script/gb18030.hpp"

namespace velk {
namespace {

// Letter case and a hyphen or underscore make no difference in the accepted spellings, and GB2312
// and GB18030 both select the one GBK value.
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
  // A space is not accepted as a separator, and cp932 is refused as an option name although the
  // decoder follows that table for Shift_JIS. The message must quote the input unchanged, even
  // when it is empty.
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
  // Inputs holding a zero byte need the constructor that takes a length, since a plain literal
  // would stop at the zero. Literals are split before letters such as A because a hex escape would
  // swallow them as further digits.
  std::string bytes;
  std::string text;
  bool malformed;
};

// A byte order mark wins over the requested encoding and is dropped from the text. After an error,
// decoding resumes as early as it can: 81 30 81 41 gives U+FFFD for the first byte, a plain 0,
// then the valid pair 81 41. A four-byte sequence cut off by the end of input gives a single
// U+FFFD instead.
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
      {"gbk 0x80 is the euro sign", Nls::GBK, "\x80", "\xE2\x82\xAC", false},
      {"gbk A2E3 is the euro sign too", Nls::GBK, "\xA2\xE3", "\xE2\x82\xAC", false},
      {"gbk vertical comma (GB18030-2022)", Nls::GBK, "\xA6\xD9", "\xEF\xB8\x90", false},
      {"gbk FE51 stays private-use", Nls::GBK, "\xFE\x51", "\xEE\xA0\x96", false},
      {"gb18030 four bytes: U+0080", Nls::GBK, "\x81\x30\x81\x30", "\xC2\x80", false},
      {"gb18030 four bytes: U+3401", Nls::GBK, "\x81\x39\xEF\x30", "\xE3\x90\x81", false},
      {"gb18030 four bytes: pointer 7457", Nls::GBK, "\x81\x35\xF4\x37", "\xEE\x9F\x87", false},
      {"gb18030 four bytes: U+10000", Nls::GBK, "\x90\x30\x81\x30", "\xF0\x90\x80\x80", false},
      {"gb18030 four bytes: U+10FFFF", Nls::GBK, "\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF", false},
      {"gb18030 four bytes between the planes", Nls::GBK, "\x84\x31\xA5\x30", "\xEF\xBF\xBD", true},
      {"gb18030 four bytes past U+10FFFF", Nls::GBK, "\xE3\x32\x9A\x36", "\xEF\xBF\xBD", true},
      {"gb18030 bad third byte: the rest read afresh", Nls::GBK,
       "\x81\x30"
       "A",
       "\xEF\xBF\xBD"
       "0A",
       true},
      {"gb18030 bad fourth byte: the rest read afresh", Nls::GBK,
       "\x81\x30\x81"
       "A",
       "\xEF\xBF\xBD"
       "0\xE4\xB8\x84",
       true},
      {"gb18030 cut at the end is one error", Nls::GBK, "x\x81\x30\x81", "x\xEF\xBF\xBD", true},
      {"gbk 0xFF", Nls::GBK, "\xFF", "\xEF\xBF\xBD", true},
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
    // Text and flag are checked separately, so a decoder that repairs the text but forgets to
    // report the damage still fails.
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.malformed, c.malformed) << c.name;
  }
}

// The decoder's tables against the system's GB18030 converter: every two-byte
// pair and every four-byte sequence of the Basic Multilingual Plane that the
// converter maps decodes to the same character, but for the pairs where the web
// index keeps private-use code points.
TEST(Nls, Gb18030AgreesWithTheSystemConverter) {
  // Naming the byte order keeps iconv from writing a byte order mark, which would take up four
  // bytes of the output.
  iconv_t cd = iconv_open("UTF-32LE", "GB18030");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // Returns the single code point the bytes stand for, or 0 when iconv rejects them or writes
  // anything but one code point. The bytes are taken by value because iconv wants a non-const
  // pointer.
  auto convert = [&](std::string bytes) -> char32_t {
    std::array<uint8_t, 8> out{};
    char* src = bytes.data();
    size_t src_left = bytes.size();
    char* dst = reinterpret_cast<char*>(out.data());
    size_t dst_left = out.size();
    // Null buffers reset the descriptor to its initial state, so an earlier rejected sequence
    // cannot affect this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // The buffer has room for two code points, so four bytes left over means exactly one was
    // written.
    if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || dst_left != 4) return 0;
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
  };
  const std::set<uint32_t> web_private_use = {0xFE51, 0xFE52, 0xFE53, 0xFE6C, 0xFE76, 0xFE91};
  int pairs = 0;
  for (uint32_t lead = 0x81; lead <= 0xFE; ++lead) {
    for (uint32_t trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      // Each lead byte owns 190 trails: 0x40 to 0x7E take 0 to 62, and 0x80 to 0xFE take 63 to
      // 189, closing the gap at 0x7F. C4 E3 gives 67 * 190 + 162 = 12892.
      uint32_t pointer = (lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41);
      char32_t system = convert({static_cast<char>(lead), static_cast<char>(trail)});
      if (web_private_use.contains(lead << 8 | trail)) {
        // These pairs are held only to a lower bound, the start of the private-use area, because
        // the converter's answer differs here.
        EXPECT_GE(gb18030_index_code_point(pointer), 0xE000u);
        continue;
      }
      ASSERT_EQ(gb18030_index_code_point(pointer), system) << std::hex << lead << " " << trail;
      ++pairs;
    }
  }
  // 126 lead bytes times 190 trails make 23940 pairs, less the six handled above; the count shows
  // that no others were skipped.
  EXPECT_EQ(pairs, 23940 - 6);
  int agreed = 0;
  for (uint32_t pointer = 0; pointer < 39420; ++pointer) {
    uint32_t p = pointer;
    std::string bytes(4, '\0');
    // The pointer is split into mixed-radix digits from the last byte backwards, with bases 10,
    // 126 and 10. 7457 gives 7, 115, 5 and 0, so the bytes are 81 35 F4 37, the same sequence as
    // in the decode table.
    bytes[3] = static_cast<char>(0x30 + p % 10), p /= 10;
    bytes[2] = static_cast<char>(0x81 + p % 126), p /= 126;
    bytes[1] = static_cast<char>(0x30 + p % 10), p /= 10;
    bytes[0] = static_cast<char>(0x81 + p);
    char32_t system = convert(bytes);
    if (system == 0) continue;  // sequences that GB18030-2022 left unmapped
    ASSERT_EQ(gb18030_ranges_code_point(pointer), system) << pointer;
    ++agreed;
  }
  // Skipped sequences are capped at 18, so a converter that rejected everything could not make the
  // loop pass without comparing anything.
  EXPECT_GE(agreed, 39420 - 18);
  iconv_close(cd);
}

TEST(Nls, Encode) {
  for (Nls nls : {Nls::ShiftJIS, Nls::GBK, Nls::UTF8}) EXPECT_EQ(nls_encode(nls, "A"), "A");
  // The reference holds the code point in decimal: U+00E9 is 233.
  EXPECT_EQ(nls_encode(Nls::ShiftJIS, "\xC3\xA9"), "&#233;");
  EXPECT_EQ(nls_encode(Nls::ShiftJIS, "\xE3\x81\x82x"), "\x82\xA0x");
  EXPECT_EQ(nls_encode(Nls::GBK, "\xE4\xBD\xA0"), "\xC4\xE3");
  // Two-byte GBK only: a character that needs four bytes becomes a reference.
  EXPECT_EQ(nls_encode(Nls::GBK, "\xE3\x90\x81"), "&#13313;");
  // One reference stands for the whole character U+1F600, not one for each half of a surrogate
  // pair, and the ASCII around it is untouched.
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
