// Test helper: writes WMA Pro bitstreams field by field (MSB first), with the canonical
// codes of the code books, so tests can build packets whose content they know exactly.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "wma/pro/decoder.hpp"
#include "wma/pro/tables.hpp"

namespace wmv::wmapro_test {

class BitWriter {
 public:
  void put(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) put_bit(((value >> i) & 1) != 0);
  }
  void put_bit(bool bit) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() = std::uint8_t(bytes_.back() | (0x80 >> (bits_ % 8)));
    ++bits_;
  }
  void append(const BitWriter& other) {
    for (std::uint64_t i = 0; i < other.bits_; ++i) put_bit(other.bit(i));
  }
  bool bit(std::uint64_t i) const { return ((bytes_[i / 8] >> (7 - i % 8)) & 1) != 0; }
  // Overwrites `n` bits at position `at`.
  void patch(std::uint64_t at, std::uint64_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      const std::uint64_t pos = at + i;
      const bool b = ((value >> (n - 1 - i)) & 1) != 0;
      const std::uint8_t mask = std::uint8_t(0x80 >> (pos % 8));
      bytes_[pos / 8] = std::uint8_t(b ? bytes_[pos / 8] | mask : bytes_[pos / 8] & ~mask);
    }
  }
  std::uint64_t size() const { return bits_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t bits_ = 0;
};

// Canonical codes of one book, keyed by stored symbol.
class CodeBook {
 public:
  template <std::size_t N>
  CodeBook(const std::array<std::int8_t, N>& lens, const std::array<std::uint16_t, N>& syms, int offset)
      : offset_(offset) {
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const unsigned len = unsigned(lens[i]);
      codes_[syms[i]] = {std::uint32_t(counter >> (32 - len)), len};
      counter += std::uint64_t{1} << (32 - len);
    }
  }
  // Writes the code of decoded value `value` (stored symbol = value - offset).
  void put(BitWriter& w, int value) const {
    const auto& [code, len] = codes_.at(std::uint16_t(value - offset_));
    w.put(code, len);
  }

 private:
  int offset_;
  std::map<std::uint16_t, std::pair<std::uint32_t, unsigned>> codes_;
};

struct Books {
  CodeBook scale{wmapro_tables::kScaleLens, wmapro_tables::kScaleSyms, -60};
  CodeBook scale_rl{wmapro_tables::kScaleRlLens, wmapro_tables::kScaleRlSyms, 0};
  CodeBook coef0{wmapro_tables::kCoef0Lens, wmapro_tables::kCoef0Syms, 0};
  CodeBook coef1{wmapro_tables::kCoef1Lens, wmapro_tables::kCoef1Syms, 0};
  CodeBook vec4{wmapro_tables::kVec4Lens, wmapro_tables::kVec4Syms, -1};
  CodeBook vec2{wmapro_tables::kVec2Lens, wmapro_tables::kVec2Syms, -1};
  CodeBook vec1{wmapro_tables::kVec1Lens, wmapro_tables::kVec1Syms, 0};
};

inline const Books& books() {
  static const Books b;
  return b;
}

inline void put_large_value(BitWriter& w, std::uint32_t v) {
  if (v < (1u << 8)) {
    w.put(0, 1), w.put(v, 8);
  } else if (v < (1u << 16)) {
    w.put(2, 2), w.put(v, 16);
  } else if (v < (1u << 24)) {
    w.put(6, 3), w.put(v, 24);
  } else {
    w.put(7, 3), w.put(v, 31);
  }
}

// One coefficient as a book-0 escape: magnitude, run code, sign.
inline void put_escape_coef(BitWriter& w, unsigned length, unsigned run, int value) {
  books().coef0.put(w, 0);
  put_large_value(w, std::uint32_t(std::abs(value)));
  if (run == 0) {
    w.put(0, 1);
  } else if (run <= 4) {
    w.put(2, 2), w.put(run - 1, 2);
  } else {
    w.put(6, 3), w.put(run - 4, unsigned(std::bit_width(length - 1)));
  }
  w.put_bit(value > 0);
}

