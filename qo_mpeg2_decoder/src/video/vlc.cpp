/*
 * Turns lists of codes written as bit strings into lookup tables, and gathers them in one
 * process-wide set. On the first call tables() builds each one: build parses the codes, splits
 * them by length, and has fill write every index that begins with a given code. The coefficient
 * tables are then decoded index by index to derive the single-lookup fast tables, so they must be
 * built first. A collision is recorded in ok and building goes on.
 */
#include "video/vlc.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace qo_mpeg2::vlc {
namespace {

struct Code {
  std::uint32_t bits;
  int len;
  int value;
};

// The code ends up right-aligned with its length kept apart, so leading zeros survive: "0010 1"
// gives bits 5, len 5.
Code parse_code(const CodeEntry& e) {
  Code c{0, 0, e.value};
  for (const char* p = e.bits; *p; ++p) {
    if (*p == ' ') continue;
    c.bits = (c.bits << 1) | (*p == '1' ? 1u : 0u);
    ++c.len;
  }
  return c;
}

// Fills `table` (of 2^width entries) with the codes, whose lengths are at most width.
bool fill(std::vector<VlcTable::Entry>& table, std::size_t base, int width, const std::vector<Code>& codes) {
  for (const Code& c : codes) {
    const int spare = width - c.len;
    // With width 4, the code 01 leaves 2 spare bits and fills the entries 4 to 7 after base.
    const std::size_t first = base + (static_cast<std::size_t>(c.bits) << spare);
    for (std::size_t i = 0; i < (std::size_t{1} << spare); ++i) {
      auto& e = table[first + i];
      // A nonzero len means another code already covers this index, so the two are duplicates or
      // one is a prefix of the other.
      if (e.len != 0) return false;
      e.value = static_cast<std::int16_t>(c.value);
      e.len = static_cast<std::int8_t>(c.len);
    }
  }
  return true;
}

// Each index decoded as a bit string through the two-level table: the codes that end with
// their sign bit within the index.
DctFastTable fast_dct_table(const VlcTable& table) {
  DctFastTable fast{};
  for (std::size_t idx = 0; idx < fast.size(); ++idx) {
    std::uint8_t bytes[4 + kBitReaderPadding] = {};
    const auto bits = static_cast<std::uint32_t>(idx << (32 - kDctFastBits));
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(bits >> (24 - 8 * k));
    BitReader br(bytes, 4);
    const int v = table.decode(br);
    const auto len = static_cast<int>(br.position());
    DctEntry& d = fast[idx];
    if (v == kDctEob) {
      d = {static_cast<std::uint8_t>(len), kDctEobStep, 0};
    } else if (v >= 0 && len + 1 <= kDctFastBits) {
      const bool negative = br.get_bit();
      const int level = v & 0xFF;
      d = {static_cast<std::uint8_t>(len + 1), static_cast<std::uint8_t>((v >> 8) + 1),
           static_cast<std::int16_t>(negative ? -level : level)};
    }
  }
  return fast;
}

}  // namespace

bool VlcTable::build(std::span<const CodeEntry> entries, int bits) {
  bits_ = bits;
  entries_.assign(std::size_t{1} << bits, Entry{});
  std::vector<Code> short_codes;
  std::map<std::uint32_t, std::vector<Code>> long_codes;  // by first-level prefix
  for (const auto& e : entries) {
    const Code c = parse_code(e);
    if (c.len <= bits) {
      short_codes.push_back(c);
    } else {
      long_codes[c.bits >> (c.len - bits)].push_back(c);
    }
  }
  if (!fill(entries_, 0, bits, short_codes)) return false;
  for (auto& [prefix, codes] : long_codes) {
    // A short code in this slot would be a prefix of the long codes.
    if (entries_[prefix].len != 0) return false;
    int sub = 0;
    for (const Code& c : codes) sub = std::max(sub, c.len - bits);
    const std::size_t base = entries_.size();
    entries_.resize(base + (std::size_t{1} << sub));
    entries_[prefix].value = static_cast<std::int16_t>(base);
    // The negative length marks a link. sub fits the group's longest code: with bits = 9 and
    // lengths 11 and 13 it is 4, giving 16 entries, of which the 11-bit code fills 4.
    entries_[prefix].len = static_cast<std::int8_t>(-sub);
    std::vector<Code> rest;
    for (const Code& c : codes) {
      const int len = c.len - bits;
      rest.push_back(Code{c.bits & ((1u << len) - 1), len, c.value});
    }
    if (!fill(entries_, base, sub, rest)) return false;
  }
  return true;
}

const Tables& tables() {
  // Built once and never destroyed: a movie's decode thread is detached and may
  // still be decoding while the process runs its exit handlers.
  static const Tables& t = *new Tables([] {
    Tables x;
    x.ok &= x.mba.build(mb_address_increment(), 9);
    x.ok &= x.mb_type[0].build(mb_type_i(), 6);
    x.ok &= x.mb_type[1].build(mb_type_p(), 6);
    x.ok &= x.mb_type[2].build(mb_type_b(), 6);
    x.ok &= x.cbp.build(coded_block_pattern(), 9);
    x.ok &= x.motion.build(motion_code(), 8);
    x.ok &= x.dc_luma.build(dc_size_luma(), 9);
    x.ok &= x.dc_chroma.build(dc_size_chroma(), 9);
    x.ok &= x.dct[0].build(dct_table_zero(), kDctRootBits);
    x.ok &= x.dct[1].build(dct_table_one(), kDctRootBits);
    x.dct_fast[0] = fast_dct_table(x.dct[0]);
    x.dct_fast[1] = fast_dct_table(x.dct[1]);
    return x;
  }());
  return t;
}

}  // namespace qo_mpeg2::vlc
