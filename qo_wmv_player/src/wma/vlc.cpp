// WMA Huffman table construction: items are collected from the caller's
// tables, then build_vlc_table fills a root table and recursively one
// sub-table per shared prefix of the longer codes.
#include "wma/vlc.hpp"

#include <algorithm>
#include <string>

namespace wmv {
namespace {

// Swaps neighbouring bits, then pairs, nibbles, bytes and halves, so bit 0 ends up as bit 31.
uint32_t reverse32(uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}

// Zero bits is handled apart because a shift by 32 is undefined. Three bits 001 become 100.
uint32_t reverse_low_bits(uint32_t x, int bits) { return bits == 0 ? 0 : reverse32(x) >> (32 - bits); }

std::string hex(uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  // The loop runs at least once, so zero prints as "0".
  do {
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return s;
}

void reset_vlc(WmaVlc& vlc, int nb_bits, int flags) {
  vlc.bits = nb_bits;
  vlc.table_size = 0;
  // A static table keeps its storage and its allocated size, which build_vlc_table then treats as
  // a hard limit.
  if (!(flags & kVlcInitUseStatic)) {
    vlc.table.clear();
    vlc.table_allocated = 0;
  }
}

uint16_t symbol_at(const VlcTableRef& symbols, size_t i) {
  // Without a symbol table, a code's symbol is its own index.
  if (!symbols.present()) return static_cast<uint16_t>(i);
  if (symbols.size == 2 || symbols.size == 1) return static_cast<uint16_t>(read_table_element(symbols, i));
  return 0;
}

}  // namespace

uint32_t read_table_element(const VlcTableRef& table, size_t i) {
  size_t at = i * table.stride;
  if (table.size != 1 && table.size != 2 && table.size != 4) return 0;
  // Reads outside the data give 0, which both builders take as "no code" when it is a length.
  // Testing the start first keeps the subtraction from wrapping.
  if (at >= table.data.size() || table.data.size() - at < static_cast<size_t>(table.size)) return 0;
  const uint8_t* p = table.data.data() + at;
  switch (table.size) {
    case 1:
      return p[0];
    case 2:
      return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
    default:
      return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  }
}

// Appends one table and returns the index of its first entry. Codes must be aligned to the top of
// their 32 bits, and codes longer than table_bits that share a prefix must be adjacent. The items
// are altered on the way down.
WmvResult<int32_t> build_vlc_table(WmaVlc& vlc, int table_bits, std::span<VlcBuildItem> items, int flags) {
  if (table_bits > 30) return invalid_data("table_nb_bits > 30");
  const int32_t start = vlc.table_size;
  // Links store a sub-table's start in a 16-bit field.
  if (start > INT16_MAX) return invalid_data("VLC table too large");
  const int32_t table_entries = int32_t{1} << table_bits;
  vlc.table_size += table_entries;
  if (vlc.table_size > vlc.table_allocated) {
    if (flags & kVlcInitUseStatic) return invalid_data("static VLC table too small");
    // One root-sized step is enough, because no sub-table is wider than the root.
    vlc.table_allocated += int32_t{1} << vlc.bits;
    vlc.table.resize(static_cast<size_t>(vlc.table_allocated));
  }
  const bool out_le = (flags & kVlcInitOutputLe) != 0;

  for (size_t i = 0; i < items.size();) {
    VlcBuildItem item = items[i];
    if (item.len <= table_bits) {
      // A short code owns every entry that begins with it. In a 4-bit table, code 10 fills entries
      // 8 to 11; with little-endian output the index is mirrored to 1 and the step is 4, giving 1,
      // 5, 9 and 13.
      uint32_t index = item.code >> (32 - table_bits);
      int fill = 1 << (table_bits - item.len);
      int step = 1;
      if (out_le) {
        index = reverse_low_bits(index, table_bits);
        step = 1 << item.len;
      }
      for (int k = 0; k < fill; ++k) {
        VlcEntry& e = vlc.table[static_cast<size_t>(start) + index + static_cast<uint32_t>(k * step)];
        // Writing the same symbol and length twice is accepted; two different codes claiming one
        // entry are an error.
        bool empty = e.code == 0 && e.len == 0;
        if (!empty && (e.code != static_cast<int16_t>(item.symbol) || e.len != item.len))
          return invalid_data("incorrect VLC codes");
        e.code = static_cast<int16_t>(item.symbol);
        e.len = static_cast<int16_t>(item.len);
      }
      ++i;
      continue;
    }
    // A group of longer codes sharing this level's prefix gets a sub-table.
    const uint32_t prefix = item.code >> (32 - table_bits);
    size_t end = i;
    int max_len = 0;
    while (end < items.size() && items[end].len > table_bits &&
           (items[end].code >> (32 - table_bits)) == prefix) {
      // The prefix resolved by this level is cut off, so the sub-table sees only the remaining
      // bits and its entries hold only the remaining length.
      items[end].len = static_cast<uint8_t>(items[end].len - table_bits);
      items[end].code <<= table_bits;
      max_len = std::max<int>(max_len, items[end].len);
      ++end;
    }
    // A negative length marks a link and gives the width of the next lookup. With a 9-bit root and
    // a longest code of 20 bits, 11 remain: the sub-table takes 9 and a third level takes 2.
    const int sub_bits = std::min(max_len, table_bits);
    const uint32_t slot = out_le ? reverse_low_bits(prefix, table_bits) : prefix;
    vlc.table[static_cast<size_t>(start) + slot].len = static_cast<int16_t>(-sub_bits);
    auto sub = build_vlc_table(vlc, sub_bits, items.subspan(i, end - i), flags);
    if (!sub) return std::unexpected(sub.error());
    // The table may have grown: index again.
    vlc.table[static_cast<size_t>(start) + slot].code = static_cast<int16_t>(*sub);
    i = end;
  }
  // Unfilled entries become -1 with length 0. This has to come last, as the conflict test above
  // recognises an empty entry by both fields being 0.
  for (int32_t k = 0; k < table_entries; ++k) {
    VlcEntry& e = vlc.table[static_cast<size_t>(start + k)];
    if (e.len == 0) e.code = -1;
  }
  return start;
}

WmvResult<void> build_vlc(WmaVlc& vlc, int nb_bits, int nb_codes, const VlcTableRef& lengths,
                          const VlcTableRef& codes, const VlcTableRef& symbols, int flags) {
  reset_vlc(vlc, nb_bits, flags);
  // Three lookups of nb_bits each are the most a code may need.
  const int max_len = std::min(3 * nb_bits, 32);
  std::vector<VlcBuildItem> items;
  items.reserve(static_cast<size_t>(std::max(nb_codes, 0)));
  size_t long_count = 0;
  // The first pass takes the codes longer than the root and sorts them, which brings shared
  // prefixes together; the second appends the short ones, whose order does not matter.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < nb_codes; ++i) {
      const uint32_t len = read_table_element(lengths, static_cast<size_t>(i));
      if (len == 0) continue;
      const bool is_long = len > static_cast<uint32_t>(nb_bits);
      if ((pass == 0) != is_long) continue;
      if (len > static_cast<uint32_t>(max_len))
        return invalid_data("Too long VLC (" + std::to_string(len) + ")");
      uint32_t code = read_table_element(codes, static_cast<size_t>(i));
      if (flags & kVlcInitInputLe) code = reverse32(code);
      if (len < 32 && (code >> len) != 0)
        return invalid_data("Invalid code " + hex(code) + " for " + std::to_string(i));
      VlcBuildItem item;
      // Aligns the code to the top: 101 of length 3 becomes 0xA0000000.
      item.code = len == 32 ? code : code << (32 - len);
      item.symbol = symbol_at(symbols, static_cast<size_t>(i));
      item.len = static_cast<uint8_t>(len);
      items.push_back(item);
    }
    if (pass == 0) {
      std::stable_sort(items.begin(), items.end(), [](const VlcBuildItem& a, const VlcBuildItem& b) {
        return (a.code >> 1) < (b.code >> 1);
      });
      long_count = items.size();
    }
  }
  (void)long_count;
  auto built = build_vlc_table(vlc, nb_bits, items, flags);
  if (!built) return std::unexpected(built.error());
  return {};
}

