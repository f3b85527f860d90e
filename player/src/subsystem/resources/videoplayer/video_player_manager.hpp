// VideoPlayerManager: the World's movie slot. One movie plays at a time; its
// frames go to graph 4063, which the Sprt prim 4094 (src_id -2) inside the
// group prim 4095 under the root shows. Syscalls (VM thread) and the frame's
// tick (main thread) both run under the World write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "subsystem/resources/videoplayer/movie_backend.hpp"
#include "subsystem/resources/videoplayer/open_movie.hpp"

namespace velk {

class World;

// How long a movie's open waits for the decoder's first picture. A movie is
// started (its clock runs and its sound plays) by the first tick that finds a
// picture: one that comes within this wait starts in the Movie call itself,
// so that its sound is heard with the call even when the script step goes on
// for a while after it (the pictures then catch up with the clock). A first
// picture typically takes a few milliseconds; a slower one starts the movie at
// the first frame that finds it, as every later frame does.
inline constexpr std::chrono::milliseconds kFirstPictureWait{100};

class VideoPlayerManager {
 public:
  VideoPlayerManager();
  ~VideoPlayerManager();
  VideoPlayerManager(VideoPlayerManager&&) noexcept;
  VideoPlayerManager& operator=(VideoPlayerManager&&) noexcept;

  // A movie is open (from `play` until it ends or is stopped).
  bool playing() const { return backend_ != nullptr; }

  // Stops what plays, opens the movie, shows it, waits for its first picture
  // (at most kFirstPictureWait) and runs the first tick.
  Result<void> play(const MovieRequest& request, World& world);
  // Puts the picture due now into graph 4063; hides and closes the movie when
  // it has ended.
  Result<void> tick(World& world);
  // Ends the movie at once (also when none plays).
  void stop(World& world);

  // The buffers of the movies' pictures (see PicturePool::prepare).
  const SharedPicturePool& picture_pool() const { return pool_; }

  // Installs an already open backend as `play` does after opening (tests,
  // with a wait of their own).
  Result<void> play_backend(std::unique_ptr<MovieBackend> backend, std::uint32_t width, std::uint32_t height,
                            World& world, std::chrono::milliseconds first_picture_wait = kFirstPictureWait);

 private:
  void hide_and_close(World& world);

  std::unique_ptr<MovieBackend> backend_;
  // Shared by every movie this manager plays: the next movie of the same
  // size starts with the buffers of the last.
  SharedPicturePool pool_ = std::make_shared<PicturePool>();
};

}  // namespace velk
