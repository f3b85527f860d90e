// WMV2 entropy layer: construction of the multi-level lookup VLC tables.
#include "decoder/wmv2_bitreader.hpp"

#include <algorithm>
#include <map>

namespace wmv {

// Turns a flat list of codes into chained lookup tables inside one vector. The constructor sizes a
// root table indexed by nine bits; build fills it, then appends a smaller table for each prefix
// shared by longer codes and calls itself on the remaining bits.
Wmv2Vlc::Wmv2Vlc(std::span<const VlcItem> items) {
  entries_.resize(size_t{1} << kRootBits);
  build(items, 0, kRootBits);
}

void Wmv2Vlc::build(std::span<const VlcItem> items, size_t table_index, int bits) {
  std::map<uint32_t, std::vector<VlcItem>> longer;
  for (const VlcItem& it : items) {
    if (it.length == 0) continue;
    if (it.length <= bits) {
      uint32_t shift = static_cast<uint32_t>(bits - it.length);
      uint32_t first = it.code << shift;
      for (uint32_t k = 0; k < (1u << shift); ++k) {
        Entry& e = entries_[table_index + first + k];
        e.value = it.symbol;
        e.length = static_cast<int8_t>(it.length);
      }
    } else {
      int rest = it.length - bits;
      uint32_t prefix = it.code >> rest;
      longer[prefix].push_back(
          {it.code & ((1u << rest) - 1), static_cast<uint8_t>(rest), it.symbol});
    }
  }
  for (auto& [prefix, sub] : longer) {
    int max_len = 0;
    for (const VlcItem& it : sub) max_len = std::max<int>(max_len, it.length);
    int sub_bits = std::min(max_len, kRootBits);
    // The new table starts at the old end of entries_, and the resize may move the storage, so
    // tables are linked by index. An 11-bit longest code leaves 2 bits, four entries.
    size_t sub_index = entries_.size();
    entries_.resize(sub_index + (size_t{1} << sub_bits));
    entries_[table_index + prefix].value = static_cast<int32_t>(sub_index);
    entries_[table_index + prefix].length = static_cast<int8_t>(-sub_bits);
    build(sub, sub_index, sub_bits);
  }
}

}  // namespace wmv
