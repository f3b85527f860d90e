// MovieFrame: one decoded picture on its way from a decode thread to the
// frame queue, DecodeControl, the stop flag a movie's threads share, and
// what the WMV and MPEG decode threads start from.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "subsystem/resources/videoplayer/frame_channel.hpp"
#include "subsystem/resources/videoplayer/picture_pool.hpp"

namespace velk {

struct MovieFrame {
  std::vector<std::uint8_t> rgba;  // RGBA8, rows top to bottom
  std::int64_t pts = 0;            // milliseconds (MP4: microseconds) on the repaired timeline
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool opaque = false;  // every alpha is 255 (the YUV conversions write nothing else)
};

// WMV and MPEG decode threads hold at most this many frames in the channel.
inline constexpr std::size_t kMovieChannelFrames = 2;

using FrameSender = ChannelSender<MovieFrame>;
using FrameReceiver = ChannelReceiver<MovieFrame>;

// Set once by the side that closes the movie, read by each of its threads
// between steps of work. The flag carries no data: what a thread hands over
// goes through its channel or stream.
class DecodeControl {
 public:
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
};

using SharedDecodeControl = std::shared_ptr<DecodeControl>;

// What a WMV or MPEG decode thread starts from: the channel it fills, the
// movie file, the shared stop flag, the size its pictures are scaled to and
// the pool its picture buffers come from (none: every buffer is new).
struct DecodeThreadStart {
  FrameSender frames;
  std::filesystem::path path;
  SharedDecodeControl control;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  SharedPicturePool pool;

  // A buffer for one RGBA picture of `bytes` bytes, from the pool when there is one.
  std::vector<std::uint8_t> picture_buffer(std::size_t bytes) const {
    return pool ? pool->take(bytes) : std::vector<std::uint8_t>(bytes);
  }
};

}  // namespace velk
