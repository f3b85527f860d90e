// GaijiStore: small one-bit images that stand for characters the fonts lack,
// registered under a code and a text size and drawn in place of a tag.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk {

// The drawable part of a gaiji image: one alpha byte per pixel (0 or 255).
struct GaijiMask {
  std::uint32_t width = 0;  // also the gaiji's advance
  std::uint32_t height = 0;
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;
  std::vector<std::uint8_t> alpha;  // width x height, row-major
};

struct GaijiEntry {
  std::string code;
  std::uint8_t size = 0;  // 12..64
  GaijiMask mask;         // what the rasteriser draws
};

class GaijiStore {
 public:
  // The entry of exactly that size, else the nearest size (the smaller of two
  // equally near ones); null when the code has none.
  const GaijiEntry* get(std::string_view code, std::uint8_t size) const;
  void insert(std::string code, std::uint8_t size, GaijiEntry entry);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  const std::unordered_map<std::string, std::map<std::uint8_t, GaijiEntry>>& entries() const {
    return entries_;
  }

 private:
  std::unordered_map<std::string, std::map<std::uint8_t, GaijiEntry>> entries_;
};

}  // namespace velk
