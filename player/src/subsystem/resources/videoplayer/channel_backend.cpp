/*
 * Hands out movie frames that arrive over a channel: each poll moves received frames into the
 * queue, takes the picture due at that time, and starts the sound when the queue reports that its
 * clock has just started. Pixel buffers of late or unshown frames go back to the pool through
 * recycle. dropped_ is only a scratch list, emptied again before poll_frame_at and close return.
 */
#include "subsystem/resources/videoplayer/channel_backend.hpp"

namespace velk {

ChannelMovieBackend::ChannelMovieBackend(PtsClock kind, FrameReceiver receiver, SharedDecodeControl control,
                                         MovieSoundState sound, std::uint32_t width, std::uint32_t height,
                                         SharedPicturePool pool)
    : receiver_(std::move(receiver)),
      queue_(kind),
      control_(std::move(control)),
      sound_(std::move(sound)),
      width_(width),
      height_(height),
      pool_(std::move(pool)) {}

void ChannelMovieBackend::await_first_picture(std::chrono::milliseconds limit) {
  // Waits only while nothing is queued and the clock is not running; if no frame arrives within
  // the limit, the queue just stays empty.
  if (!queue_.empty() || queue_.clock_started()) return;
  std::optional<MovieFrame> frame;
  if (receiver_.recv_until(frame, FrameQueue::Clock::now() + limit) == TryRecv::Value)
    queue_.push(std::move(*frame));
}

Result<std::optional<MoviePicture>> ChannelMovieBackend::poll_frame() {
  return poll_frame_at(FrameQueue::Clock::now());
}

std::optional<MoviePicture> ChannelMovieBackend::poll_frame_at(FrameQueue::Clock::time_point now) {
  queue_.refill(receiver_);
  bool started_now = false;
  std::optional<MovieFrame> frame = queue_.poll(now, &started_now, &dropped_);
  for (MovieFrame& late : dropped_) recycle(std::move(late.rgba));
  dropped_.clear();
  // Comes before the frame check, so the sound start does not depend on a picture being returned.
  if (started_now) sound_.start_once();
  if (!frame) return std::nullopt;
  return MoviePicture{std::move(frame->rgba), width_, height_, frame->pts, frame->opaque};
}

// Without a pool the buffer is simply freed on return.
void ChannelMovieBackend::recycle(std::vector<std::uint8_t> pixels) {
  if (pool_) pool_->give(std::move(pixels));
}

Result<bool> ChannelMovieBackend::is_finished() {
  if (!queue_.empty()) return false;
  std::optional<MovieFrame> frame;
  const TryRecv got = receiver_.try_recv(frame);
  // try_recv may have taken a real frame out of the channel, so it is passed on with the result;
  // otherwise that picture would be lost.
  return queue_.take_received(got, frame);
}

void ChannelMovieBackend::close() {
  // Stop is requested before the drain below, which runs for as long as try_recv yields frames.
  if (control_) control_->stop();
  sound_.close();
  // The frames still waiting (in the ring and in the channel) hand their
  // buffers to the pool, so that the next movie of this size starts with them.
  queue_.take_all(dropped_);
  std::optional<MovieFrame> frame;
  while (receiver_.try_recv(frame) == TryRecv::Value) dropped_.push_back(std::move(*frame));
  for (MovieFrame& waiting : dropped_) recycle(std::move(waiting.rgba));
  dropped_.clear();
}

}  // namespace velk
