/*
 * Checks how text with ruby groups, brace events and angle tags is cut into tokens. A table fixes
 * the expected tokens for each mode and for broken markup, and long runs of openers check the
 * unmatched case. Finally, random texts go through tokenize_markup and through reference_tokens, a
 * slow and simple second reading of the same rules, and both must agree. Where a group is not
 * complete, its opener is expected to stay an ordinary character.
 */
#include "text/markup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace velk {
namespace {

// Builds the expected result for text without markup: one CharToken per code point, line feeds
// included.
std::vector<TextToken> chars(std::u32string_view s) {
  std::vector<TextToken> out;
  for (char32_t c : s) out.emplace_back(std::in_place_type<CharToken>, c);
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
    // The mode of each kind of markup; 0 leaves its characters as plain text. Ruby mode 1 keeps
    // only the base, and brace mode 1 drops the group without an event.
    std::uint8_t tags, ruby, brace;
    std::vector<TextToken> expected;
  };
  // A brace number is multiplied by 100, so {5} gives 500, and {30000000} would give 3000000000
  // and is capped at 2147483647. Empty braces, zero and the eleven-digit number all give -1. The
  // cut-off UTF-8 sequence at the end turns into a single U+FFFD.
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

// Long runs of unmatched openers stay plain characters, and each is looked at
// once (the fuzz target and the text benchmark time 64 KiB of them).
TEST(Markup, UnmatchedOpenersStayPlain) {
  for (char opener : {'<', '['}) {
    const std::string text(64 * 1024, opener);
    EXPECT_EQ(tokenize_markup(text, 1, 2, 2), chars(std::u32string(text.size(), char32_t(opener)))) << opener;
  }
  // A run of openers before one complete group: the first opener starts it.
  const std::vector<TextToken> ruby = {RubyToken{std::u32string(999, U'[') + U"a", U"b"}};
  // The first "[" opens the group and the other 999 become part of the ruby text.
  EXPECT_EQ(tokenize_markup(std::string(1000, '[') + "a|b]", 0, 2, 0), ruby);
  const std::vector<TextToken> tag = {TagToken{std::string(999, '<') + "g"}};
  EXPECT_EQ(tokenize_markup(std::string(1000, '<') + "g>", 1, 0, 0), tag);
}

// The plain reading of the markup rules: each opener scans forward for its
// closer. Short random texts must tokenise the same either way.
std::optional<std::size_t> scan(std::u32string_view s, std::size_t from, char32_t a, char32_t b = 0) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] == a || (b != 0 && s[i] == b)) return i;
  return std::nullopt;
}

std::vector<TextToken> reference_tokens(std::u32string_view s, std::uint8_t tags, std::uint8_t ruby,
                                        std::uint8_t brace) {
  std::vector<TextToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (ruby != 0 && s[i] == U'[' && i + 1 < s.size()) {
      // Whichever of "]" and "|" comes first decides: a "]" before the bar means there is no
      // group. For "[a|b]" bar is 2 and close is 4, so the ruby is "a", the base is "b" and
      // reading goes on at 5.
      auto bar = scan(s, i + 1, U']', U'|');
      auto close = bar && s[*bar] == U'|' && *bar + 1 < s.size() ? scan(s, *bar + 1, U']') : std::nullopt;
      if (close) {
        std::u32string base(s.substr(*bar + 1, *close - *bar - 1));
        if (ruby == 1) {
          // The base is emitted as characters without being read again, so markup inside it stays
          // plain text.
          for (char32_t c : base) out.push_back(CharToken{c});
        } else {
          out.push_back(RubyToken{std::u32string(s.substr(i + 1, *bar - i - 1)), base});
        }
        i = *close + 1;
        continue;
      }
    }
    // Only the empty pair is handled because the random alphabet has no digits. Adding digits
    // there would need the number rules here as well.
    if (brace != 0 && s[i] == U'{' && i + 1 < s.size() && s[i + 1] == U'}') {
      if (brace == 2) out.push_back(EventToken{-1});
      i += 2;
      continue;
    }
    if (tags != 0 && s[i] == U'<') {
      if (auto close = scan(s, i + 1, U'>')) {
        std::string code;
        // The narrowing loses nothing, since the random texts are pure ASCII.
        for (char32_t c : s.substr(i + 1, *close - i - 1)) code += char(c);
        out.emplace_back(std::in_place_type<TagToken>, code);
        i = *close + 1;
        continue;
      }
    }
    // Reached when no complete group starts here: the opener itself becomes a character and the
    // search resumes right behind it.
    out.emplace_back(std::in_place_type<CharToken>, s[i]);
    ++i;
  }
  return out;
}

TEST(Markup, MatchesPlainScanOnRandomTexts) {
  // With a fixed seed the generator gives the same texts on every run, so a failure can be
  // repeated.
  std::mt19937 random(32);
  const std::string alphabet = "[]|<>{}a";
  for (int n = 0; n < 4000; ++n) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    const std::u32string wide(text.begin(), text.end());
    for (std::uint8_t tags : {0, 1})
      for (std::uint8_t ruby : {0, 1, 2})
        for (std::uint8_t brace : {0, 2})
          ASSERT_EQ(tokenize_markup(text, tags, ruby, brace), reference_tokens(wide, tags, ruby, brace))
              << text << " tags " << int(tags) << " ruby " << int(ruby) << " brace " << int(brace);
  }
}

}  // namespace
}  // namespace velk
