// WMV2 entropy layer: an MSB-first bit reader over one zero-padded picture
// buffer, and multi-level lookup VLC tables for the WMV2 code tables.
//
// Reads past the end of the data yield zero bits and never fail; the syntax
// layer checks `bits_left()` at the points where running out is an error. A
// VLC read fails (returns -1) on an invalid code or a code that would end past
// the data, and then consumes the rest of the data, as a bit-serial tree walk
// would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace wmv {

// Bytes of zero padding the reader needs after the data.
inline constexpr size_t kWmv2ReaderPadding = 16;

class Wmv2BitReader {
 public:
  // `data` must be followed by kWmv2ReaderPadding readable zero bytes.
  Wmv2BitReader(const uint8_t* data, size_t size, size_t bit_offset = 0)
      : data_(data), size_bits_(size * 8), pos_(bit_offset < size * 8 ? bit_offset : size * 8) {}

  // Next n bits (0 <= n <= 32) without consuming them; zeros past the end.
  uint32_t peek(int n) const {
    if (n == 0) return 0;
    uint64_t v;
    std::memcpy(&v, data_ + (pos_ >> 3), 8);
    v = __builtin_bswap64(v);
    return static_cast<uint32_t>((v << (pos_ & 7)) >> (64 - n));
  }
  void skip(size_t n) { pos_ = (pos_ + n < size_bits_) ? pos_ + n : size_bits_; }
  uint32_t read(int n) {
    uint32_t v = peek(n);
    skip(static_cast<size_t>(n));
    return v;
  }
  uint32_t bit() { return read(1); }
  // 0 -> 0, 10 -> 1, 11 -> 2.
  uint32_t read_ternary() {
    if (!bit()) return 0;
    return 1 + bit();
  }
  size_t position() const { return pos_; }
  size_t size_bits() const { return size_bits_; }
  size_t bits_left() const { return size_bits_ - pos_; }
  bool at_end() const { return pos_ >= size_bits_; }
  void set_position(size_t pos) { pos_ = pos < size_bits_ ? pos : size_bits_; }

 private:
  const uint8_t* data_;
  size_t size_bits_;
  size_t pos_;
};

// One code of a table: MSB-first value of `length` bits, and its symbol.
struct VlcItem {
  uint32_t code;
  uint8_t length;
  int32_t symbol;
};

// Multi-level direct lookup table (root of kRootBits, sub-tables as needed).
class Wmv2Vlc {
 public:
  static constexpr int kRootBits = 9;

  Wmv2Vlc() = default;
  explicit Wmv2Vlc(std::span<const VlcItem> items);

  // Symbol, or -1 for an invalid code or one cut off by the end of the data.
  int32_t read(Wmv2BitReader& r) const {
    if (r.bits_left() >= 32) {
      // No code is longer than 32 bits: no end checks needed.
      const Entry* table = entries_.data();
      int bits = kRootBits;
      for (;;) {
        const Entry& e = table[r.peek(bits)];
        if (e.length > 0) {
          r.skip(static_cast<size_t>(e.length));
          return e.value;
        }
        if (e.length == 0) break;
        r.skip(static_cast<size_t>(bits));
        table = entries_.data() + e.value;
        bits = -e.length;
      }
      r.set_position(r.size_bits());
      return -1;
    }
    size_t start = r.position();
    const Entry* table = entries_.data();
    int bits = kRootBits;
    size_t used = 0;
    for (;;) {
      const Entry& e = table[r.peek(bits)];
      if (e.length > 0) {
        used += static_cast<size_t>(e.length);
        if (start + used > r.size_bits()) break;
        r.skip(static_cast<size_t>(e.length));
        return e.value;
      }
      if (e.length == 0) break;
      used += static_cast<size_t>(bits);
      if (start + used > r.size_bits()) break;
      r.skip(static_cast<size_t>(bits));
      table = entries_.data() + e.value;
      bits = -e.length;
    }
    r.set_position(r.size_bits());
    return -1;
  }

 private:
  // length > 0: leaf of that many bits (value = symbol); length < 0: sub-table
  // at index value, indexed by the next -length bits; length 0: no code.
  struct Entry {
    int32_t value = 0;
    int8_t length = 0;
  };
  void build(std::span<const VlcItem> items, size_t table_index, int bits);
  std::vector<Entry> entries_;
};

}  // namespace wmv
