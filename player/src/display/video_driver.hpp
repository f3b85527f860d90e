// Whether the video driver SDL chose can show the game to anyone.
//
// Without a display (no X server or Wayland compositor to talk to) SDL falls
// back to its offscreen driver, which draws into memory only: the game would
// play unseen, and heard only when a sound card is there, until it is killed.
// That driver is kept only when SDL_VIDEODRIVER names it, as the tests and
// headless tools do. The displays named are then asked why they could not be
// used (display_probe), so that the message gives the server's own answer.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "display/display_probe.hpp"
#include "utils/error.hpp"

namespace velk {

// How long a display whose socket took the connection may take to answer it
// before velk says that it waits for it (and how long the no-display message
// asks a display again once SDL has found none).
inline constexpr std::chrono::milliseconds kProbeWait{3000};
// How long velk waits at start-up for a display that took the connection and
// has not answered it: long enough for a loaded server, or for another
// program holding the server to itself (a screen grabber's grab).
inline constexpr std::chrono::milliseconds kDisplayWait{20000};

// Whether SDL may try its X11 driver, given the SDL_VIDEODRIVER hint `asked`
// (empty when unset).
bool may_use_x11(std::string_view asked);

// The line said once while velk waits at start-up for the X display `display`
// that has not answered in kProbeWait.
std::string waiting_for_x_display_line(std::string_view display);

// The one line for an X display that would keep Xlib waiting at start-up:
// its server silent (`probe`, DisplayAnswer::Silent), else its cookie file
// `xauthority` being `xauthority_kind` (xauthority_blocks).
std::string stalled_x_display_line(const DisplayProbe& probe, std::string_view xauthority,
                                   const std::optional<std::string>& xauthority_kind);

// The error for a driver that shows nothing and was not asked for; `chosen` is
// SDL's current video driver, `asked` the SDL_VIDEODRIVER hint (empty when
// unset), `display` and `wayland_display` the variables SDL looked for (null
// when unset), asked why they could not be used; `x_answer`, when given, is
// the X display's whole answer already had (XConnectGuard::answer), which is
// not asked again.
Result<void> check_video_driver(std::string_view chosen, std::string_view asked, const char* display,
                                const char* wayland_display, const DisplayProbe* x_answer = nullptr);

// The no-display error from the displays' answers (one per non-empty
// variable, DISPLAY first): one line that says what each display's server
// said and what to do.
Error no_display_error(std::string_view chosen, const char* display, const char* wayland_display,
                       std::span<const DisplayProbe> probes);

}  // namespace velk
