// GlyphTileCache: a glyph drawn once with its shadow, outline and fill into a
// small RGBA tile, kept so that the same glyph in the same style is later
// placed with one blend instead of one per outline stamp. Bounded by bytes;
// the least recently used tiles go first.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "subsystem/resources/color_manager.hpp"

namespace velk {

struct GlyphTile {
  std::int32_t origin = 0;  // where the glyph bitmap's top-left sits in the tile (both axes)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, as drawn onto a transparent surface
};

struct GlyphTileKey {
  std::uint64_t face = 0;  // Face::serial
  std::uint16_t glyph = 0;
  std::uint32_t px_bits = 0;
  std::uint32_t outline_px = 0;
  std::uint32_t shadow_px = 0;
  ColorItem fill;
  ColorItem outline;
  ColorItem shadow;
  bool operator==(const GlyphTileKey&) const = default;
};

class GlyphTileCache {
 public:
  static constexpr std::size_t kBudget = std::size_t{16} << 20;

  std::shared_ptr<const GlyphTile> find(const GlyphTileKey& key);
  void insert(const GlyphTileKey& key, std::shared_ptr<const GlyphTile> tile);
  std::size_t bytes() const;

 private:
  struct KeyHash {
    std::size_t operator()(const GlyphTileKey& k) const;
  };
  using List = std::list<std::pair<GlyphTileKey, std::shared_ptr<const GlyphTile>>>;

  mutable std::mutex mutex_;
  List lru_;
  std::unordered_map<GlyphTileKey, List::iterator, KeyHash> index_;
  std::size_t bytes_ = 0;
};

}  // namespace velk
