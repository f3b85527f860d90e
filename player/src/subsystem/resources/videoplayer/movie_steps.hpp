// The movie subsystem's step in the frame.
#pragma once

namespace velk {

class World;

// Once per frame before the VM step, under the World write lock: ticks the
// movie player; a failure is logged ("VideoPlayerManager::tick failed: {}"),
// and the movie stopped.
void tick_movie(World& world);

}  // namespace velk
