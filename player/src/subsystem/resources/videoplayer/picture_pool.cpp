#include "subsystem/resources/videoplayer/picture_pool.hpp"

#include <algorithm>
#include <utility>

namespace velk {

std::vector<std::uint8_t> PicturePool::take(std::size_t bytes) {
  std::vector<std::vector<std::uint8_t>> other_sizes;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(free_.begin(), free_.end(), [bytes](const auto& b) { return b.size() == bytes; });
    if (it != free_.end()) {
      std::vector<std::uint8_t> out = std::move(*it);
      free_.erase(it);
      return out;
    }
    // None fits: those kept are of another size (the picture the movie's
    // first one replaced) and would only take the places of fitting ones.
    other_sizes.swap(free_);
  }
  return std::vector<std::uint8_t>(bytes);
}

void PicturePool::prepare(std::size_t bytes) {
  if (bytes == 0 || kept() > 0) return;
  // Zero-filled: every page is written once here.
  give(std::vector<std::uint8_t>(bytes));
}

void PicturePool::give(std::vector<std::uint8_t> pixels) {
  if (pixels.empty()) return;
  std::lock_guard lock(mutex_);
  if (free_.size() < kKeptBuffers) free_.push_back(std::move(pixels));
}

std::size_t PicturePool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace velk
