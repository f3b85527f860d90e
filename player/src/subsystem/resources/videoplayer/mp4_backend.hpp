// Mp4Backend: an MP4 movie, whose pictures come from the MP4 front end's own
// decode thread at their own size, with times in microseconds.
#pragma once

#include <memory>

#include "subsystem/resources/videoplayer/frame_queue.hpp"
#include "subsystem/resources/videoplayer/movie_backend.hpp"
#include "subsystem/resources/videoplayer/movie_sound.hpp"
#include "subsystem/resources/videoplayer/mp4_front_end.hpp"

namespace velk {

class Mp4Backend final : public MovieBackend {
 public:
  Mp4Backend(std::unique_ptr<Mp4FrontEnd> front_end, MovieSoundState sound);

  void await_first_picture(std::chrono::milliseconds limit) override;
  Result<std::optional<MoviePicture>> poll_frame() override;
  // True once the front end's thread has ended and every picture it sent has
  // been taken.
  Result<bool> is_finished() override;
  void close() override;

 private:
  void refill();

  std::unique_ptr<Mp4FrontEnd> front_end_;  // released (and its thread joined) with the backend
  FrameQueue queue_{PtsClock::Mp4Micros};
  MovieSoundState sound_;
};

}  // namespace velk