WmvResult<void> build_vlc_from_lengths(WmaVlc& vlc, int nb_bits, int nb_codes, const VlcTableRef& lengths,
                                       const VlcTableRef& symbols, int offset, int flags) {
  reset_vlc(vlc, nb_bits, flags);
  const int max_len = std::min(3 * nb_bits, 32);
  std::vector<VlcBuildItem> items;
  items.reserve(static_cast<size_t>(std::max(nb_codes, 0)));
  // Next free code, aligned to the top. Lengths 1, 2, 2 give 0, 0x80000000 and 0xC0000000 and end
  // at 2^32, which needs the 64-bit type. Codes rise in table order, so no sort is needed.
  uint64_t c = 0;
  for (int i = 0; i < nb_codes; ++i) {
    const int l = static_cast<int8_t>(read_table_element(lengths, static_cast<size_t>(i)));
    if (l == 0) continue;
    const int len = l < 0 ? -l : l;
    // A code must start on a multiple of its own span: length 2 followed by length 1 fails, since
    // 0x40000000 is not a multiple of 0x80000000.
    if (len > max_len || (len < 32 && (c & ((uint64_t{1} << (32 - len)) - 1)) != 0))
      return invalid_data("Invalid VLC (length " + std::to_string(len) + ")");
    // A negative length uses up code space without adding a symbol, while a zero length uses none.
    if (l > 0) {
      VlcBuildItem item;
      item.code = static_cast<uint32_t>(c);
      // The sum wraps at 16 bits and is later stored as signed, so symbol 0 with offset -1 reads
      // back as -1.
      item.symbol = static_cast<uint16_t>(symbol_at(symbols, static_cast<size_t>(i)) + offset);
      item.len = static_cast<uint8_t>(len);
      items.push_back(item);
    }
    c += uint64_t{1} << (32 - len);
    if (c > (uint64_t{1} << 32)) return invalid_data("Overdetermined VLC tree");
  }
  auto built = build_vlc_table(vlc, nb_bits, items, flags);
  if (!built) return std::unexpected(built.error());
  return {};
}

// nb_bits must be the root width the table was built with, and max_depth caps the number of
// lookups.
WmvResult<int32_t> read_vlc_checked(WmaBitReader& r, const WmaVlc& vlc, int nb_bits, int max_depth) {
  const VlcEntry* t = vlc.table.data();
  VlcEntry e = t[r.peek_bits(nb_bits)];
  int n = nb_bits;
  for (int depth = 1; depth < max_depth && e.len < 0; ++depth) {
    // Following a link consumes the whole width of the level just used; the last level consumes
    // only its entry's length. A 12-bit code with a 9-bit root skips 9 bits and then 3.
    r.skip_bits(static_cast<uint64_t>(n));
    n = -e.len;
    if (n > 32) return invalid_data("get_bits > 32");
    e = t[e.code + static_cast<int32_t>(r.peek_bits(n))];
  }
  r.skip_bits(e.len >= 0 ? static_cast<uint64_t>(e.len) : UINT64_MAX);
  return e.code;
}

}  // namespace wmv
