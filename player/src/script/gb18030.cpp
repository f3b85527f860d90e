// The gb18030 decoder and its two indexes.
//
// Two-byte pairs: lead 0x81..0xFE, trail 0x40..0x7E or 0x80..0xFE; pointer =
// (lead - 0x81) * 190 + (trail - (trail < 0x7F ? 0x40 : 0x41)), 23940 in all.
// Their code points are the system converter's GB18030 table, except six pairs
// that glibc maps to supplementary ideographs where the web index keeps the
// private-use code points of GB18030-2005.
//
// Four-byte sequences b1 b2 b3 b4 (b1, b3 in 0x81..0xFE; b2, b4 in 0x30..0x39):
// pointer = (((b1 - 0x81) * 10 + b2 - 0x30) * 126 + b3 - 0x81) * 10 + b4 - 0x30.
// Pointers 0..39419 cover the Basic Multilingual Plane: in code point order,
// every code point from U+0080 up that is neither a surrogate nor in the
// two-byte table of GB18030-2000 (pointer 7457 is U+E7C7, which GB18030-2005
// swapped with U+1E3F). Pointers 189000..1237575 are U+10000..U+10FFFF.
//
// Index:
//   [SECTION] Tables
//   [SECTION] Decoder
#include "script/gb18030.hpp"

#include <iconv.h>

#include <array>
#include <bitset>
#include <vector>

namespace velk {

namespace {

// [SECTION] Tables

constexpr uint32_t kPairCount = 126 * 190;
constexpr uint32_t kBmpPointers = 39420;
constexpr uint32_t kSupplementaryFirst = 189000;
constexpr uint32_t kSupplementaryLast = 1237575;

struct PairOverride {
  uint16_t pair;    // lead << 8 | trail
  char16_t web;     // the web index's code point
  char16_t gb2000;  // the code point in the two-byte table of GB18030-2000
};

// Pairs whose code point differs between the system converter, the web index
// and GB18030-2000. The vertical forms and the eight ideographs became regular
// code points in GB18030-2022 (the web index follows); the six pairs after them
// stay private-use in the web index; A8BC was U+E7C7 before GB18030-2005.
constexpr PairOverride kOverrides[] = {
    {0xA6D9, 0xFE10, 0xE78D}, {0xA6DA, 0xFE12, 0xE78E}, {0xA6DB, 0xFE11, 0xE78F}, {0xA6DC, 0xFE13, 0xE790},
    {0xA6DD, 0xFE14, 0xE791}, {0xA6DE, 0xFE15, 0xE792}, {0xA6DF, 0xFE16, 0xE793}, {0xA6EC, 0xFE17, 0xE794},
    {0xA6ED, 0xFE18, 0xE795}, {0xA6F3, 0xFE19, 0xE796}, {0xFE59, 0x9FB4, 0xE81E}, {0xFE61, 0x9FB5, 0xE826},
    {0xFE66, 0x9FB6, 0xE82B}, {0xFE67, 0x9FB7, 0xE82C}, {0xFE6D, 0x9FB8, 0xE832}, {0xFE7E, 0x9FB9, 0xE843},
    {0xFE90, 0x9FBA, 0xE854}, {0xFEA0, 0x9FBB, 0xE864}, {0xFE51, 0xE816, 0xE816}, {0xFE52, 0xE817, 0xE817},
    {0xFE53, 0xE818, 0xE818}, {0xFE6C, 0xE831, 0xE831}, {0xFE76, 0xE83B, 0xE83B}, {0xFE91, 0xE855, 0xE855},
    {0xA8BC, 0x1E3F, 0xE7C7},
};

uint32_t pair_pointer(uint8_t lead, uint8_t trail) {
  uint32_t offset = trail < 0x7F ? 0x40 : 0x41;
  return (lead - 0x81u) * 190u + (trail - offset);
}

bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE); }

// One two-byte pair through the system converter; 0 when it has no mapping.
char32_t convert_pair(iconv_t cd, uint8_t lead, uint8_t trail) {
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  std::array<uint8_t, 8> out{};
  char* src = in;
  size_t src_left = 2;
  char* dst = reinterpret_cast<char*>(out.data());
  size_t dst_left = out.size();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || dst_left != 4) return 0;
  return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
}

struct Tables {
  std::array<char16_t, kPairCount> pairs{};  // 0: no code point
  std::array<char16_t, kBmpPointers> bmp{};  // four-byte pointers below 39420
};

