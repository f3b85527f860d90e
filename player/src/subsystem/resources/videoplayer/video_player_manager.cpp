/*
 * Shows one movie at a time in the scene by copying the pictures of a MovieBackend into the movie
 * graph, which a full-size sprite draws. Playing stops any earlier movie, shows the movie prims,
 * waits for a first picture and runs one tick before the backend finishes its opening work. Each
 * later tick loads at most one picture and releases the movie once it has ended. Whether a movie
 * is active rests on backend_ being set, and both the stop and the natural end go through
 * hide_and_close.
 */
#include "subsystem/resources/videoplayer/video_player_manager.hpp"

#include <utility>

#include "subsystem/world.hpp"
#include "utils/error.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

void set_draw(PrimManager& prims, std::int32_t id, std::uint8_t draw) {
  auto prim = prims.get_mut(id);
  prim->draw = draw;
}

void show_movie_prims(PrimManager& prims, std::uint32_t width, std::uint32_t height) {
  prims.set_type(kMoviePrimGroup, PrimType::PrimTypeGroup);
  {
    auto group = prims.get_mut(kMoviePrimGroup);
    group->x = 0;
    group->y = 0;
    group->z = 0x7fff;
    group->draw = 1;
  }
  prims.set_type(kMoviePrimSprite, PrimType::PrimTypeSprt);
  {
    auto sprite = prims.get_mut(kMoviePrimSprite);
    sprite->src_id = -2;
    sprite->u = 0;
    sprite->v = 0;
    sprite->x = 0;
    sprite->y = 0;
    // The prim's size fields are signed 16-bit, so sizes up to 32767 come through unchanged.
    sprite->w = static_cast<std::int16_t>(width & 0xFFFF);
    sprite->h = static_cast<std::int16_t>(height & 0xFFFF);
    sprite->alpha = 255;
    sprite->blend = 0;
    sprite->z = 0x7fff;
    sprite->draw = 1;
  }
  prims.attach_child(kMoviePrimGroup, kMoviePrimSprite);
  // Prim 0 is the root, so this last step links the finished group and its sprite into the scene.
  prims.attach_child(0, kMoviePrimGroup);
}

// Sets the change mark of every Sprt prim (the root excluded) that names the
// movie graph directly.
void mark_movie_graph_users(PrimManager& prims) {
  for (std::int32_t id = 1; id < static_cast<std::int32_t>(kPrimCount); ++id) {
    auto prim = prims.get_mut(id);
    if (prim->type == PrimType::PrimTypeSprt && prim->src_id == kMovieGraphId) prim->attr |= kAttrChanged;
  }
}

}  // namespace

VideoPlayerManager::VideoPlayerManager() = default;
VideoPlayerManager::~VideoPlayerManager() {
  if (backend_) backend_->close();
}
VideoPlayerManager::VideoPlayerManager(VideoPlayerManager&&) noexcept = default;
VideoPlayerManager& VideoPlayerManager::operator=(VideoPlayerManager&&) noexcept = default;

Result<void> VideoPlayerManager::play(const MovieRequest& request, World& world) {
  // The old movie goes before the new one is opened, so it can hand its waiting buffers back to
  // the pool first. It stays stopped even if the open then fails.
  if (playing()) stop(world);
  MovieRequest pooled = request;
  // The manager's own pool outlives each movie, which lets the next one reuse its buffers.
  if (!pooled.pool) pooled.pool = pool_;
  std::unique_ptr<MovieBackend> backend = VELK_TRY(open_movie_backend(pooled));
  return play_backend(std::move(backend), request.width, request.height, world);
}

Result<void> VideoPlayerManager::play_backend(std::unique_ptr<MovieBackend> backend, std::uint32_t width,
                                              std::uint32_t height, World& world,
                                              std::chrono::milliseconds first_picture_wait) {
  if (playing()) stop(world);
  backend_ = std::move(backend);
  show_movie_prims(world.motion_manager.prims, width, height);
  // Waiting before the first tick gives that tick a picture to load, so the sprite need not start
  // without one.
  backend_->await_first_picture(first_picture_wait);
  auto first = tick(world);
  if (!first) {
    // A movie whose first tick fails never stays half-started.
    stop(world);
    return first;
  }
  // A first tick that found the movie ended has released it.
  if (backend_) backend_->finish_open();
  return {};
}

Result<void> VideoPlayerManager::tick(World& world) {
  if (!backend_) return {};
  std::optional<MoviePicture> picture = VELK_TRY(backend_->poll_frame());
  if (picture) {
    MotionManager& scene = world.motion_manager;
    GraphBuff& graph = scene.graphs[kMovieGraphId];
    std::uint32_t w = picture->width;
    std::uint32_t h = picture->height;
    // The picture this one replaces goes back to the backend for a later one.
    std::optional<CpuImage> shown = std::exchange(graph.image, std::nullopt);
    // The old image was taken out of the graph beforehand, so its pixel buffer survives the load:
    // it can be recycled on success or put back on failure.
    auto loaded = load_from_buff(graph, std::move(picture->rgba), w, h, w, h, 0, 0, 0.0f);
    if (!loaded) {
      graph.image = std::move(shown);
      return loaded;
    }
    // The pool holds RGBA buffers, so an image of another layout is released, not recycled.
    if (shown && shown->layout == PixelLayout::Rgba8) backend_->recycle(std::move(shown->pixels));
    // Read after the load, so the opaque mark belongs to the generation that now holds this
    // picture.
    if (picture->opaque) graph.opaque_generation = graph.generation;
    mark_movie_graph_users(scene.prims);
  }
  // Checked after the picture is handled, so a final picture is still loaded in the tick that ends
  // the movie.
  if (VELK_TRY(backend_->is_finished())) hide_and_close(world);
  return {};
}

void VideoPlayerManager::stop(World& world) { hide_and_close(world); }

// Safe to repeat: the prims are hidden and unlinked whether or not a movie is active. The graph
// keeps its last image.
void VideoPlayerManager::hide_and_close(World& world) {
  PrimManager& prims = world.motion_manager.prims;
  set_draw(prims, kMoviePrimSprite, 0);
  set_draw(prims, kMoviePrimGroup, 0);
  prims.unlink(kMoviePrimSprite);
  prims.unlink(kMoviePrimGroup);
  // Moving the pointer out leaves backend_ null before close() runs, so later ticks return at once
  // and a second stop closes nothing.
  if (std::unique_ptr<MovieBackend> backend = std::move(backend_)) backend->close();
}

}  // namespace velk
