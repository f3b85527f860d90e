/*
 * Peeks into SDL's queue for a request to close the window, without removing events or pumping new
 * ones.
 */
#include "vm_step_wait.hpp"

#include <vector>

namespace velk {

bool close_request_queued(Uint32 window_id) {
  if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT) > 0) return true;
  const int queued = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
  if (queued <= 0) return false;
  std::vector<SDL_Event> events(static_cast<std::size_t>(queued));
  // The null-buffer call above only counted; this one copies at most that many, and the loop
  // trusts its own count.
  const int count = SDL_PeepEvents(events.data(), queued, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT);
  for (int i = 0; i < count; ++i) {
    const SDL_WindowEvent& e = events[static_cast<std::size_t>(i)].window;
    if (e.event == SDL_WINDOWEVENT_CLOSE && e.windowID == window_id) return true;
  }
  return false;
}

}  // namespace velk