// Run-level coded coefficients (book 0, no vector part): sorted (index, value) pairs.
inline void put_coefficients(BitWriter& w, unsigned length,
                             const std::vector<std::pair<unsigned, int>>& coefs) {
  w.put(0, 1);  // book 0
  unsigned k = 0;
  for (const auto& [index, value] : coefs) {
    put_escape_coef(w, length, index - k, value);
    k = index + 1;
  }
  if (k < length) books().coef0.put(w, 1);  // end of block
}

// Absolute scale factors: a 2-bit step - 1 and one difference per band from 45 / step.
inline void put_scale_factors(BitWriter& w, unsigned num_bands, int step = 1, std::vector<int> values = {}) {
  w.put(unsigned(step - 1), 2);
  int running = 45 / step;
  for (unsigned b = 0; b < num_bands; ++b) {
    const int target = b < values.size() ? values[b] : running;
    books().scale.put(w, target - running);
    running = target;
  }
}

// Stream parameters for synthetic streams: 16-bit, len_prefix set unless cleared.
struct SynthStream {
  std::uint16_t channels = 1;
  std::uint32_t mask = 0;
  std::uint32_t sample_rate = 8000;  // 512-sample frames
  std::uint16_t block_align = 1024;  // frame_size_bits 14
  std::uint8_t decode_flags = 0x40;
  unsigned bits = 16;
  std::vector<std::uint8_t> extradata() const {
    std::vector<std::uint8_t> e(18, 0);
    e[0] = std::uint8_t(bits);
    for (int i = 0; i < 4; ++i) e[2 + std::size_t(i)] = std::uint8_t(mask >> (8 * i));
    e[14] = decode_flags;
    return e;
  }
};

inline WmaProDecoder open_synth(const SynthStream& s) {
  static std::vector<std::uint8_t> keep;
  keep = s.extradata();
  auto d = WmaProDecoder::create(WmaProStreamParams{0x0162, s.channels, s.block_align, s.sample_rate, keep});
  return std::move(*d);
}

// Writes a length-prefixed frame around `body` (everything between the length field and
// the trailer), with `more_frames` as the last bit.
inline BitWriter prefixed_frame(unsigned frame_size_bits, const BitWriter& body, bool more_frames) {
  BitWriter f;
  const std::uint64_t declared = frame_size_bits + body.size() + 2;
  f.put(declared, frame_size_bits);
  f.append(body);
  f.put(0, 1);
  f.put_bit(more_frames);
  return f;
}

// One packet of `block_align` bytes: sequence number, completing-bit count, payload.
inline std::vector<std::uint8_t> packet(unsigned block_align, unsigned frame_size_bits, unsigned seq,
                                        std::uint64_t completing, const BitWriter& payload) {
  BitWriter p;
  p.put(seq & 15, 4);
  p.put(0, 2);
  p.put(completing, frame_size_bits);
  p.append(payload);
  std::vector<std::uint8_t> bytes = p.bytes();
  bytes.resize(block_align, 0);
  return bytes;
}

// Direct inverse MDCT (middle half, with the negative sign of the library's transform).
inline std::vector<double> reference_imdct_half(const std::vector<double>& x, double scale) {
  const std::size_t n = x.size();
  std::vector<std::size_t> nonzero;
  for (std::size_t j = 0; j < n; ++j)
    if (x[j] != 0.0) nonzero.push_back(j);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    double sum = 0;
    for (std::size_t j : nonzero)
      sum +=
          x[j] * std::cos(M_PI / double(n) * (double(t + n / 2) + 0.5 + double(n) / 2) * (double(j) + 0.5));
    y[t] = -scale * sum;
  }
  return y;
}

}  // namespace wmv::wmapro_test
