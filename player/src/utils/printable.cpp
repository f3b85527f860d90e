#include "utils/printable.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace velk {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its
// code point, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return std::uint8_t(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (byte(i) & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
    return 0;
  return length;
}

// C0 and C1 controls, DEL, and the marks that reorder or hide text on a
// terminal (bidirectional controls, zero-width characters, line separators).
bool shown_as_is(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
      c == 0xFEFF)
    return false;
  return true;
}

}  // namespace

std::string printable_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence(text.substr(at), code_point);
    // An escaped byte: the first byte of what is not a printable character.
    const bool as_is = length > 0 && shown_as_is(code_point);
    const std::size_t step = as_is ? length : 1;
    const std::size_t width = as_is ? 1 : 4;
    if (chars + width > max_chars) {
      out += fmt::format("... ({} bytes in all)", text.size());
      return out;
    }
    if (as_is) {
      out.append(text.substr(at, length));
    } else {
      out += fmt::format("\\x{:02x}", std::uint8_t(text[at]));
    }
    chars += width;
    at += step;
  }
  return out;
}

}  // namespace velk
