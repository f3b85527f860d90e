// Copies into and out of a ring buffer, whose contents wrap around its end.
// The callers keep their own positions and counts (and their own locks or
// atomics); these only move the elements, in one or two pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

namespace velk {

// Copies `from` into the ring starting at index `at` (< ring.size()),
// wrapping to its start; `from` holds at most ring.size() elements.
template <typename T>
requires std::is_trivially_copyable_v<T>
void ring_write(std::span<T> ring, std::size_t at, std::span<const T> from) {
  const std::size_t first = std::min(from.size(), ring.size() - at);
  std::memcpy(ring.data() + at, from.data(), first * sizeof(T));
  std::memcpy(ring.data(), from.data() + first, (from.size() - first) * sizeof(T));
}

// Fills `to` from the ring starting at index `at` (< ring.size()), wrapping
// to its start; `to` holds at most ring.size() elements.
template <typename T>
requires std::is_trivially_copyable_v<T>
void ring_read(std::span<const T> ring, std::size_t at, std::span<T> to) {
  const std::size_t first = std::min(to.size(), ring.size() - at);
  std::memcpy(to.data(), ring.data() + at, first * sizeof(T));
  std::memcpy(to.data() + first, ring.data(), (to.size() - first) * sizeof(T));
}

}  // namespace velk
