#include "subsystem/resources/videoplayer/movie_steps.hpp"

#include "subsystem/world.hpp"

namespace velk {

void tick_movie(World&) {}

}  // namespace velk
