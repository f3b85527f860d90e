// VideoPlayerManager: the World's movie slot. One movie plays at a time; its
// frames go to graph 4063, which the Sprt prim 4094 (src_id -2) inside the
// group prim 4095 under the root shows. Syscalls (VM thread) and the frame's
// tick (main thread) both run under the World write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "subsystem/resources/videoplayer/movie_backend.hpp"
#include "subsystem/resources/videoplayer/open_movie.hpp"

namespace velk {

class World;

class VideoPlayerManager {
 public:
  VideoPlayerManager();
  ~VideoPlayerManager();
  VideoPlayerManager(VideoPlayerManager&&) noexcept;
  VideoPlayerManager& operator=(VideoPlayerManager&&) noexcept;

  // A movie is open (from `play` until it ends or is stopped).
  bool playing() const { return backend_ != nullptr; }

  // Stops what plays, opens the movie, shows it and runs the first tick.
  Result<void> play(const MovieRequest& request, World& world);
  // Puts the picture due now into graph 4063; hides and closes the movie when
  // it has ended.
  Result<void> tick(World& world);
  // Ends the movie at once (also when none plays).
  void stop(World& world);

  // Installs an already open backend as `play` does after opening (tests).
  Result<void> play_backend(std::unique_ptr<MovieBackend> backend, std::uint32_t width, std::uint32_t height,
                            World& world);

 private:
  void hide_and_close(World& world);

  std::unique_ptr<MovieBackend> backend_;
  // Shared by every movie this manager plays: the next movie of the same
  // size starts with the buffers of the last.
  SharedPicturePool pool_ = std::make_shared<PicturePool>();
};

}  // namespace velk
