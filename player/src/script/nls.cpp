// Script text encoding: option parsing, byte-order marks, UTF-8/UTF-16 decoding
// and the iconv bridge for Shift_JIS (CP932) and for encoding GBK, with
// WHATWG-style error recovery (one U+FFFD per malformed sequence). GBK text is
// decoded by the gb18030 decoder (gb18030.hpp).
//
// Index:
//   [SECTION] Option text
//   [SECTION] UTF-8 and UTF-16
//   [SECTION] iconv bridge
//   [SECTION] decode / encode
#include "script/nls.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "script/gb18030.hpp"

namespace velk {

// [SECTION] Option text

Result<Nls> nls_from_str(std::string_view text) {
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "sjis" || lower == "shiftjis" || lower == "shift_jis" || lower == "shift-jis")
    return Nls::ShiftJIS;
  if (lower == "gbk" || lower == "gb2312" || lower == "gb18030") return Nls::GBK;
  if (lower == "utf8" || lower == "utf-8") return Nls::UTF8;
  return fail(ErrorKind::InvalidArgument, "unknown NLS '{}', valid values: sjis, gbk, utf8", text);
}

std::string_view nls_name(Nls nls) {
  switch (nls) {
    case Nls::ShiftJIS:
      return "ShiftJIS";
    case Nls::GBK:
      return "GBK";
    case Nls::UTF8:
      return "UTF8";
  }
  return "UTF8";
}

// [SECTION] UTF-8 and UTF-16

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Calls `emit(code_point, malformed)` for each code point of the bytes, following
// the WHATWG UTF-8 decoder (each maximal malformed subpart is one U+FFFD).
template <typename Emit>
void walk_utf8(std::string_view bytes, Emit&& emit) {
  size_t i = 0, n = bytes.size();
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b < 0x80) {
      emit(static_cast<char32_t>(b), false);
      ++i;
      continue;
    }
    int needed;
    char32_t cp;
    uint8_t lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      cp = b & 0x07;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      emit(kReplacement, true);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < needed; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      uint8_t c = static_cast<uint8_t>(bytes[j]);
      if (c < lower || c > upper) {
        ok = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      emit(kReplacement, true);
      i = j;  // the maximal subpart; the offending byte is decoded afresh
      continue;
    }
    emit(cp, false);
    i = j;
  }
}

DecodedText decode_utf16(std::string_view bytes, bool little_endian) {
  DecodedText out;
  size_t n = bytes.size();
  auto unit = [&](size_t at) -> char32_t {
    uint8_t lo = static_cast<uint8_t>(bytes[at + (little_endian ? 0 : 1)]);
    uint8_t hi = static_cast<uint8_t>(bytes[at + (little_endian ? 1 : 0)]);
    return static_cast<char32_t>(lo | (hi << 8));
  };
  size_t i = 0;
  while (i + 1 < n) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < n) {
        char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          append_utf8(out.text, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      append_utf8(out.text, kReplacement);
      out.malformed = true;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out.text, kReplacement);
      out.malformed = true;
    } else {
      append_utf8(out.text, u);
    }
  }
  if (i < n) {  // a dangling odd byte
    append_utf8(out.text, kReplacement);
    out.malformed = true;
  }
  return out;
}

}  // namespace

DecodedText decode_utf8_lossy(std::string_view bytes) {
  DecodedText out;
  out.text.reserve(bytes.size());
  walk_utf8(bytes, [&](char32_t cp, bool bad) {
    append_utf8(out.text, cp);
    out.malformed |= bad;
  });
  return out;
}

bool utf8_is_valid(std::string_view bytes) {
  bool ok = true;
  walk_utf8(bytes, [&](char32_t, bool bad) { ok &= !bad; });
  return ok;
}

std::u32string utf8_code_points(std::string_view bytes) {
  std::u32string out;
  walk_utf8(bytes, [&](char32_t cp, bool) { out += cp; });
  return out;
}

// [SECTION] iconv bridge

namespace {

// One converter per thread, direction and encoding: iconv handles are not
// thread-safe, and opening one per call is slow on hot script paths.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
    return cd_;
  }

 private:
  iconv_t cd_;
};

Converter& decoder_for() {
  thread_local Converter sjis("UTF-8", "CP932");
  return sjis;
}

Converter& encoder_for(Nls nls) {
  thread_local Converter sjis("CP932", "UTF-8");
  thread_local Converter gbk("GBK", "UTF-8");
  return nls == Nls::GBK ? gbk : sjis;
}

bool is_ascii(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

bool is_sjis_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Runs iconv over `in`, appending to `out`; returns at the first sequence it
// cannot convert (true) or at the end (false). `in` is advanced.
bool convert_run(iconv_t cd, std::string_view& in, std::string& out) {
  std::array<char, 1024> chunk;
  while (!in.empty()) {
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = chunk.data();
    size_t dst_left = chunk.size();
    size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    in.remove_prefix(in.size() - src_left);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) return true;
  }
  return false;
}

DecodedText decode_legacy(Nls nls, std::string_view bytes) {
  if (is_ascii(bytes)) return {std::string(bytes), false};
  if (nls == Nls::GBK) return decode_gb18030(bytes);
  DecodedText out;
  Converter& converter = decoder_for();
  if (!converter.valid()) return decode_utf8_lossy(bytes);  // no converter: never fail
  iconv_t cd = converter.get();
  std::string_view rest = bytes;
  while (convert_run(cd, rest, out.text)) {
    // A malformed or unmappable sequence: the lead byte with a non-ASCII trail
    // byte counts as one sequence; an ASCII trail byte is decoded afresh.
    uint8_t lead = static_cast<uint8_t>(rest[0]);
    size_t skip = 1;
    if (is_sjis_lead(lead) && rest.size() > 1 && static_cast<uint8_t>(rest[1]) >= 0x80) skip = 2;
    rest.remove_prefix(skip);
    append_utf8(out.text, kReplacement);
    out.malformed = true;
    cd = converter.get();
  }
  return out;
}

std::string encode_legacy(Nls nls, std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  Converter& converter = encoder_for(nls);
  if (!converter.valid()) return std::string(text);
  iconv_t cd = converter.get();
  std::string_view rest = text;
  while (convert_run(cd, rest, out)) {
    // Write the character that does not convert as a decimal reference.
    size_t length = 0;
    char32_t cp = kReplacement;
    walk_utf8(rest.substr(0, 4), [&](char32_t c, bool) {
      if (length == 0) {
        cp = c;
        length = 1;
      }
    });
    uint8_t lead = static_cast<uint8_t>(rest[0]);
    size_t skip = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (cp == kReplacement) skip = 1;
    skip = std::min(skip, rest.size());
    out += fmt::format("&#{};", static_cast<uint32_t>(cp));
    rest.remove_prefix(skip);
    cd = converter.get();
  }
  return out;
}

}  // namespace

// [SECTION] decode / encode

DecodedText nls_decode(Nls nls, std::string_view bytes) {
  auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return decode_utf8_lossy(bytes.substr(3));
  if (starts("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (starts("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  if (nls == Nls::UTF8) return decode_utf8_lossy(bytes);
  return decode_legacy(nls, bytes);
}

std::string nls_encode(Nls nls, std::string_view text) {
  if (nls == Nls::UTF8) return std::string(text);
  return encode_legacy(nls, text);
}

}  // namespace velk
