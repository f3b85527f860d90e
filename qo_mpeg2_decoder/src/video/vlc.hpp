// Entropy layer of MPEG-1/2 video: the big-endian bit reader over one slice and the
// two-level lookup tables built from the Annex B code tables (vlctables.hpp).
//
// Reading past the end of the data yields zero bits (the caller pads the data with at
// least kBitReaderPadding zero bytes); `overrun()` tells whether that happened.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "video/vlctables.hpp"

namespace qo_mpeg2::vlc {

inline constexpr std::size_t kBitReaderPadding = 16;

class BitReader {
 public:
  // `data` must be followed by kBitReaderPadding readable zero bytes.
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // The next n bits (1..32) without consuming them.
  std::uint32_t peek(int n) const {
    const std::size_t byte = pos_ >> 3;
    if (byte > size_) return 0;
    std::uint64_t v;
    std::memcpy(&v, data_ + byte, 8);
    v = __builtin_bswap64(v) << (pos_ & 7);
    return static_cast<std::uint32_t>(v >> (64 - n));
  }
  // The next 64 bits from the current byte, shifted so that the next bit is the most
  // significant; the low (position % 8) bits are not the stream's. False (nothing read)
  // once the position is past the data and its padding starts: peek reads zeros there.
  bool window(std::uint64_t& w) const {
    const std::size_t byte = pos_ >> 3;
    if (byte > size_) return false;
    std::memcpy(&w, data_ + byte, 8);
    w = __builtin_bswap64(w) << (pos_ & 7);
    return true;
  }
  // Whole bits in window(): 64 less the position within its byte (57 at the least).
  int window_bits() const { return 64 - static_cast<int>(pos_ & 7); }
  void skip(int n) { pos_ += static_cast<std::size_t>(n); }
  std::uint32_t get(int n) {
    const std::uint32_t v = peek(n);
    skip(n);
    return v;
  }
  bool get_bit() { return get(1) != 0; }
  // An n-bit two's complement value.
  std::int32_t get_signed(int n) {
    const std::uint32_t v = get(n);
    return static_cast<std::int32_t>(v << (32 - n)) >> (32 - n);
  }

  std::size_t position() const { return pos_; }
  std::size_t size_bits() const { return size_ * 8; }
  bool overrun() const { return pos_ > size_ * 8; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline constexpr int kInvalid = -1000;

// A two-level lookup table. First level: `bits` index bits; an entry either holds a
// value and its code length, or points to a second-level table indexed by the bits
// that follow.
class VlcTable {
 public:
  struct Entry {
    std::int16_t value = 0;
    std::int8_t len = 0;  // > 0 code length; < 0 second level of -len bits at `value`; 0 invalid
  };

  // Builds the table; false when two codes collide (one is a prefix of another).
  bool build(std::span<const CodeEntry> codes, int bits);

  // Decodes one code and consumes its bits; kInvalid for a code not in the table
  // (its bits are not consumed).
  int decode(BitReader& br) const {
    Entry e = entries_[br.peek(bits_)];
    if (e.len > 0) {
      br.skip(e.len);
      return e.value;
    }
    if (e.len == 0) return kInvalid;
    const int sub = -e.len;
    const std::uint32_t idx = br.peek(bits_ + sub) & ((1u << sub) - 1);
    const Entry e2 = entries_[static_cast<std::size_t>(e.value) + idx];
    if (e2.len <= 0) return kInvalid;
    br.skip(bits_ + e2.len);
    return e2.value;
  }

  int bits() const { return bits_; }
  std::size_t size() const { return entries_.size(); }
  // The first-level entry for the `bits()` leading bits of `index_bits`.
  Entry root(std::uint32_t index_bits) const { return entries_[index_bits]; }
  // The second-level entry `index` of a first-level entry `e` with e.len < 0 (index below
  // 1 << -e.len).
  Entry second(Entry e, std::uint32_t index) const {
    return entries_[static_cast<std::size_t>(e.value) + index];
  }

 private:
  std::vector<Entry> entries_;
  int bits_ = 0;
};

// First-level index bits of the DCT coefficient tables (a constant, so that the
// coefficient loop shifts by an immediate).
inline constexpr int kDctRootBits = 9;

// The DCT coefficient codes that end within kDctFastBits bits with their sign bit, read
// with one lookup: the signed level, the run plus one (the step to the next scan
// position) and the bits taken, sign included. End of block has the step kDctEobStep,
// which no block can take; the escape, the longer codes and the invalid ones have len 0.
inline constexpr int kDctFastBits = 11;
inline constexpr int kDctEobStep = 128;
static_assert(kDctFastBits > kDctRootBits, "every first-level code fits with its sign");
// `len` comes first: the coefficient loop shifts its bit window by the entry's low bits
// as loaded, without taking the field apart first.
struct DctEntry {
  std::uint8_t len = 0;
  std::uint8_t step = 0;
  std::int16_t level = 0;
};
static_assert(sizeof(DctEntry) == 4);
static_assert(std::endian::native == std::endian::little, "`len` is the low byte of the entry as loaded");
using DctFastTable = std::array<DctEntry, std::size_t{1} << kDctFastBits>;

struct Tables {
  VlcTable mba;         // B-1 (9 bits)
  VlcTable mb_type[3];  // B-2, B-3, B-4 for I, P, B (6 bits)
  VlcTable cbp;         // B-9 (9 bits)
  VlcTable motion;      // B-10 (8 bits)
  VlcTable dc_luma;     // B-12 (9 bits)
  VlcTable dc_chroma;   // B-13 (9 bits)
  VlcTable dct[2];      // B-14, B-15 (kDctRootBits)
  // The short codes of dct[0] and dct[1].
  DctFastTable dct_fast[2];
  bool ok = true;  // every table built without collisions
};

// Built once per process on first use (thread-safe), read-only afterwards.
const Tables& tables();

}  // namespace qo_mpeg2::vlc
