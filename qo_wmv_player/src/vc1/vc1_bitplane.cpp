// VC-1 bitplane decoding: IMODE, Norm-2/Diff-2, Norm-6/Diff-6, row and
// column skip (SMPTE 421M 8.7.3).
#include "vc1/vc1_bitplane.hpp"

#include <array>

namespace wmv {

namespace {

// The values are the symbol indices of kImode, so the order here and in that table must stay the
// same.
enum BitplaneMode { kRaw = 0, kNorm2, kDiff2, kNorm6, kDiff6, kRowskip, kColskip };

struct PrefixCode {
  uint16_t code;
  uint8_t length;
};

constexpr std::array<PrefixCode, 7> kImode = {
    {{0b0000, 4}, {0b10, 2}, {0b001, 3}, {0b11, 2}, {0b0001, 4}, {0b010, 3}, {0b011, 3}}};
// A symbol holds two plane entries, the earlier one in bit 0. Code 100 is symbol 1 and sets only
// the first entry; code 101 is symbol 2 and sets only the second.
constexpr std::array<PrefixCode, 4> kNorm2Codes = {{{0b0, 1}, {0b100, 3}, {0b101, 3}, {0b11, 2}}};
// Norm-6 tile codes by value 0..63.
constexpr std::array<PrefixCode, 64> kNorm6Codes = {{
    {0b1, 1},
    {0b0010, 4},
    {0b0011, 4},
    {0b00000000, 8},
    {0b0100, 4},
    {0b00000001, 8},
    {0b00000010, 8},
    {0b0001000111, 10},
    {0b0101, 4},
    {0b00000011, 8},
    {0b00000100, 8},
    {0b0001001011, 10},
    {0b00000101, 8},
    {0b0001001101, 10},
    {0b0001001110, 10},
    {0b0001100001110, 13},
    {0b0110, 4},
    {0b00000110, 8},
    {0b00000111, 8},
    {0b0001010011, 10},
    {0b00001000, 8},
    {0b0001010101, 10},
    {0b0001010110, 10},
    {0b0001100001101, 13},
    {0b00001001, 8},
    {0b0001011001, 10},
    {0b0001011010, 10},
    {0b0001100001100, 13},
    {0b0001011100, 10},
    {0b0001100001011, 13},
    {0b0001100001010, 13},
    {0b000110111, 9},
    {0b0111, 4},
    {0b00001010, 8},
    {0b00001011, 8},
    {0b0001000011, 10},
    {0b00001100, 8},
    {0b0001000101, 10},
    {0b0001000110, 10},
    {0b0001100001001, 13},
    {0b00001101, 8},
    {0b0001001001, 10},
    {0b0001001010, 10},
    {0b0001100001000, 13},
    {0b0001001100, 10},
    {0b0001100000111, 13},
    {0b0001100000110, 13},
    {0b000110110, 9},
    {0b00001110, 8},
    {0b0001010001, 10},
    {0b0001010010, 10},
    {0b0001100000101, 13},
    {0b0001010100, 10},
    {0b0001100000100, 13},
    {0b0001100000011, 13},
    {0b000110101, 9},
    {0b0001011000, 10},
    {0b0001100000010, 13},
    {0b0001100000001, 13},
    {0b000110100, 9},
    {0b0001100000000, 13},
    {0b000110011, 9},
    {0b000110010, 9},
    {0b000111, 6},
}};

// Direct lookup of a prefix code table by the next `Longest` bits: each
// entry is (code length << 8) | symbol, length 0 where no code matches.
template <unsigned Longest>
using PrefixLookup = std::array<uint16_t, size_t{1} << Longest>;

// A code shorter than Longest fills every slot that begins with its bits. In the three-bit Norm-2
// table, code 11 has shift 1, so slots 6 and 7 both hold (2 << 8) | 3. Longest must not be less
// than any code length, or the shift would wrap; symbols must fit in the low eight bits.
template <unsigned Longest, size_t N>
constexpr PrefixLookup<Longest> build_lookup(const std::array<PrefixCode, N>& table) {
  PrefixLookup<Longest> out{};
  for (size_t i = 0; i < N; ++i) {
    const unsigned shift = Longest - table[i].length;
    const uint32_t first = uint32_t{table[i].code} << shift;
    for (uint32_t k = 0; k < (uint32_t{1} << shift); ++k) {
      out[first + k] = static_cast<uint16_t>((table[i].length << 8) | i);
    }
  }
  return out;
}

constexpr auto kImodeLookup = build_lookup<4>(kImode);
constexpr auto kNorm2Lookup = build_lookup<3>(kNorm2Codes);
// The IMODE and Norm-2 codes fill their tables completely. Norm-6 leaves gaps, such as anything
// starting with 00001111, and these keep length 0, which the reader rejects.
constexpr auto kNorm6Lookup = build_lookup<13>(kNorm6Codes);

// The symbol of the next code; nothing when no code matches or the code runs
// past the end of the data (the reader peeks zeros there).
template <unsigned Longest>
std::optional<uint32_t> read_prefix_code(VideoBitReader& br, const PrefixLookup<Longest>& lookup) {
  const uint16_t e = lookup[br.peek_bits(Longest)];
  const unsigned length = e >> 8;
  if (length == 0 || br.bits_left() < length) return std::nullopt;
  br.skip_bits(length);
  return static_cast<uint32_t>(e & 0xFF);
}

bool read_bit(VideoBitReader& br, uint8_t& out) {
  if (br.bits_left() < 1) return false;
  out = static_cast<uint8_t>(br.read_bit());
  return true;
}

// Each row starts with a flag: 0 leaves the row as it is, 1 is followed by one bit per entry. The
// plane must therefore be zeroed beforehand. x0 shifts the columns written, which lets read_norm6
// use this for a leftover row that starts past its leftover columns.
bool read_rowskip(VideoBitReader& br, uint8_t* plane, uint32_t x0, uint32_t cols, uint32_t rows,
                  uint32_t stride) {
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t skip = 0;
    if (!read_bit(br, skip)) return false;
    if (!skip) continue;
    for (uint32_t x = 0; x < cols; ++x) {
      if (!read_bit(br, plane[y * stride + x0 + x])) return false;
    }
  }
  return true;
}

// The same scheme by columns, from column 0: a clear flag costs one bit and leaves the whole
// column zero.
bool read_colskip(VideoBitReader& br, uint8_t* plane, uint32_t cols, uint32_t rows, uint32_t stride) {
  for (uint32_t x = 0; x < cols; ++x) {
    uint8_t skip = 0;
    if (!read_bit(br, skip)) return false;
    if (!skip) continue;
    for (uint32_t y = 0; y < rows; ++y) {
      if (!read_bit(br, plane[y * stride + x])) return false;
    }
  }
  return true;
}

// Reads six-entry tiles first, then whatever the tiling leaves over, which lies at the left and
// top edges. The coded order is tiles, columns, row, so these reads cannot be swapped.
bool read_norm6(VideoBitReader& br, uint8_t* p, uint32_t w, uint32_t h) {
  // Tiles are 3 wide and 2 high unless only the height divides by 3. A 20x16 plane takes this
  // branch: c = 2 and r0 = 0, so 6 tiles across and 8 down cover columns 2..19, and columns 0 and
  // 1 follow as column skip.
  if (w % 3 == 0 || h % 3 != 0) {
    uint32_t c = w % 3;
    uint32_t r0 = h % 2;
    for (uint32_t y = r0; y + 1 < h + 0 && y + 2 <= h; y += 2) {
      for (uint32_t x = c; x + 3 <= w; x += 3) {
        auto v = read_prefix_code<13>(br, kNorm6Lookup);
        if (!v) return false;
        for (uint32_t k = 0; k < 3; ++k) {
          // Bits 0..2 are the upper row from left to right and bits 3..5 the lower row, so value 9
          // sets the left entry of both rows.
          p[y * w + x + k] = (*v >> k) & 1;
          p[(y + 1) * w + x + k] = (*v >> (3 + k)) & 1;
        }
      }
    }
    if (c > 0 && !read_colskip(br, p, c, h, w)) return false;
    // An odd height leaves row 0. Its first c entries were already read with the leftover columns,
    // so only the other w - c are coded here.
    if ((h & 1) && c < w && !read_rowskip(br, p, c, w - c, 1, w)) return false;
    return true;
  }
  // Here the height is a multiple of 3, so tiles 2 wide and 3 high leave no row over, at most
  // column 0. With a width of 1 no tile fits and the column read below supplies the whole plane.
  uint32_t c = w % 2;
  if (w > 1 && h > 2) {
    for (uint32_t y = 0; y + 3 <= h; y += 3) {
      for (uint32_t x = c; x + 2 <= w; x += 2) {
        auto v = read_prefix_code<13>(br, kNorm6Lookup);
        if (!v) return false;
        for (uint32_t k = 0; k < 3; ++k) {
          // Each tile row takes two bits, left entry first: value 3 sets both entries of the top
          // row.
          p[(y + k) * w + x] = (*v >> (2 * k)) & 1;
          p[(y + k) * w + x + 1] = (*v >> (2 * k + 1)) & 1;
        }
      }
    }
  }
  if (c && !read_colskip(br, p, 1, h, w)) return false;
  return true;
}

}  // namespace

