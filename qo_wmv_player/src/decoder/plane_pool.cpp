// The process-wide store of plane buffers (see plane_pool.hpp). Decoders may
// live on different threads, so the store is locked; it is touched only
// when a decoder opens or closes.
#include "decoder/plane_pool.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace wmv {

namespace {

struct PlaneStore {
  std::mutex mutex;
  std::deque<std::vector<uint8_t>> buffers;  // oldest first
  size_t bytes = 0;
};

// Never destroyed: a decoder that outlives static destruction (one held by
// another static object) can still give its planes back.
PlaneStore& store() {
  static PlaneStore* s = new PlaneStore;
  return *s;
}

}  // namespace

std::vector<uint8_t> take_plane(size_t size) {
  if (size == 0) return {};
  {
    PlaneStore& s = store();
    std::lock_guard lock(s.mutex);
    // The newest buffer of the size: the likeliest to be still in cache.
    auto it = std::find_if(s.buffers.rbegin(), s.buffers.rend(),
                           [size](const std::vector<uint8_t>& b) { return b.size() == size; });
    if (it != s.buffers.rend()) {
      std::vector<uint8_t> out = std::move(*it);
      s.buffers.erase(std::next(it).base());
      s.bytes -= size;
      return out;
    }
  }
  return std::vector<uint8_t>(size);
}

void give_plane(std::vector<uint8_t>& plane) {
  std::vector<uint8_t> kept = std::move(plane);
  plane.clear();
  const size_t size = kept.size();
  if (size == 0 || size > kPlanePoolMaxBytes) return;
  std::vector<std::vector<uint8_t>> freed;  // released outside the lock
  {
    PlaneStore& s = store();
    std::lock_guard lock(s.mutex);
    while (s.bytes + size > kPlanePoolMaxBytes) {
      s.bytes -= s.buffers.front().size();
      freed.push_back(std::move(s.buffers.front()));
      s.buffers.pop_front();
    }
    s.bytes += size;
    s.buffers.push_back(std::move(kept));
  }
}

YuvFrame take_frame(uint32_t width, uint32_t height) {
  const size_t area = size_t{width} * height;
  YuvFrame f;
  f.width = width;
  f.height = height;
  f.y = take_plane(area);
  f.u = take_plane(area / 4);
  f.v = take_plane(area / 4);
  return f;
}

void give_frame(YuvFrame& frame) {
  give_plane(frame.y);
  give_plane(frame.u);
  give_plane(frame.v);
}

size_t plane_pool_bytes() {
  PlaneStore& s = store();
  std::lock_guard lock(s.mutex);
  return s.bytes;
}

}  // namespace wmv
