// Coefficient scans of ISO/IEC 13818-2 7.3: scan position -> natural (row-major) index.
#pragma once

#include <cstdint>

namespace qo_mpeg2::scan {

// Figure 7-2 (zigzag).
inline constexpr std::uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Figure 7-3 (alternate).
inline constexpr std::uint8_t kAlternate[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};

// A scan into blocks stored column by column (position (u, v), row v, at 8 u + v), as the
// decoder stores its coefficients for the transform.
struct ColumnScan {
  std::uint8_t at[64];
};
constexpr ColumnScan column_scan(const std::uint8_t (&scan)[64]) {
  ColumnScan c{};
  for (int i = 0; i < 64; ++i) c.at[i] = static_cast<std::uint8_t>(8 * (scan[i] & 7) + (scan[i] >> 3));
  return c;
}
inline constexpr ColumnScan kZigzagColumns = column_scan(kZigzag);
inline constexpr ColumnScan kAlternateColumns = column_scan(kAlternate);

// Bit i set where scan position i lies in row 0 of the block: a block whose last coded
// position is not such a one has a coefficient outside row 0.
constexpr std::uint64_t row0_positions(const std::uint8_t (&scan)[64]) {
  std::uint64_t m = 0;
  for (int i = 0; i < 64; ++i)
    if (scan[i] < 8) m |= std::uint64_t{1} << i;
  return m;
}
inline constexpr std::uint64_t kZigzagRow0 = row0_positions(kZigzag);
inline constexpr std::uint64_t kAlternateRow0 = row0_positions(kAlternate);

}  // namespace qo_mpeg2::scan
