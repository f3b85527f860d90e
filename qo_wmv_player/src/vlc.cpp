// Multi-level VLC lookup-table construction.
#include "vlc.hpp"

#include <algorithm>
#include <map>

namespace wmv {

namespace {

// The test for 32 is needed because shifting a 32-bit value by 32 is undefined.
uint32_t low_bits(uint32_t v, unsigned n) { return n >= 32 ? v : (v & ((1u << n) - 1)); }

}  // namespace

Vlc Vlc::build(std::span<const VlcCode> items, unsigned root_bits) {
  Vlc vlc;
  std::vector<VlcCode> used;
  for (const VlcCode& c : items) {
    if (c.length == 0) continue;
    // Stray bits above the length would push the index computed in fill() outside its table.
    if (c.length > 32 || (c.length < 32 && c.code >> c.length) != 0) return {};
    used.push_back(c);
    vlc.max_length_ = std::max<unsigned>(vlc.max_length_, c.length);
  }
  if (used.empty()) return {};
  vlc.root_bits_ = std::clamp(root_bits, 1u, std::min(vlc.max_length_, 16u));
  vlc.entries_.assign(size_t{1} << vlc.root_bits_, Entry{});
  if (!vlc.fill(used, 0, 0, vlc.root_bits_)) return {};
  return vlc;
}

// All items share their first prefix_len bits, and each has at least one bit left, so no leaf gets
// length 0.
bool Vlc::fill(std::span<const VlcCode> items, unsigned prefix_len, size_t offset, unsigned bits) {
  std::map<uint32_t, std::vector<VlcCode>> groups;
  for (const VlcCode& c : items) {
    unsigned rem = c.length - prefix_len;
    uint32_t sub = low_bits(c.code, rem);
    if (rem <= bits) {
      // A short code owns every slot it begins: with bits 4, rem 2 and sub 2, slots 8 to 11.
      size_t base = offset + (size_t{sub} << (bits - rem));
      size_t count = size_t{1} << (bits - rem);
      for (size_t i = 0; i < count; ++i) {
        Entry& e = entries_[base + i];
        if (e.length != 0) return false;  // not a prefix code
        e.symbol = c.symbol;
        e.length = static_cast<int8_t>(rem);
      }
    } else {
      groups[sub >> (rem - bits)].push_back(c);
    }
  }
  for (auto& [index, group] : groups) {
    unsigned longest = 0;
    for (const VlcCode& c : group) longest = std::max(longest, c.length - prefix_len - bits);
    // With 9 root bits, a lone 12-bit code gets a 3-bit sub-table of 8 entries; longer remainders
    // recurse.
    unsigned sub_bits = std::min(longest, root_bits_);
    size_t at = offset + index;
    // A leaf here means a shorter code is a prefix of this group.
    if (entries_[at].length != 0) return false;
    // Tables are linked by offset because resize() may move the entries.
    size_t sub_offset = entries_.size();
    entries_.resize(sub_offset + (size_t{1} << sub_bits), Entry{});
    entries_[at].length = static_cast<int8_t>(-static_cast<int>(sub_bits));
    entries_[at].symbol = static_cast<int32_t>(sub_offset);
    if (!fill(group, prefix_len + bits, sub_offset, sub_bits)) return false;
  }
  return true;
}

}  // namespace wmv
