/*
 * Stores entries by code and then by size. A lookup returns the nearest stored size, or null for
 * an unknown code; inserting at an existing code and size replaces the entry.
 */
#include "text/gaiji_store.hpp"

#include <cstdlib>

namespace velk {

const GaijiEntry* GaijiStore::get(std::string_view code, std::uint8_t size) const {
  const auto it = entries_.find(std::string(code));
  if (it == entries_.end() || it->second.empty()) return nullptr;
  const auto& sizes = it->second;
  const GaijiEntry* best = nullptr;
  int best_distance = 0;
  // Ascending sizes: on a tie the smaller one, met first, stays.
  for (const auto& [s, entry] : sizes) {
    // With 16 and 24 stored, a request for 20 yields 16.
    const int distance = std::abs(int{s} - int{size});
    if (best == nullptr || distance < best_distance) {
      best = &entry;
      best_distance = distance;
    }
  }
  return best;
}

void GaijiStore::insert(std::string code, std::uint8_t size, GaijiEntry entry) {
  entries_[std::move(code)][size] = std::move(entry);
}

}  // namespace velk
