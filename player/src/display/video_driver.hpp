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

// Whether SDL may try its X11 (Wayland) driver, given the SDL_VIDEODRIVER
// hint `asked` (empty when unset).
bool may_use_x11(std::string_view asked);
bool may_use_wayland(std::string_view asked);

// The drivers SDL is to try instead of `asked` (the SDL_VIDEODRIVER hint,
// empty when unset; `drivers`: all SDL has, in its order) when X may not be
// tried: DISPLAY (`display`) names no X display (parse_x_display), and Xlib,
// which reads some such names as another display's or fails on them, must
// not be handed it. Nothing when SDL may go as asked; an empty text when no
// driver is left to try.
std::optional<std::string> drivers_without_x11(std::string_view asked, const char* display,
                                               std::span<const std::string> drivers);

// The line said once while velk waits at start-up for the display `display`
// (a Wayland display's when `wayland`) that has not answered in kProbeWait:
// the connection itself when not `connected`.
std::string waiting_for_display_line(std::string_view display, bool wayland, bool connected);

// The one line for a display that would keep velk waiting at start-up: its
// server silent or its connection unanswered (`probe`), else, for an X
// display, its cookie file `xauthority` being `xauthority_kind`
// (xauthority_blocks).
std::string stalled_display_line(const DisplayProbe& probe, std::string_view xauthority,
                                 const std::optional<std::string>& xauthority_kind);

// The error for a driver that shows nothing and was not asked for; `chosen` is
// SDL's current video driver, `asked` the SDL_VIDEODRIVER hint (empty when
// unset), `display` and `wayland_display` the variables SDL looked for (null
// when unset), asked why they could not be used; `x_answer` and
// `wayland_answer`, when given, are the displays' whole answers already had
// (DisplayGuard), which are not asked again.
Result<void> check_video_driver(std::string_view chosen, std::string_view asked, const char* display,
                                const char* wayland_display, const DisplayProbe* x_answer = nullptr,
                                const DisplayProbe* wayland_answer = nullptr);

// The error when no driver SDL was to try could start (`sdl_error`: SDL's
// words; empty when it was not started, drivers_without_x11 having left it
// none): the displays of the drivers `asked` names (all when unset), asked
// why they could not be used, as check_video_driver does; the driver and
// SDL's words when it names neither X11 nor Wayland.
Error no_driver_error(std::string_view asked, std::string_view sdl_error, const char* display,
                      const char* wayland_display, const DisplayProbe* x_answer = nullptr,
                      const DisplayProbe* wayland_answer = nullptr);

// The no-display error from the displays' answers (one per non-empty
// variable, DISPLAY first): one line that says what each display's server
// said and what to do.
Error no_display_error(std::string_view chosen, const char* display, const char* wayland_display,
                       std::span<const DisplayProbe> probes);

}  // namespace velk
