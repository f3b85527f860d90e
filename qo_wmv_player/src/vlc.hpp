// Entropy layer shared by the WMV2 and VC-1 video decoders: the MSB-first
// video bit reader and table-driven variable-length-code (VLC) readers.
//
// Index:
//   [SECTION] VideoBitReader  - MSB-first reader; never fails per read
//   [SECTION] Vlc             - multi-level lookup tables built from (code, length, symbol)
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace wmv {

// [SECTION] VideoBitReader
//
// Reads bits most significant first. Reads never fail: past the end of the
// data they yield zero bits, stop at the end, and set a sticky `overrun()`
// flag that the syntax layers check at checkpoints (end of a header, a
// macroblock row, a picture).
class VideoBitReader {
 public:
  VideoBitReader() = default;
  explicit VideoBitReader(std::span<const uint8_t> data, uint64_t bit_offset = 0)
      : data_(data.data()),
        size_bits_(uint64_t{data.size()} * 8),
        load_end_(data.size() >= 8 ? size_bits_ - 56 : 0),
        pos_(bit_offset) {
    if (pos_ > size_bits_) {
      pos_ = size_bits_;
      overrun_ = true;
    }
  }
  static VideoBitReader at_bit(std::span<const uint8_t> data, uint64_t bit_offset) {
    return VideoBitReader(data, bit_offset);
  }

  // The next n bits (0 <= n <= 32) without consuming them; zeros past the end.
  uint32_t peek_bits(unsigned n) const { return static_cast<uint32_t>((window() >> 1) >> (63 - n)); }
  // The next 32 bits, left-aligned window used by the VLC readers.
  uint32_t peek32() const { return static_cast<uint32_t>(window() >> 32); }

  // Consumes n bits (0..32); past the end it yields zeros, stops at the end
  // and sets the overrun flag.
  uint32_t read_bits(unsigned n) {
    uint32_t v = peek_bits(n);
    skip_bits(n);
    return v;
  }
  uint32_t read_bit() {
    if (pos_ >= size_bits_) {
      overrun_ = true;
      return 0;
    }
    const uint32_t bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
    ++pos_;
    return bit;
  }
  // Signed read: n-bit two's complement value.
  int32_t read_sbits(unsigned n) {
    if (n == 0) return 0;
    uint32_t v = read_bits(n);
    return static_cast<int32_t>(v << (32 - n)) >> (32 - n);
  }
  // The checked form: nothing when the data ends before n bits (the bits that
  // were there are consumed).
  std::optional<uint32_t> try_read_bits(unsigned n) {
    if (n > bits_left()) {
      skip_bits(n);
      return std::nullopt;
    }
    return read_bits(n);
  }

  void skip_bits(uint64_t n) {
    if (n > size_bits_ - pos_) {
      pos_ = size_bits_;
      overrun_ = true;
    } else {
      pos_ += n;
    }
  }
  void align_to_byte() { skip_bits((8 - (pos_ & 7)) & 7); }
  // Gives up on the rest of the data: stands at the end with the overrun flag
  // set (used after a broken code, whose length is unknown).
  void skip_to_end() {
    pos_ = size_bits_;
    overrun_ = true;
  }

  uint64_t bit_position() const { return pos_; }
  uint64_t bits_left() const { return size_bits_ - pos_; }
  uint64_t size_bits() const { return size_bits_; }
  bool at_end() const { return pos_ >= size_bits_; }
  // Sticky: set once any read or skip ran past the end of the data.
  bool overrun() const { return overrun_; }
  void set_overrun() { overrun_ = true; }

 private:
  // The bits from the current position, left-aligned; at least 57 of them are
  // valid (zeros past the end). One unaligned big-endian load away from the end.
  uint64_t window() const {
    const uint64_t byte = pos_ >> 3;
    uint64_t v = 0;
    if (pos_ < load_end_) {  // the 8 bytes from `byte` are all inside the data
      std::memcpy(&v, data_ + byte, 8);
      if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    } else {
      const uint64_t size_bytes = size_bits_ >> 3;
      for (uint64_t i = byte; i < byte + 8; ++i) v = (v << 8) | (i < size_bytes ? data_[i] : 0u);
    }
    return v << (pos_ & 7);
  }
  // Moves on by n bits that the caller has checked are there.
  void advance(unsigned n) { pos_ += n; }
  friend class Vlc;

  const uint8_t* data_ = nullptr;
  uint64_t size_bits_ = 0;
  uint64_t load_end_ = 0;  // positions below it can load 8 whole bytes
  uint64_t pos_ = 0;
  bool overrun_ = false;
};

// [SECTION] Vlc
//
// One code item: `code` holds `length` significant low bits, MSB first.
struct VlcCode {
  uint32_t code = 0;
  uint8_t length = 0;
  int32_t symbol = 0;
};

// A prefix code decoded by multi-level lookup tables: one peek of 32 bits,
// one to three table steps, one skip. Incomplete code sets are allowed
// (unreached entries decode as "no code"), so the 511/512 mid-rate AC sets
// build like any other.
class Vlc {
 public:
  static constexpr int32_t kInvalid = INT32_MIN;

  Vlc() = default;
  // Builds the tables. Items of length 0 are skipped. Returns an empty Vlc
  // (valid() false) when the items are not a prefix code or too long (> 32).
  static Vlc build(std::span<const VlcCode> items, unsigned root_bits = 9);

  bool valid() const { return !entries_.empty(); }
  unsigned max_length() const { return max_length_; }

  // Decodes one symbol; kInvalid (and nothing consumed) when no code matches.
  // A code that runs past the end of the data is accepted with zeros for its
  // missing bits; the reader then stands at the end with its overrun flag set.
  int32_t read(VideoBitReader& br) const {
    const Match m = match(br.peek32());
    if (m.length == 0) return kInvalid;
    br.skip_bits(m.length);
    return m.symbol;
  }
  // The strict form, for syntax where the data ending inside a code is an
  // error: kInvalid when no code matches or the code would end past the data,
  // and the reader then stands at the end (skip_to_end), as a bit-serial walk
  // of the code tree that fails there would have left nothing usable.
  int32_t read_checked(VideoBitReader& br) const {
    const Match m = match(br.peek32());
    if (uint64_t{m.length} - 1 >= br.bits_left()) {  // no code (length 0), or cut off
      br.skip_to_end();
      return kInvalid;
    }
    br.advance(m.length);
    return m.symbol;
  }
  // Decodes one symbol and reports its length (0 = no code) without the end
  // handling differing from read().
  int32_t read_with_length(VideoBitReader& br, unsigned& length) const {
    uint64_t before = br.bit_position();
    int32_t s = read(br);
    length = static_cast<unsigned>(br.bit_position() - before);
    if (s == kInvalid) length = 0;
    return s;
  }

 private:
  // length > 0: leaf (symbol, length relative to this level);
  // length == 0: no code; length < 0: sub-table of -length bits at offset `symbol`.
  struct Entry {
    int32_t symbol = kInvalid;
    int8_t length = 0;
  };
  // The code at the start of a left-aligned 32-bit window: its symbol and
  // total length, or length 0 when the window starts with no code.
  struct Match {
    int32_t symbol;
    unsigned length;
  };
  Match match(uint32_t window) const {
    const Entry& root = entries_[window >> (32 - root_bits_)];
    if (root.length > 0) return {root.symbol, static_cast<unsigned>(root.length)};
    if (root.length == 0) return {kInvalid, 0};
    unsigned used = root_bits_;
    unsigned bits = static_cast<unsigned>(-root.length);
    const Entry* table = entries_.data() + root.symbol;
    for (;;) {
      const Entry& e = table[(window << used) >> (32 - bits)];
      if (e.length > 0) return {e.symbol, used + static_cast<unsigned>(e.length)};
      if (e.length == 0) return {kInvalid, 0};
      used += bits;
      bits = static_cast<unsigned>(-e.length);
      table = entries_.data() + e.symbol;
    }
  }
  bool fill(std::span<const VlcCode> items, unsigned prefix_len, size_t offset, unsigned bits);

  std::vector<Entry> entries_;
  unsigned root_bits_ = 0;
  unsigned max_length_ = 0;
};

}  // namespace wmv
