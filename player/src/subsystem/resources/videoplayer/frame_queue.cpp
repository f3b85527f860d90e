/*
 * Moves decoded frames from the channel into a small ring and picks the one to show by comparing
 * their pts with a clock. The owner calls refill to top up the ring and poll to take a frame; the
 * first poll that finds one ties the clock's zero to that frame's pts.
 */
#include "subsystem/resources/videoplayer/frame_queue.hpp"

#include <limits>

#include "subsystem/resources/videoplayer/pts_math.hpp"

namespace velk {

// The lowest value stands for nothing shown yet, so a first frame with pts 0 is not taken for a
// repeat.
FrameQueue::FrameQueue(PtsClock kind) : kind_(kind), last_pts_(std::numeric_limits<std::int64_t>::min()) {}

bool FrameQueue::refill(FrameReceiver& receiver) {
  while (ring_.size() < kRingFrames) {
    std::optional<MovieFrame> frame;
    switch (receiver.try_recv(frame)) {
      case TryRecv::Value:
        ring_.push_back(std::move(*frame));
        break;
      case TryRecv::Empty:
        return false;
      case TryRecv::Disconnected:
        // Frames taken earlier may still wait in the ring, so the movie is over only once that is
        // empty too.
        return true;
    }
  }
  return false;
}

void FrameQueue::take_all(std::vector<MovieFrame>& out) {
  for (MovieFrame& frame : ring_) out.push_back(std::move(frame));
  ring_.clear();
}

std::int64_t FrameQueue::clock_value(Clock::time_point now) const {
  // WMV times, though stamped in 32 bits, reach the frames past a wrap on one
  // 64-bit timeline (PtsRepair), so the clock runs on past 2^32 too.
  auto elapsed = now - *clock_start_;
  std::int64_t ticks = kind_ == PtsClock::Mp4Micros
                           ? std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()
                           : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return saturating_add(ticks, *base_pts_);
}

bool FrameQueue::due(std::int64_t pts, std::int64_t clock) const { return pts <= clock; }

std::optional<MovieFrame> FrameQueue::poll(Clock::time_point now, bool* started_now,
                                           std::vector<MovieFrame>* dropped) {
  if (started_now != nullptr) *started_now = false;
  if (!clock_start_) {
    // Without a frame the clock stays unset, so a slow start of the decoder makes no frames late.
    if (ring_.empty()) return std::nullopt;
    clock_start_ = now;
    base_pts_ = ring_.front().pts;
    if (started_now != nullptr) *started_now = true;
  }
  std::int64_t clock = clock_value(now);
  std::optional<MovieFrame> candidate;
  // With pts 0, 40, 80 and 120 waiting and the clock at 90, frames 0 and 40 are passed over, 80
  // becomes the candidate and 120 stays in the ring.
  while (!ring_.empty() && due(ring_.front().pts, clock)) {
    if (candidate && dropped != nullptr) dropped->push_back(std::move(*candidate));
    candidate = std::move(ring_.front());
    ring_.pop_front();
  }
  if (!candidate) return std::nullopt;
  if (candidate->pts == last_pts_) {
    if (dropped != nullptr) dropped->push_back(std::move(*candidate));
    return std::nullopt;
  }
  last_pts_ = candidate->pts;
  return candidate;
}

}  // namespace velk
