// WmvBackend and MpegBackend: movies whose frames come from a decode thread of
// the movie player over a frame channel, already scaled to the target size.
#pragma once

#include <cstdint>

#include "subsystem/resources/videoplayer/frame_queue.hpp"
#include "subsystem/resources/videoplayer/movie_backend.hpp"
#include "subsystem/resources/videoplayer/movie_frame.hpp"
#include "subsystem/resources/videoplayer/movie_sound.hpp"

namespace velk {

class ChannelMovieBackend : public MovieBackend {
 public:
  ChannelMovieBackend(PtsClock kind, FrameReceiver receiver, SharedDecodeControl control,
                      MovieSoundState sound, std::uint32_t width, std::uint32_t height,
                      SharedPicturePool pool = nullptr);

  void await_first_picture(std::chrono::milliseconds limit) override;
  void finish_open() override { sound_.finish_decoding(); }
  Result<std::optional<MoviePicture>> poll_frame() override;
  Result<bool> is_finished() override;
  void recycle(std::vector<std::uint8_t> pixels) override;
  void close() override;

  // poll_frame at a given time (tests drive the clock with it).
  std::optional<MoviePicture> poll_frame_at(FrameQueue::Clock::time_point now);
  const MovieSoundState& sound() const { return sound_; }

 private:
  FrameReceiver receiver_;
  FrameQueue queue_;
  SharedDecodeControl control_;
  MovieSoundState sound_;
  std::uint32_t width_;
  std::uint32_t height_;
  SharedPicturePool pool_;  // shared with the decode thread; may be none
  std::vector<MovieFrame> dropped_;
};

class WmvBackend final : public ChannelMovieBackend {
 public:
  WmvBackend(FrameReceiver receiver, SharedDecodeControl control, MovieSoundState sound, std::uint32_t width,
             std::uint32_t height, SharedPicturePool pool = nullptr)
      : ChannelMovieBackend(PtsClock::WmvMillis, std::move(receiver), std::move(control), std::move(sound),
                            width, height, std::move(pool)) {}
};

class MpegBackend final : public ChannelMovieBackend {
 public:
  MpegBackend(FrameReceiver receiver, SharedDecodeControl control, MovieSoundState sound, std::uint32_t width,
              std::uint32_t height, SharedPicturePool pool = nullptr)
      : ChannelMovieBackend(PtsClock::MpegMillis, std::move(receiver), std::move(control), std::move(sound),
                            width, height, std::move(pool)) {}
};

}  // namespace velk
