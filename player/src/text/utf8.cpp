/*
 * Decodes UTF-8 into code points in one forward pass, replacing what is malformed instead of
 * failing.
 */
#include "text/utf8.hpp"

namespace velk {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i++]);
    if (b0 < 0x80) {
      out += b0;
      continue;
    }
    int extra = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
      out += U'\uFFFD';
      continue;
    }
    bool ok = true;
    for (int k = 0; k < extra; ++k) {
      // The offending byte is not consumed and is decoded afresh: E3 41 gives U+FFFD, then "A".
      if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    // `min` catches overlong forms: C0 80 decodes to 0, below 0x80, and is replaced.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = U'\uFFFD';
    out += cp;
  }
  return out;
}

}  // namespace velk
