#include "text/markup.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

std::vector<TextToken> chars(std::u32string_view s) {
  std::vector<TextToken> out;
  for (char32_t c : s) out.push_back(CharToken{c});
  return out;
}

std::vector<TextToken> join(std::vector<std::vector<TextToken>> parts) {
  std::vector<TextToken> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Markup, Tokenises) {
  struct Case {
    const char* what;
    const char* text;
    std::uint8_t tags, ruby, brace;
    std::vector<TextToken> expected;
  };
  const std::vector<Case> cases = {
      {"plain", "あい\nう", 1, 2, 2, chars(U"あい\nう")},
      {"ruby mode 0", "[かな|仮名]", 0, 0, 0, chars(U"[かな|仮名]")},
      {"ruby mode 1 keeps the base", "[かな|仮名]", 0, 1, 0, chars(U"仮名")},
      {"ruby mode 2", "a[かな|仮名]b", 0, 2, 0,
       join({chars(U"a"), {RubyToken{U"かな", U"仮名"}}, chars(U"b")})},
      {"ruby mode 3 acts as 2", "[x|y]", 0, 3, 0, {RubyToken{U"x", U"y"}}},
      {"empty ruby and base", "[|]", 0, 2, 0, {RubyToken{U"", U""}}},
      {"mode 1 with empty base", "[a|]", 0, 1, 0, {}},
      {"] before |: no group", "[a]b|c]", 0, 2, 0, chars(U"[a]b|c]")},
      {"open group at the end", "[ab|cd", 0, 2, 0, chars(U"[ab|cd")},
      {"| last", "[ab|", 0, 2, 0, chars(U"[ab|")},
      {"[ last", "ab[", 0, 2, 0, chars(U"ab[")},
      {"markup inside ruby is plain", "[{1}|<g>]", 1, 2, 2, {RubyToken{U"{1}", U"<g>"}}},
      {"brace event", "{5}", 0, 0, 2, {EventToken{500}}},
      {"brace click pause", "{}{0}", 0, 0, 2, {EventToken{-1}, EventToken{-1}}},
      {"brace with a letter", "{12a}", 0, 0, 2, chars(U"{12a}")},
      {"eleven nines", "{99999999999}", 0, 0, 2, {EventToken{-1}}},
      {"capped", "{30000000}", 0, 0, 2, {EventToken{2147483647}}},
      {"brace mode 1 drops", "a{5}b", 0, 0, 1, chars(U"ab")},
      {"brace mode 0", "{5}", 0, 0, 0, chars(U"{5}")},
      {"unclosed brace", "x{12", 0, 0, 2, chars(U"x{12")},
      {"tag", "<ab<c>", 1, 0, 0, {TagToken{"ab<c"}}},
      {"empty tag", "<>", 1, 0, 0, {TagToken{""}}},
      {"unclosed tag", "<abc", 1, 0, 0, chars(U"<abc")},
      {"tags off", "<ab>", 0, 0, 0, chars(U"<ab>")},
      {"utf-8 tag", "<外字>", 1, 0, 0, {TagToken{"外字"}}},
      {"strays", "]|}>", 1, 2, 2, chars(U"]|}>")},
      {"malformed utf-8", "a\xE3\x81", 0, 0, 0, chars(U"a\uFFFD")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokenize_markup(c.text, c.tags, c.ruby, c.brace), c.expected) << c.what;
}

}  // namespace
}  // namespace velk
