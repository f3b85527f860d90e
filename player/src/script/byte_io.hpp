// Little-endian byte writing and bounded reading for the save layout of script
// values. Reads never go past the end: a short input is an error value.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace velk {

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_i32(std::vector<uint8_t>& out, int32_t v) { put_u32(out, static_cast<uint32_t>(v)); }
inline void put_f32(std::vector<uint8_t>& out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32(out, bits);
}
inline void put_bytes(std::vector<uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The texts of the save encoding's failures.
inline constexpr const char* kEndOfInput = "unexpected end of input";
inline constexpr const char* kInvalidText = "invalid UTF-8 text";

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }

  Result<uint32_t> u32() {
    if (remaining() < 4) return fail(ErrorKind::EndOfFile, "{}", kEndOfInput);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  Result<uint64_t> u64() {
    if (remaining() < 8) return fail(ErrorKind::EndOfFile, "{}", kEndOfInput);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
  }
  Result<int32_t> i32() {
    uint32_t v = VELK_TRY(u32());
    return static_cast<int32_t>(v);
  }
  Result<float> f32() {
    uint32_t bits = VELK_TRY(u32());
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  // A u64 byte length and that many bytes of valid UTF-8.
  Result<std::string> string();

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace velk
