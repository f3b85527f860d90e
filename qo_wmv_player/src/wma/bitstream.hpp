// WmaBitReader: the most-significant-bit-first bit reader shared by the WMA
// v1/v2 and WMA Pro decoders.
//
// Reads never fail on running out of data: bits at or past `bit_len` read as
// zero and the position stops at `limit` (bit_len + 8 by default). Decoders
// detect overruns with bits_left() at their own checkpoints. Only asking for
// more than 32 bits at once is an error (get_bits).
//
// Usage:
//   WmaBitReader r(bytes);            // bit_len = 8 * size, limit = bit_len + 8
//   uint32_t v = r.read_bits(7);      // unchecked, n in 0..32
//   auto w = WMV_TRY(r.get_bits(n));  // checked: n > 32 fails "get_bits > 32"
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "api/error.hpp"

namespace wmv {

class WmaBitReader {
 public:
  WmaBitReader() = default;
  // Reads all bits of `data`.
  explicit WmaBitReader(std::span<const uint8_t> data)
      : WmaBitReader(data, static_cast<uint64_t>(data.size()) * 8) {}
  // Reads the first `bit_len` bits of `data`; limit = bit_len + 8 (saturating).
  WmaBitReader(std::span<const uint8_t> data, uint64_t bit_len)
      : data_(data.data()),
        byte_len_(data.size()),
        bit_len_(bit_len),
        limit_(bit_len > UINT64_MAX - 8 ? UINT64_MAX : bit_len + 8) {}

  uint64_t pos() const { return pos_; }
  uint64_t bit_len() const { return bit_len_; }
  uint64_t limit() const { return limit_; }
  size_t byte_len() const { return byte_len_; }
  const uint8_t* data() const { return data_; }
  // Moves to bit `pos`, capped at the limit.
  void set_pos(uint64_t pos) { pos_ = pos < limit_ ? pos : limit_; }
  int64_t bits_left() const { return static_cast<int64_t>(bit_len_) - static_cast<int64_t>(pos_); }

  // The next n bits (0..32) without moving; missing bits read as 0.
  uint32_t peek_bits(int n) const {
    if (n <= 0) return 0;
    uint64_t byte = pos_ >> 3;
    uint64_t window;
    // Common case first: eight whole bytes readable and every requested bit inside bit_len.
    if (byte + 8 <= byte_len_ && pos_ + static_cast<uint64_t>(n) <= bit_len_) [[likely]] {
      std::memcpy(&window, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::little) window = std::byteswap(window);
      return static_cast<uint32_t>((window << (pos_ & 7)) >> (64 - n));
    }
    if (pos_ >= bit_len_) return 0;
    if (byte + 8 <= byte_len_) {
      std::memcpy(&window, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::little) window = std::byteswap(window);
    } else {
      window = 0;
      for (int i = 0; i < 8; ++i) {
        uint64_t b = byte + static_cast<uint64_t>(i);
        window = (window << 8) | (b < byte_len_ ? data_[b] : 0u);
      }
    }
    window <<= (pos_ & 7);
    uint32_t value = static_cast<uint32_t>(window >> (64 - n));
    uint64_t end = pos_ + static_cast<uint64_t>(n);
    if (end > bit_len_) {
      // Bits past bit_len read as zero even when the bytes hold data.
      uint64_t missing = end - bit_len_;
      value = missing >= 32 ? 0 : static_cast<uint32_t>((uint64_t{value} >> missing) << missing);
    }
    return value;
  }

  // Moves by n bits, saturating at the limit.
  void skip_bits(uint64_t n) {
    uint64_t room = limit_ - pos_;
    pos_ = n >= room ? limit_ : pos_ + n;
  }

  // n in 0..32, unchecked (the caller guarantees the range).
  uint32_t read_bits(int n) {
    uint32_t v = peek_bits(n);
    skip_bits(static_cast<uint64_t>(n > 0 ? n : 0));
    return v;
  }

  uint32_t get_bit() { return read_bits(1); }

  // n in 0..32; larger n fails with "get_bits > 32".
  WmvResult<uint32_t> get_bits(int n) {
    if (n > 32) return invalid_data("get_bits > 32");
    return read_bits(n);
  }

  // Six bits as a two's complement number (-32..31).
  int32_t get_sbits6() {
    int32_t v = static_cast<int32_t>(read_bits(6));
    return v >= 32 ? v - 64 : v;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t byte_len_ = 0;
  uint64_t bit_len_ = 0;
  uint64_t limit_ = 8;
  uint64_t pos_ = 0;
};

}  // namespace wmv
