/*
 * Ticks the world's movie player and, when that fails, logs the error and then stops the player
 * with the same world.
 */
#include "subsystem/resources/videoplayer/movie_steps.hpp"

#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

void tick_movie(World& world) {
  auto ticked = world.video_player_manager.tick(world);
  if (ticked) return;
  VELK_ERROR_REPEATED("velk::app", "VideoPlayerManager::tick failed: {:#}", ticked.error());
  world.video_player_manager.stop(world);
}

}  // namespace velk
