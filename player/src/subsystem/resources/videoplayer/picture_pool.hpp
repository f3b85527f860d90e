// PicturePool: the RGBA buffers of one movie's pictures. The main thread hands
// a buffer back once the picture in it has been replaced (or dropped as late),
// and the decode thread converts its next picture into it, so that a playing
// movie neither maps nor zero-fills fresh memory for every picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velk {

class PicturePool {
 public:
  // As many buffers as one movie has in flight: the channel's 2, the ring's
  // 4, the picture shown and the one being converted. A closed movie hands
  // back those still waiting, and the next movie starts with all of them.
  static constexpr std::size_t kKeptBuffers = 8;

  // A buffer of `bytes` bytes: a handed-back one of that size, its old bytes
  // left in place for the caller to overwrite, or else a new zero-filled one
  // (and the kept buffers, all of other sizes, are released).
  std::vector<std::uint8_t> take(std::size_t bytes);
  // Keeps a buffer of `bytes` bytes, its pages mapped now, unless one is kept
  // already: the first picture of a movie at that size is then converted
  // into memory that is there, not into fresh pages the system maps one by
  // one as it writes (milliseconds for a full screen on a virtual machine).
  void prepare(std::size_t bytes);
  // Keeps `pixels` for a later take; an empty buffer or one beyond
  // kKeptBuffers is released.
  void give(std::vector<std::uint8_t> pixels);
  std::size_t kept() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
};

using SharedPicturePool = std::shared_ptr<PicturePool>;

}  // namespace velk
