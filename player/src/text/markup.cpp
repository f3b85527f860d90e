#include "text/markup.hpp"

#include <limits>
#include <optional>

#include "text/utf8.hpp"

namespace velk {
namespace {

using Chars = std::u32string_view;

// Where the next closing character of each kind lies, for every position of
// the text: one pass from the end, so that a run of unmatched "[" or "<" costs
// one look-up each rather than a scan to the end of the text each.
class NextIndex {
 public:
  NextIndex(Chars chars, char32_t a, char32_t b = 0) : next_(chars.size() + 1, chars.size()) {
    for (std::size_t i = chars.size(); i-- > 0;)
      next_[i] = chars[i] == a || (b != 0 && chars[i] == b) ? i : next_[i + 1];
  }
  // The first index at or after `from` holding one of the characters.
  std::optional<std::size_t> at_or_after(std::size_t from) const {
    if (from >= next_.size() - 1) return std::nullopt;
    const std::size_t at = next_[from];
    if (at == next_.size() - 1) return std::nullopt;
    return at;
  }

 private:
  std::vector<std::size_t> next_;  // size() + 1 entries; size() means none
};

// The look-up tables a tokenisation needs, built on first use.
struct Closers {
  Chars chars;
  std::optional<NextIndex> bracket_or_bar;  // "]" or "|"
  std::optional<NextIndex> bracket;         // "]"
  std::optional<NextIndex> angle;           // ">"

  std::optional<std::size_t> find(std::optional<NextIndex>& table, std::size_t from, char32_t a,
                                  char32_t b = 0) {
    if (!table) table.emplace(chars, a, b);
    return table->at_or_after(from);
  }
};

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

// A ruby group starting at i ("[" already seen); the index after its "]".
std::optional<std::size_t> ruby_group(Closers& closers, std::size_t i, std::uint8_t ruby_mode,
                                      std::vector<TextToken>& out) {
  const Chars chars = closers.chars;
  if (i + 1 >= chars.size()) return std::nullopt;
  const auto bar = closers.find(closers.bracket_or_bar, i + 1, U']', U'|');
  if (!bar || chars[*bar] == U']' || *bar + 1 >= chars.size()) return std::nullopt;
  const auto close = closers.find(closers.bracket, *bar + 1, U']');
  if (!close) return std::nullopt;
  const Chars ruby = chars.substr(i + 1, *bar - i - 1);
  const Chars base = chars.substr(*bar + 1, *close - *bar - 1);
  if (ruby_mode == 1) {
    for (char32_t c : base) out.push_back(CharToken{c});
  } else {
    out.push_back(RubyToken{std::u32string(ruby), std::u32string(base)});
  }
  return *close + 1;
}

// A brace command starting at i ("{" already seen); the index after its "}".
std::optional<std::size_t> brace_command(Chars chars, std::size_t i, std::uint8_t brace_mode,
                                         std::vector<TextToken>& out) {
  std::size_t j = i + 1;
  std::uint64_t number = 0;
  bool overflow = false;
  while (j < chars.size() && chars[j] >= U'0' && chars[j] <= U'9') {
    number = number * 10 + (chars[j] - U'0');
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      overflow = true;
      number = 0;  // keep scanning digits without growing
    }
    ++j;
  }
  if (j >= chars.size() || chars[j] != U'}') return std::nullopt;
  if (brace_mode == 2) {
    std::int32_t value = -1;
    if (!overflow && number != 0) {
      const std::uint64_t ms = number * 100;
      value =
          static_cast<std::int32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::int32_t>::max()));
    }
    out.push_back(EventToken{value});
  }
  return j + 1;
}

// A gaiji tag starting at i ("<" already seen); the index after its ">".
std::optional<std::size_t> gaiji_tag(Closers& closers, std::size_t i, std::vector<TextToken>& out) {
  const Chars chars = closers.chars;
  const auto close = closers.find(closers.angle, i + 1, U'>');
  if (!close) return std::nullopt;
  std::string code;
  for (char32_t c : chars.substr(i + 1, *close - i - 1)) append_utf8(code, c);
  out.push_back(TagToken{std::move(code)});
  return *close + 1;
}

}  // namespace

std::vector<TextToken> tokenize_markup(std::string_view text, std::uint8_t angle_tags, std::uint8_t ruby_mode,
                                       std::uint8_t brace_mode) {
  const std::u32string decoded = decode_utf8(text);
  const Chars chars = decoded;
  std::vector<TextToken> out;
  out.reserve(chars.size());  // never more tokens than characters
  Closers closers{chars, {}, {}, {}};
  std::size_t i = 0;
  while (i < chars.size()) {
    std::optional<std::size_t> next;
    if (ruby_mode != 0 && chars[i] == U'[') next = ruby_group(closers, i, ruby_mode, out);
    if (!next && brace_mode != 0 && chars[i] == U'{') next = brace_command(chars, i, brace_mode, out);
    if (!next && angle_tags != 0 && chars[i] == U'<') next = gaiji_tag(closers, i, out);
    if (next) {
      i = *next;
      continue;
    }
    out.emplace_back(std::in_place_type<CharToken>, chars[i]);
    ++i;
  }
  return out;
}

}  // namespace velk
