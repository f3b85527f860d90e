// MovieFrame: one decoded picture on its way from a decode thread to the
// frame queue, and DecodeControl, the stop flag a movie's threads share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "subsystem/resources/videoplayer/frame_channel.hpp"

namespace velk {

struct MovieFrame {
  std::vector<std::uint8_t> rgba;  // RGBA8, rows top to bottom
  std::int64_t pts = 0;            // milliseconds (WMV: an unsigned 32-bit value; MP4: microseconds)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// WMV and MPEG decode threads hold at most this many frames in the channel.
inline constexpr std::size_t kMovieChannelFrames = 2;

using FrameSender = ChannelSender<MovieFrame>;
using FrameReceiver = ChannelReceiver<MovieFrame>;

struct DecodeControl {
  std::atomic<bool> stop{false};

  bool stopped() const { return stop.load(std::memory_order_relaxed); }
};

using SharedDecodeControl = std::shared_ptr<DecodeControl>;

}  // namespace velk
