// Whether the video driver SDL chose can show the game to anyone.
//
// Without a display (no X server or Wayland compositor to talk to) SDL falls
// back to its offscreen driver, which draws into memory only: the game would
// play unseen, and heard only when a sound card is there, until it is killed.
// That driver is kept only when SDL_VIDEODRIVER names it, as the tests and
// headless tools do.
#pragma once

#include <string_view>

#include "utils/error.hpp"

namespace velk {

// The error for a driver that shows nothing and was not asked for; `chosen` is
// SDL's current video driver, `asked` the SDL_VIDEODRIVER hint (empty when
// unset), `display` and `wayland_display` the variables SDL looked for (null
// when unset), named in the cause.
Result<void> check_video_driver(std::string_view chosen, std::string_view asked, const char* display,
                                const char* wayland_display);

}  // namespace velk
