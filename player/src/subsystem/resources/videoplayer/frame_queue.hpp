// FrameQueue: the ring of decoded frames waiting for their time, and the
// movie clock that picks which one to show.
//
// The clock starts at the first poll that finds a frame, at that frame's pts;
// from then on it runs in real time. A poll shows the newest due frame, drops
// older due ones and never shows a frame before its time or twice the same pts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "subsystem/resources/videoplayer/movie_frame.hpp"

namespace velk {

// How a backend's pts count: WMV and MPEG in milliseconds, MP4 in
// microseconds, all as signed 64-bit values (the stamps in the files are
// narrower and wrap; PtsRepair puts them on one timeline).
enum class PtsClock { WmvMillis, MpegMillis, Mp4Micros };

class FrameQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kRingFrames = 4;

  explicit FrameQueue(PtsClock kind);

  // Takes frames without waiting until the ring holds kRingFrames; true when
  // the channel reported that its sender is gone.
  bool refill(FrameReceiver& receiver);
  void push(MovieFrame frame) { ring_.push_back(std::move(frame)); }
  // Keeps the frame a channel's try-receive gave when `got` is Value; true
  // when `got` says the sender is gone, so nothing more will come.
  bool take_received(TryRecv got, std::optional<MovieFrame>& frame) {
    if (got == TryRecv::Value) push(std::move(*frame));
    return got == TryRecv::Disconnected;
  }

  // Whether the clock has started (this poll or an earlier one). A first
  // start is reported once through `started_now`; the due frames passed over
  // (and a due frame with the pts last shown) are added to `dropped`.
  std::optional<MovieFrame> poll(Clock::time_point now, bool* started_now = nullptr,
                                 std::vector<MovieFrame>* dropped = nullptr);

  // Moves every waiting frame to the end of `out` and leaves the ring empty.
  void take_all(std::vector<MovieFrame>& out);

  bool empty() const { return ring_.empty(); }
  std::size_t size() const { return ring_.size(); }
  bool clock_started() const { return clock_start_.has_value(); }
  // The clock value at `now` (the clock must have started).
  std::int64_t clock_value(Clock::time_point now) const;

 private:
  bool due(std::int64_t pts, std::int64_t clock) const;

  PtsClock kind_;
  std::deque<MovieFrame> ring_;
  std::optional<std::int64_t> base_pts_;
  std::optional<Clock::time_point> clock_start_;
  std::int64_t last_pts_;
};

}  // namespace velk
