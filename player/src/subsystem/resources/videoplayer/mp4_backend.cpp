/*
 * Moves decoded pictures from the front end's channel into a timed queue, whose clock decides
 * which one poll_frame gives out. refill stops at kRingFrames, so a slow display leaves pictures
 * in the channel and the decode thread waits for room there. The sound starts in the poll that
 * starts the queue's clock.
 */
#include "subsystem/resources/videoplayer/mp4_backend.hpp"

namespace velk {

Mp4Backend::Mp4Backend(std::unique_ptr<Mp4FrontEnd> front_end, MovieSoundState sound)
    : front_end_(std::move(front_end)), sound_(std::move(sound)) {}

void Mp4Backend::refill() {
  while (queue_.size() < FrameQueue::kRingFrames) {
    std::optional<MovieFrame> frame;
    if (front_end_->try_receive(frame) != TryRecv::Value) return;
    queue_.push(std::move(*frame));
  }
}

void Mp4Backend::await_first_picture(std::chrono::milliseconds limit) {
  // With a picture queued or the clock running, the first picture has already come, so there is
  // nothing to wait for.
  if (!queue_.empty() || queue_.clock_started()) return;
  std::optional<MovieFrame> frame;
  if (front_end_->receive_until(frame, FrameQueue::Clock::now() + limit) == TryRecv::Value)
    queue_.push(std::move(*frame));
}

Result<std::optional<MoviePicture>> Mp4Backend::poll_frame() {
  refill();
  bool started_now = false;
  std::optional<MovieFrame> frame = queue_.poll(FrameQueue::Clock::now(), &started_now);
  if (started_now) sound_.start_once();
  if (!frame) return std::nullopt;
  return MoviePicture{std::move(frame->rgba), frame->width, frame->height, frame->pts};
}

Result<bool> Mp4Backend::is_finished() {
  if (!queue_.empty() || !front_end_->finished()) return false;
  // The thread has ended; the pictures it left in the channel still play.
  std::optional<MovieFrame> frame;
  const TryRecv got = front_end_->try_receive(frame);
  return queue_.take_received(got, frame);
}

void Mp4Backend::close() {
  front_end_->stop();
  sound_.close();
}

}  // namespace velk
