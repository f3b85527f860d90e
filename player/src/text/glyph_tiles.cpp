/*
 * Holds finished glyph tiles in a list ordered by last use, with a hash index of list iterators
 * for look-up. A hit moves its tile to the front, and an insert drops tiles from the back until
 * the new one fits the byte budget. One mutex guards list, index and byte count. Tiles are handed
 * out as shared pointers, so one evicted while it is being drawn stays alive.
 */
#include "text/glyph_tiles.hpp"

#include <bit>

namespace velk {
namespace {

std::uint32_t colour_bits(ColorItem c) {
  return (std::uint32_t{c.r} << 24) | (std::uint32_t{c.g} << 16) | (std::uint32_t{c.b} << 8) | c.a;
}

std::size_t tile_bytes(const GlyphTile& tile) {
  return tile.rgba.size() + sizeof(GlyphTile) + sizeof(GlyphTileKey);
}

}  // namespace

std::size_t GlyphTileCache::KeyHash::operator()(const GlyphTileKey& k) const {
  std::uint64_t h = k.face * 0x9E3779B97F4A7C15ull;
  for (std::uint64_t v : {std::uint64_t{k.glyph}, std::uint64_t{k.px_bits}, std::uint64_t{k.outline_px},
                          std::uint64_t{k.shadow_px}, std::uint64_t{colour_bits(k.fill)},
                          std::uint64_t{colour_bits(k.outline)}, std::uint64_t{colour_bits(k.shadow)}})
    h = std::rotl(h, 13) ^ (v * 0xC2B2AE3D27D4EB4Full);
  return static_cast<std::size_t>(h);
}

std::shared_ptr<const GlyphTile> GlyphTileCache::find(const GlyphTileKey& key) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void GlyphTileCache::insert(const GlyphTileKey& key, std::shared_ptr<const GlyphTile> tile) {
  const std::size_t size = tile_bytes(*tile);
  if (size > kBudget) return;
  std::lock_guard lock(mutex_);
  if (index_.contains(key)) return;
  while (bytes_ + size > kBudget && !lru_.empty()) {
    bytes_ -= tile_bytes(*lru_.back().second);
    // The key is read from the list node, so the index entry has to go before the node.
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(key, std::move(tile));
  index_[key] = lru_.begin();
  bytes_ += size;
}

std::size_t GlyphTileCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace velk
