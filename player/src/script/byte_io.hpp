// The save encoding's byte level: fixed-width little-endian writes and a
// bounded reader for them. Every saved record (script values, the scene, the
// threads, the global save data) is written and read through these two.
//
// Kinds: u8/i8, bool (0 or 1), u16/i16, u32/i32, u64, f32 (IEEE bits), char
// (its UTF-8 form, no count), text (u64 byte count + UTF-8 bytes), optional
// (u8 tag 0 absent / 1 present + value), enumeration (u32 variant index). Lists
// and maps are a u64 count followed by the elements (save_codec.hpp).
//
// Reads never go past the end: a short or malformed input is an error value
// carrying one of the fixed texts below, which the load paths print.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace velk {

static_assert(std::endian::native == std::endian::little, "the save encoding copies little-endian words");

// [SECTION] Failure texts

// The input ends inside a fixed-width value, a count, a tag, an index or before a char.
inline constexpr std::string_view kEndOfInput = "io error: unexpected end of file";
// The input ends inside the bytes of a text.
inline constexpr std::string_view kEndOfText = "io error: ";
inline constexpr std::string_view kTrailingBytes = "Slice had bytes remaining after deserialization";
inline constexpr std::string_view kInvalidChar = "char is not valid";

// At most this many bytes of room are reserved from a count read from the input;
// lists grow beyond it only as their elements actually arrive.
inline constexpr std::uint64_t kMaxPreallocBytes = std::uint64_t{1} << 20;

// [SECTION] Writing

inline void put_bytes(std::vector<uint8_t>& out, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  out.insert(out.end(), p, p + n);
}
inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put_bool(std::vector<uint8_t>& out, bool v) { out.push_back(v ? 1 : 0); }
inline void put_u16(std::vector<uint8_t>& out, uint16_t v) { put_bytes(out, &v, 2); }
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) { put_bytes(out, &v, 4); }
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) { put_bytes(out, &v, 8); }
inline void put_i32(std::vector<uint8_t>& out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }
inline void put_f32(std::vector<uint8_t>& out, float v) { put_u32(out, std::bit_cast<uint32_t>(v)); }
inline void put_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// A text: u64 byte count, then the bytes.
inline void put_text(std::vector<uint8_t>& out, std::string_view text) {
  put_u64(out, text.size());
  put_bytes(out, text);
}
// The byte length of a char's UTF-8 form (a value that is no Unicode scalar is
// written as U+FFFD).
size_t char_width(char32_t c);
// Writes a char's UTF-8 form into raw memory with room for char_width(c)
// bytes; returns the end.
uint8_t* put_char(uint8_t* at, char32_t c);

// Writes into memory sized in advance: the save encoding sizes a whole record
// first, so its writes need neither bounds checks nor growth. Writing more than
// was sized is a fault of the caller.
class SizedWriter {
 public:
  explicit SizedWriter(uint8_t* at) : at_(at) {}

  uint8_t* at() const { return at_; }
  void bytes(const void* bytes, size_t n) {
    if (n == 0) return;  // an empty list's data() may be null
    std::memcpy(at_, bytes, n);
    at_ += n;
  }
  void bytes(std::string_view text) { this->bytes(text.data(), text.size()); }
  void u8(uint8_t v) { *at_++ = v; }
  void boolean(bool v) { *at_++ = v ? 1 : 0; }
  void u16(uint16_t v) { bytes(&v, 2); }
  void u32(uint32_t v) { bytes(&v, 4); }
  void u64(uint64_t v) { bytes(&v, 8); }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  // A text: u64 byte count, then the bytes.
  void text(std::string_view text) {
    u64(text.size());
    bytes(text);
  }
  void character(char32_t c) { at_ = put_char(at_, c); }

 private:
  uint8_t* at_;
};

// [SECTION] Reading

// The number of leading bytes of `bytes` that form valid UTF-8 (all of them
// when it is valid).
size_t utf8_valid_up_to(std::string_view bytes);

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }

  Result<uint8_t> u8() {
    uint8_t v;
    if (!take(&v, 1)) return end_of_input();
    return v;
  }
  Result<int8_t> i8() { return static_cast<int8_t>(VELK_TRY(u8())); }
  Result<uint16_t> u16() {
    uint16_t v;
    if (!take(&v, 2)) return end_of_input();
    return v;
  }
  Result<int16_t> i16() { return static_cast<int16_t>(VELK_TRY(u16())); }
  Result<uint32_t> u32() {
    uint32_t v;
    if (!take(&v, 4)) return end_of_input();
    return v;
  }
  Result<int32_t> i32() { return static_cast<int32_t>(VELK_TRY(u32())); }
  Result<uint64_t> u64() {
    uint64_t v;
    if (!take(&v, 8)) return end_of_input();
    return v;
  }
  Result<float> f32() { return std::bit_cast<float>(VELK_TRY(u32())); }
  Result<bool> boolean() {
    uint8_t b = VELK_TRY(u8());
    if (b > 1)
      return fail(ErrorKind::InvalidData, "invalid u8 while decoding bool, expected 0 or 1, found {}", b);
    return b == 1;
  }
  // An optional's tag: true when a value follows.
  Result<bool> option_tag() {
    uint8_t tag = VELK_TRY(u8());
    if (tag > 1) return fail(ErrorKind::InvalidData, "tag for enum is not valid, found {}", tag);
    return tag == 1;
  }
  // An enumeration's u32 variant index, below `count`; `expected` names the
  // accepted range in the failure ("variant index 0 <= i < 8").
  Result<uint32_t> variant_index(uint32_t count, std::string_view expected) {
    uint32_t index = VELK_TRY(u32());
    if (index >= count) {
      return fail(ErrorKind::InvalidData, "invalid value: integer `{}`, expected {}", index, expected);
    }
    return index;
  }
  // A u64 byte length and that many bytes of valid UTF-8.
  Result<std::string> string();
  // One character in its UTF-8 form.
  Result<char32_t> character();
  // `n` raw bytes appended to `out` (the caller has read their count).
  Result<void> raw(size_t n, std::vector<uint8_t>& out) {
    if (n > remaining()) return end_of_input();
    out.insert(out.end(), bytes_.data() + pos_, bytes_.data() + pos_ + n);
    pos_ += n;
    return {};
  }
  // Copies `n` bytes into `out` when they are there.
  bool take(void* out, size_t n) {
    if (n == 0) return true;  // `out` may be the null data() of an empty list
    if (n > remaining()) return false;
    std::memcpy(out, bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  // Fails unless every byte has been consumed (the end of a top-level record).
  Result<void> finish() const {
    if (remaining() != 0) return fail(ErrorKind::InvalidData, "{}", kTrailingBytes);
    return {};
  }

  static std::unexpected<Error> end_of_input() { return fail(ErrorKind::EndOfFile, "{}", kEndOfInput); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace velk
