// Why a display could not be used: asked only after the window library found
// no display it could open, to tell the user what the display's server said.
//
// An X display is asked as an X client starts: a connection to its socket
// (local or TCP), then the connection set-up with the cookie the user's
// Xauthority file holds for it; a server that refuses sends its reason
// ("Authorization required, ..."). A Wayland display is a socket that takes a
// connection or not.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velk {

enum class DisplayAnswer {
  Answers,   // the server took the connection
  NoServer,  // nothing listens there (no socket, connection refused)
  Silent,    // connected, but no reply to the set-up in time
  Refused,   // the server answered with a refusal (reason: its words)
  Unknown,   // a name velk cannot ask
};

struct DisplayProbe {
  std::string name;  // as the variable gives it
  bool wayland = false;
  DisplayAnswer answer = DisplayAnswer::Unknown;
  std::string reason;  // the system's or the server's words
};

// Asks the X display `display` (DISPLAY's form: [host]:number[.screen]);
// `xauthority` is the cookie file (XAUTHORITY, or ~/.Xauthority; empty for
// none). Waits at most `wait` for the server's reply.
DisplayProbe probe_x_display(std::string_view display, const std::string& xauthority,
                             std::chrono::milliseconds wait);

// Asks the Wayland display `name` (WAYLAND_DISPLAY: a socket name under
// `runtime_dir`, or an absolute path).
DisplayProbe probe_wayland_display(std::string_view name, const char* runtime_dir);

// The Xauthority file X clients read: XAUTHORITY, else ~/.Xauthority.
std::string default_xauthority();

}  // namespace velk