Tables build_tables() {
  Tables t;
  iconv_t cd = iconv_open("UTF-32LE", "GB18030");
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    for (uint32_t lead = 0x81; lead <= 0xFE; ++lead) {
      for (uint32_t trail = 0x40; trail <= 0xFE; ++trail) {
        if (!is_trail(static_cast<uint8_t>(trail))) continue;
        char32_t cp = convert_pair(cd, static_cast<uint8_t>(lead), static_cast<uint8_t>(trail));
        if (cp <= 0xFFFF) t.pairs[pair_pointer(static_cast<uint8_t>(lead), static_cast<uint8_t>(trail))] = cp;
      }
    }
    iconv_close(cd);
  }
  // The two-byte table of GB18030-2000, which the four-byte order is made from.
  std::bitset<0x10000> in_pairs;
  std::array<char16_t, kPairCount> gb2000 = t.pairs;
  for (const PairOverride& o : kOverrides) {
    uint32_t p = pair_pointer(static_cast<uint8_t>(o.pair >> 8), static_cast<uint8_t>(o.pair));
    t.pairs[p] = o.web;
    gb2000[p] = o.gb2000;
  }
  for (char16_t cp : gb2000) {
    if (cp != 0) in_pairs.set(cp);
  }
  uint32_t pointer = 0;
  for (uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || in_pairs.test(cp)) continue;
    if (pointer < kBmpPointers) t.bmp[pointer] = static_cast<char16_t>(cp);
    ++pointer;
  }
  // Without the system's table the order above is wrong: map no four-byte
  // sequence of the plane rather than wrong ones.
  if (pointer != kBmpPointers || t.pairs[0] == 0) t.bmp.fill(0);
  return t;
}

const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

}  // namespace

char32_t gb18030_index_code_point(uint32_t pointer) {
  return pointer < kPairCount ? tables().pairs[pointer] : 0;
}

char32_t gb18030_ranges_code_point(uint32_t pointer) {
  if (pointer >= kSupplementaryFirst && pointer <= kSupplementaryLast)
    return 0x10000 + (pointer - kSupplementaryFirst);
  if (pointer >= kBmpPointers) return 0;
  if (pointer == 7457) return 0xE7C7;
  return tables().bmp[pointer];
}

// [SECTION] Decoder

DecodedText decode_gb18030(std::string_view bytes) {
  DecodedText out;
  out.text.reserve(bytes.size() + bytes.size() / 2);
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  auto digit = [](uint8_t b) { return b >= 0x30 && b <= 0x39; };
  auto emit = [&](char32_t cp) {
    if (cp == 0) {
      append_utf8(out.text, 0xFFFD);
      out.malformed = true;
    } else {
      append_utf8(out.text, cp);
    }
  };
  size_t i = 0, n = bytes.size();
  while (i < n) {
    uint8_t b1 = at(i);
    if (b1 < 0x80) {
      out.text += static_cast<char>(b1);
      ++i;
      continue;
    }
    if (b1 == 0x80) {  // the GBK code page's euro sign
      emit(0x20AC);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text is one error.
    if (b1 == 0xFF || i + 1 >= n) {
      emit(0);
      i = b1 == 0xFF ? i + 1 : n;
      continue;
    }
    uint8_t b2 = at(i + 1);
    if (digit(b2)) {
      if (i + 2 >= n) {
        emit(0);
        break;
      }
      uint8_t b3 = at(i + 2);
      if (b3 < 0x81 || b3 == 0xFF) {  // the bytes after the lead are read afresh
        emit(0);
        ++i;
        continue;
      }
      if (i + 3 >= n) {
        emit(0);
        break;
      }
      uint8_t b4 = at(i + 3);
      if (!digit(b4)) {
        emit(0);
        ++i;
        continue;
      }
      uint32_t pointer = (((b1 - 0x81u) * 10 + (b2 - 0x30u)) * 126 + (b3 - 0x81u)) * 10 + (b4 - 0x30u);
      emit(gb18030_ranges_code_point(pointer));
      i += 4;
      continue;
    }
    char32_t cp = is_trail(b2) ? gb18030_index_code_point(pair_pointer(b1, b2)) : 0;
    emit(cp);
    // A failed pair gives its trail byte back when it is ASCII.
    i += cp == 0 && b2 < 0x80 ? 1 : 2;
  }
  return out;
}

}  // namespace velk
