// MediaObjectAssembler: puts ASF payload fragments from any source back into
// complete media objects, keyed by (media object number, stream number).
//
// Records that AsfDemuxer::read_packet returns are already whole and pass
// straight through. Fragments are copied into a zero-filled buffer of the
// object's size; the object comes out when its received byte ranges cover it
// exactly. A truncated record (what arrived of an object the file ends inside)
// passes through as it is, still flagged. Bounded: objects above kMaxAsfMediaObjectSize are dropped, and at
// most kMaxPendingObjects partial objects (kMaxPendingBytes in all) are kept,
// the oldest evicted first.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "asf/asf_demuxer.hpp"

namespace wmv {

struct AsfMediaObject {
  uint32_t pts_ms = 0;
  bool key_frame = false;
  std::vector<uint8_t> data;
  bool truncated = false;  // the file ended inside the object: `data` is what arrived
};

class MediaObjectAssembler {
 public:
  static constexpr size_t kMaxPendingObjects = 64;
  static constexpr uint64_t kMaxPendingBytes = uint64_t{1} << 27;  // 128 MiB

  // Consumes the payload; returns the object it completes, if any.
  std::optional<AsfMediaObject> push(AsfPayload payload);

  size_t pending_count() const { return entries_.size(); }

 private:
  struct Partial {
    std::vector<uint8_t> buffer;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // sorted, merged [start, end)
    uint64_t size = 0;
    uint32_t pts_ms = 0;
    bool key_frame = false;
    uint64_t created = 0;  // insertion order, for eviction
  };
  using Key = std::pair<uint32_t, uint8_t>;  // (media object number, stream number)

  void evict_until_fits(uint64_t incoming_bytes);

  std::map<Key, Partial> entries_;
  uint64_t pending_bytes_ = 0;
  uint64_t next_serial_ = 0;
};

}  // namespace wmv
