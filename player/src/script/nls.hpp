// The script text encoding (`--nls`): Shift_JIS, GBK or UTF-8, and the
// conversions between stored bytes and UTF-8 text.
//
// Decoding never fails: a byte-order mark at the start (UTF-8, UTF-16 LE or BE)
// overrides the selected encoding, and every malformed or unmappable sequence
// becomes U+FFFD and sets the `malformed` flag. Encoding never fails either: a
// character the encoding cannot represent is written as "&#<decimal>;".
//
// Shift_JIS goes through iconv's "CP932" (Windows-31J): plain "SHIFT_JIS" lacks
// the NEC and IBM extension characters that games use. GBK is decoded as web
// browsers decode it (the gb18030 decoder: GB18030's four-byte sequences too,
// 0x80 the euro sign) and encoded as two-byte GBK through iconv's "GBK".
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velk {

enum class Nls : uint8_t { ShiftJIS = 0, GBK = 1, UTF8 = 2 };

struct DecodedText {
  std::string text;        // UTF-8
  bool malformed = false;  // some sequence became U+FFFD
};

// Parses the option's text (ASCII case ignored): sjis, shiftjis, shift_jis,
// shift-jis / gbk, gb2312, gb18030 / utf8, utf-8.
Result<Nls> nls_from_str(std::string_view text);
// "ShiftJIS", "GBK", "UTF8".
std::string_view nls_name(Nls nls);

DecodedText nls_decode(Nls nls, std::string_view bytes);
std::string nls_encode(Nls nls, std::string_view text);

// UTF-8 helpers shared by the logger and the value debug form.
DecodedText decode_utf8_lossy(std::string_view bytes);
bool utf8_is_valid(std::string_view bytes);
std::u32string utf8_code_points(std::string_view bytes);  // lossy
void append_utf8(std::string& out, char32_t code_point);

}  // namespace velk

template <>
struct fmt::formatter<velk::Nls> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velk::Nls nls, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(velk::nls_name(nls), ctx);
  }
};
