// WmaVlc: multi-level Huffman lookup tables for the WMA v1/v2 and WMA Pro
// decoders, their builders, and the symbol reader.
//
// A table is built once at decoder set-up from either
//   - parallel (length, code[, symbol]) tables:      build_vlc
//   - lengths listed in canonical code order:        build_vlc_from_lengths
// and read with read_vlc(reader, vlc, nb_bits, max_depth), one lookup per
// level. An empty slot decodes as -1.
//
// Caller tables are described by a VlcTableRef (bytes, stride, element size),
// so interleaved {symbol, length} arrays can be read in place:
//   build_vlc_from_lengths(vlc, 9, 37, VlcTableRef::bytes(pairs, 1, 2),
//                          VlcTableRef::bytes(pairs, 0, 2, 1), -18, 0);
//   build_vlc(vlc, 9, n, VlcTableRef::of(lengths_u8), VlcTableRef::of(codes_u32), {}, 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/error.hpp"
#include "wma/bitstream.hpp"

namespace wmv {

struct VlcEntry {
  int16_t code = 0;  // leaf: symbol; link: sub-table start; empty: -1
  int16_t len = 0;   // leaf: bits at this level (> 0); link: -(sub-table width); empty: 0
};

struct WmaVlc {
  std::vector<VlcEntry> table;  // root table first, sub-tables behind it
  int bits = 0;                 // root index width
  int32_t table_size = 0;
  int32_t table_allocated = 0;
};

// Builder flags (every decoder of this library passes 0).
inline constexpr int kVlcInitUseStatic = 1;  // build into the existing table, never grow
inline constexpr int kVlcInitInputLe = 4;    // codes are stored least significant bit first
inline constexpr int kVlcInitOutputLe = 8;   // index tables least significant bit first

// A caller table: element i lies at bytes[i * stride], `size` bytes wide
// (1 = u8, 2 = little-endian u16, 4 = little-endian u32). An empty ref means
// "absent" (symbols default to the entry index).
struct VlcTableRef {
  std::span<const uint8_t> data;
  size_t stride = 0;
  int size = 0;

  bool present() const { return data.data() != nullptr; }

  template <typename T>
  static VlcTableRef of(std::span<const T> values) {
    return {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size_bytes()),
            sizeof(T), static_cast<int>(sizeof(T))};
  }
  // Interleaved records: element i at data[offset + i * stride], `size` bytes.
  static VlcTableRef bytes(std::span<const uint8_t> data, size_t offset, size_t stride, int size = 1) {
    return {offset <= data.size() ? data.subspan(offset) : std::span<const uint8_t>(), stride, size};
  }
};

// Element i of `table` (little-endian; out-of-range elements and sizes other
// than 1, 2, 4 read as 0). Elements are stored in host order by VlcTableRef::of,
// which is little-endian on every platform this library builds for.
uint32_t read_table_element(const VlcTableRef& table, size_t i);

// Codes from parallel tables; `symbols` may be empty (symbol = entry index).
WmvResult<void> build_vlc(WmaVlc& vlc, int nb_bits, int nb_codes, const VlcTableRef& lengths,
                          const VlcTableRef& codes, const VlcTableRef& symbols, int flags);

// Canonical codes from signed lengths in code order (a negative length only
// reserves code space); `offset` is added to every symbol.
WmvResult<void> build_vlc_from_lengths(WmaVlc& vlc, int nb_bits, int nb_codes, const VlcTableRef& lengths,
                                       const VlcTableRef& symbols, int offset, int flags);

// Build item: left-aligned code (first bit = bit 31).
struct VlcBuildItem {
  uint32_t code = 0;
  uint16_t symbol = 0;
  uint8_t len = 0;
};

// Builds one table level (and its sub-tables); returns its start index.
WmvResult<int32_t> build_vlc_table(WmaVlc& vlc, int table_bits, std::span<VlcBuildItem> items, int flags);

// Reads one symbol; an empty slot gives -1. max_depth is 2 or 3.
WmvResult<int32_t> read_vlc_checked(WmaBitReader& r, const WmaVlc& vlc, int nb_bits, int max_depth);

// Fast symbol reader for the decoders' inner loops. Sub-table widths never
// exceed the root width (<= 30), so no "get_bits > 32" case can arise from
// tables built by the builders above.
inline int32_t read_vlc(WmaBitReader& r, const WmaVlc& vlc, int nb_bits, int max_depth) {
  const VlcEntry* t = vlc.table.data();
  VlcEntry e = t[r.peek_bits(nb_bits)];
  if (e.len < 0) {
    r.skip_bits(static_cast<uint64_t>(nb_bits));
    int n = -e.len;
    e = t[e.code + static_cast<int32_t>(r.peek_bits(n))];
    if (max_depth != 2 && e.len < 0) {
      r.skip_bits(static_cast<uint64_t>(n));
      n = -e.len;
      e = t[e.code + static_cast<int32_t>(r.peek_bits(n))];
    }
  }
  // A still-negative length (deeper than max_depth) moves to the limit.
  r.skip_bits(e.len >= 0 ? static_cast<uint64_t>(e.len) : UINT64_MAX);
  return e.code;
}

}  // namespace wmv
