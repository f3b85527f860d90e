// The tokens of a text slot's printed markup, and the typewriter events the
// layout makes of them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace velk {

struct CharToken {
  char32_t ch = 0;
  bool operator==(const CharToken&) const = default;
};

// A ruby group: the small reading above its base characters.
struct RubyToken {
  std::u32string ruby;
  std::u32string base;
  bool operator==(const RubyToken&) const = default;
};

// The text between angle brackets: a gaiji code.
struct TagToken {
  std::string code;  // UTF-8
  bool operator==(const TagToken&) const = default;
};

// A brace command: a wait in milliseconds (> 0) or a click pause (< 0).
struct EventToken {
  std::int32_t value = 0;
  bool operator==(const EventToken&) const = default;
};

using TextToken = std::variant<CharToken, RubyToken, TagToken, EventToken>;

// A typewriter event at a reveal-unit position.
struct RevealEvent {
  std::uint64_t pos = 0;
  std::int32_t value = 0;
  bool operator==(const RevealEvent&) const = default;
};

}  // namespace velk
