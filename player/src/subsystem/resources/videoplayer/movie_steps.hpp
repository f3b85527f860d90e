// The movie subsystem's step in the frame.
#pragma once

namespace velk {

class World;

// Once per frame before the VM step, under the World write lock.
// FIXME-MOVIE: VideoPlayerManager::tick; on an error log "VideoPlayerManager::tick
// failed: {}", stop the movie and clear vm_halted.
void tick_movie(World& world);

}  // namespace velk