// Reads the invert bit, the mode and then the mode's data. The product is formed in 64 bits and
// capped at 2^26 entries before anything is allocated, so large dimensions can neither wrap nor
// demand a huge buffer.
std::optional<Vc1Bitplane> decode_vc1_bitplane(VideoBitReader& br, uint32_t width, uint32_t height) {
  uint64_t n64 = uint64_t{width} * height;
  if (n64 > (uint64_t{1} << 26)) return std::nullopt;
  size_t n = static_cast<size_t>(n64);
  Vc1Bitplane plane;
  plane.bits.assign(n, 0);
  uint8_t invert = 0;
  if (!read_bit(br, invert)) return std::nullopt;
  auto mode = read_prefix_code<4>(br, kImodeLookup);
  if (!mode) return std::nullopt;
  uint8_t* p = plane.bits.data();
  switch (*mode) {
    case kRaw:
      // The invert bit has been consumed but is not applied, and the entries stay zero. Callers
      // must check raw before using bits.
      plane.raw = true;
      return plane;
    case kNorm2:
    case kDiff2: {
      size_t j = 0;
      // Pairs need an even count, so an odd plane codes entry 0 as a single bit: 5 entries are one
      // bit plus two pairs. Pairs run on in raster order and may straddle two rows.
      if (n & 1) {
        if (!read_bit(br, p[0])) return std::nullopt;
        j = 1;
      }
      for (; j + 1 < n; j += 2) {
        auto v = read_prefix_code<3>(br, kNorm2Lookup);
        if (!v) return std::nullopt;
        p[j] = *v & 1;
        p[j + 1] = (*v >> 1) & 1;
      }
      break;
    }
    case kNorm6:
    case kDiff6:
      if (!read_norm6(br, p, width, height)) return std::nullopt;
      break;
    case kRowskip:
      if (!read_rowskip(br, p, 0, width, height, width)) return std::nullopt;
      break;
    case kColskip:
      if (!read_colskip(br, p, width, height, width)) return std::nullopt;
      break;
  }
  // The differential modes hold residuals, undone in raster order because each entry needs its
  // finished left and upper neighbours. The invert bit serves as the predictor for the first entry
  // and wherever the two neighbours differ. With invert = 1, a first row of residuals 0, 1, 0
  // becomes 1, 0, 0.
  if (*mode == kDiff2 || *mode == kDiff6) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        size_t i = size_t{y} * width + x;
        if (y == 0 && x == 0) {
          p[i] ^= invert;
        } else if (y == 0) {
          p[i] ^= p[i - 1];
        } else if (x == 0) {
          p[i] ^= p[i - width];
        } else {
          p[i] ^= (p[i - 1] == p[i - width]) ? p[i - 1] : invert;
        }
      }
    }
  } else if (invert) {
    // Flips entries that were never coded too, so a skipped row or column ends up all ones.
    for (auto& b : plane.bits) b ^= 1;
  }
  return plane;
}

}  // namespace wmv
