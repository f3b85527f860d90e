// Reassembly of ASF payload fragments into media objects.
#include "api/media_object_assembler.hpp"

#include <algorithm>
#include <cstring>

namespace wmv {

// Makes room before a new partial object is added. An empty map ends the loop, so one object is
// admitted even if it alone exceeds the byte limit. pending_bytes_ must stay equal to the sum of
// the sizes in entries_.
void MediaObjectAssembler::evict_until_fits(uint64_t incoming_bytes) {
  while (!entries_.empty() &&
         (entries_.size() >= kMaxPendingObjects || pending_bytes_ + incoming_bytes > kMaxPendingBytes)) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.created < b.second.created;
    });
    pending_bytes_ -= oldest->second.size;
    entries_.erase(oldest);
  }
}

std::optional<AsfMediaObject> MediaObjectAssembler::push(AsfPayload payload) {
  const uint64_t n = payload.data.size();
  const uint64_t x = payload.offset_into_object;
  const uint64_t z = payload.object_size;
  if (n == 0) return std::nullopt;
  if (payload.truncated)
    return AsfMediaObject{payload.pts_ms, payload.key_frame, std::move(payload.data), true};
  if (x == 0 && (z == 0 || z == n))
    return AsfMediaObject{payload.pts_ms, payload.key_frame, std::move(payload.data)};
  // A fragment of an object of unknown size never passes as a whole object.
  if (z == 0) return std::nullopt;
  if (z > kMaxAsfMediaObjectSize) return std::nullopt;

  const Key key{payload.media_object_number, payload.stream_number};
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Eviction runs before the insertion, so the new entry can't be chosen as the oldest.
    evict_until_fits(z);
    Partial p;
    p.buffer.assign(static_cast<size_t>(z), 0);
    p.size = z;
    p.pts_ms = payload.pts_ms;
    p.key_frame = payload.key_frame;
    p.created = next_serial_++;
    pending_bytes_ += z;
    it = entries_.emplace(key, std::move(p)).first;
  } else {
    it->second.key_frame = it->second.key_frame || payload.key_frame;
  }
  Partial& p = it->second;
  if (x < p.size) {
    // The first fragment seen fixes the size, so a later one that reaches past it is cut at the
    // buffer's end.
    const uint64_t end = std::min(x + n, p.size);
    std::memcpy(p.buffer.data() + x, payload.data.data(), static_cast<size_t>(end - x));
    p.ranges.emplace_back(x, end);
    std::stable_sort(p.ranges.begin(), p.ranges.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& r : p.ranges) {
      // Touching ranges join as well as overlapping ones: [0,100) and [100,150) become [0,150). A
      // repeated fragment therefore adds no coverage.
      if (!merged.empty() && r.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    p.ranges = std::move(merged);
  }
  if (p.ranges.size() != 1 || p.ranges[0].first != 0 || p.ranges[0].second != p.size) return std::nullopt;
  AsfMediaObject obj{p.pts_ms, p.key_frame, std::move(p.buffer)};
  // The count is lowered while p is still valid, because the erase below destroys the entry p
  // refers to.
  pending_bytes_ -= p.size;
  entries_.erase(it);
  return obj;
}

}  // namespace wmv
