// The save encoding's UTF-8 parts: texts and single characters.
#include "script/byte_io.hpp"

namespace velk {

namespace {

// The length of the UTF-8 sequence that starts with `lead` (0: no valid lead byte).
size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms of
  // values below 0x80, so none of them is a lead.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the n bytes at `p` (n from sequence_length) form one valid character:
// continuation bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_sequence(const uint8_t* p, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
  }
  if (n == 3) {
    // E0 9F BF would decode to 0x7FF, which already fits in two bytes.
    if (p[0] == 0xE0 && p[1] < 0xA0) return false;   // overlong
    if (p[0] == 0xED && p[1] >= 0xA0) return false;  // surrogate
  }
  if (n == 4) {
    if (p[0] == 0xF0 && p[1] < 0x90) return false;   // overlong
    if (p[0] == 0xF4 && p[1] >= 0x90) return false;  // above U+10FFFF
  }
  return true;
}

char32_t decode_sequence(const uint8_t* p, size_t n) {
  if (n == 1) return p[0];
  // The mask strips the length bits. For n = 3 it is 0xFF >> 4 = 0x0F, so E2 82 AC gives 0x2, then
  // 0x82, then 0x20AC.
  char32_t c = p[0] & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

bool is_scalar(char32_t c) { return c < 0x110000 && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

size_t char_width(char32_t c) {
  // Has to agree with put_char, which writes without a bounds check into memory sized from this
  // width.
  if (!is_scalar(c)) return 3;  // written as U+FFFD
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

uint8_t* put_char(uint8_t* at, char32_t c) {
  if (!is_scalar(c)) c = 0xFFFD;
  // U+00E9 takes the two-byte branch: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  if (c < 0x80) {
    *at++ = static_cast<uint8_t>(c);
  } else if (c < 0x800) {
    *at++ = static_cast<uint8_t>(0xC0 | (c >> 6));
    *at++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *at++ = static_cast<uint8_t>(0xE0 | (c >> 12));
    *at++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    *at++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  } else {
    *at++ = static_cast<uint8_t>(0xF0 | (c >> 18));
    *at++ = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    *at++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    *at++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
  }
  return at;
}

size_t utf8_valid_up_to(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t n = sequence_length(p[i]);
    // The length test comes before valid_sequence, which reads n bytes with no bound of its own. A
    // sequence cut off by the end counts as invalid: 0x41 followed by a lone 0xC3 returns 1.
    if (n == 0 || n > bytes.size() - i || !valid_sequence(p + i, n)) return i;
    i += n;
  }
  return i;
}

Result<std::string> ByteReader::string() {
  uint64_t length = VELK_TRY(u64());
  // Tested before the view is made, so an oversized count fails without an allocation. On this
  // failure or the next, the eight count bytes are consumed but the text bytes are not.
  if (length > remaining()) return fail(ErrorKind::EndOfFile, "{}", kEndOfText);
  std::string_view bytes(reinterpret_cast<const char*>(bytes_.data() + pos_), length);
  if (size_t valid = utf8_valid_up_to(bytes); valid != bytes.size()) {
    return fail(ErrorKind::InvalidData, "string is not valid utf8: invalid utf-8 sequence from index {}",
                valid);
  }
  pos_ += length;
  return std::string(bytes);
}

Result<char32_t> ByteReader::character() {
  // Empty input gives the end-of-file error of u8; a character cut short after its lead byte is
  // reported as InvalidData instead.
  uint8_t lead = VELK_TRY(u8());
  size_t n = sequence_length(lead);
  if (n == 0) return fail(ErrorKind::InvalidData, "{}", kInvalidChar);
  uint8_t seq[4] = {lead, 0, 0, 0};
  if (!take(seq + 1, n - 1)) return fail(ErrorKind::InvalidData, "{}", kInvalidChar);
  if (!valid_sequence(seq, n)) return fail(ErrorKind::InvalidData, "{}", kInvalidChar);
  return decode_sequence(seq, n);
}

}  // namespace velk
