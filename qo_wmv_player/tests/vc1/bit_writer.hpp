// Test helper: an MSB-first bit writer for building VC-1 headers and pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wmv::test {

class BitWriter {
 public:
  BitWriter& put(uint32_t value, unsigned n) {
    for (int i = static_cast<int>(n) - 1; i >= 0; --i) put_bit((value >> i) & 1);
    return *this;
  }
  // A string of '0' and '1' characters (spaces ignored).
  BitWriter& bits(const std::string& s) {
    for (char c : s) {
      if (c == '0' || c == '1') put_bit(c == '1');
    }
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }
  size_t bit_count() const { return bits_; }

 private:
  void put_bit(unsigned b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

}  // namespace wmv::test
