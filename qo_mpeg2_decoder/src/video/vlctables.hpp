// Variable-length code tables of ISO/IEC 13818-2 Annex B (identical to ISO/IEC 11172-2
// Annex B for the tables MPEG-1 shares), written as bit strings for reading against the
// standard. vlc.cpp turns them into two-level lookup tables at first use.
#pragma once

#include <cstdint>
#include <span>

namespace qo_mpeg2::vlc {

struct CodeEntry {
  const char* bits;  // the code, '0'/'1' characters; spaces are ignored
  int value;
};

// Values of B-1 besides the increments 1..33.
inline constexpr int kMbaStuffing = 34;
inline constexpr int kMbaEscape = 35;
inline constexpr int kMbaEnd = 36;  // eight zero bits: end of slice data

// Macroblock type flags (B-2, B-3, B-4).
inline constexpr int kMbQuant = 1;
inline constexpr int kMbForward = 2;
inline constexpr int kMbBackward = 4;
inline constexpr int kMbPattern = 8;
inline constexpr int kMbIntra = 16;

// DCT coefficient entries: value = run << 8 | level, or one of these.
inline constexpr int kDctEob = -1;
inline constexpr int kDctEscape = -2;

std::span<const CodeEntry> mb_address_increment();  // B-1
std::span<const CodeEntry> mb_type_i();             // B-2
std::span<const CodeEntry> mb_type_p();             // B-3
std::span<const CodeEntry> mb_type_b();             // B-4
std::span<const CodeEntry> coded_block_pattern();   // B-9
std::span<const CodeEntry> motion_code();           // B-10, magnitude only (sign read apart)
std::span<const CodeEntry> dc_size_luma();          // B-12
std::span<const CodeEntry> dc_size_chroma();        // B-13
// B-14 and B-15 without their sign bits. B-14's first-coefficient form '1s' is handled
// by the decoder; the table holds the '11s' form of run 0 level 1.
std::span<const CodeEntry> dct_table_zero();
std::span<const CodeEntry> dct_table_one();

}  // namespace qo_mpeg2::vlc
