// MovieBackend: the main thread's end of one open movie. The movie player asks
// it once per frame for the picture to show, then whether the movie has ended,
// and finally closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "utils/error.hpp"

namespace velk {

struct MoviePicture {
  std::vector<std::uint8_t> rgba;  // RGBA8, width x height x 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t pts = 0;  // the frame's time (milliseconds; MP4: microseconds)
  bool opaque = false;   // every alpha is 255
};

class MovieBackend {
 public:
  virtual ~MovieBackend() = default;

  // Waits until the decoder has given its first picture or `limit` has
  // passed, so that the poll right after the open finds it: the movie (its
  // clock and its sound) then starts with the call that opened it, however
  // long the rest of that script step runs. A backend without a decoder
  // thread has nothing to wait for.
  virtual void await_first_picture(std::chrono::milliseconds limit) { (void)limit; }
  // The open's work that follows the movie's start, before the call that
  // opened it returns: the rest of a soundtrack decoded whole on the
  // script's thread, heard from its first stretch meanwhile.
  virtual void finish_open() {}
  // The picture due now, if a new one is; never waits.
  virtual Result<std::optional<MoviePicture>> poll_frame() = 0;
  // True once the stream has ended and every frame has been taken.
  virtual Result<bool> is_finished() = 0;
  // Takes back the pixels of a picture it gave out once they are no longer
  // shown, for a later picture to reuse; the default releases them.
  virtual void recycle(std::vector<std::uint8_t> pixels) { (void)pixels; }
  // Stops the decode threads and the movie's sound; the backend is released
  // right after.
  virtual void close() = 0;
};

}  // namespace velk
