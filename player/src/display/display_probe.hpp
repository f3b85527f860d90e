// Why a display could not be used: asked only after the window library found
// no display it could open, to tell the user what the display's server said.
//
// An X display is asked as an X client starts: a connection to its socket
// (local or TCP), then the connection set-up with the cookie the user's
// Xauthority file holds for it; a server that refuses sends its reason
// ("Authorization required, ..."). A Wayland display is a socket whose
// compositor answers a round trip (wl_display.sync) as a client starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

enum class DisplayAnswer {
  Answers,            // the server took the connection
  NoServer,           // nothing listens there (no socket, connection refused)
  Silent,             // connected, but no reply to the set-up in time
  ConnectUnanswered,  // the connection itself neither taken nor refused in time (a host
                      // behind a firewall that drops it, a listener that never takes it)
  Refused,            // the server answered with a refusal (reason: its words)
  Unknown,            // a name velk cannot ask
};

struct DisplayProbe {
  std::string name;  // as the variable gives it
  bool wayland = false;
  DisplayAnswer answer = DisplayAnswer::Unknown;
  std::string reason;  // the system's or the server's words (printable, a few hundred characters at most)
  std::chrono::milliseconds waited{0};  // how long a Silent or ConnectUnanswered display was waited for
};

// The largest display number an X server takes (and libxcb reads).
inline constexpr std::uint32_t kMaxXDisplayNumber = 2147483647;

// Where DISPLAY points, read as libxcb (Xlib's transport) reads it:
//   [protocol/][host]:number[.screen]
//     protocol: tcp, inet, inet6 or unix; host: a name, an IPv4 address, an
//     IPv6 address in brackets ("[::1]"), or "unix" or nothing for this
//     machine's socket (and, with no protocol, TCP to localhost after it);
//   /path/to/socket[.screen], a socket file of its own.
struct XDisplayAddress {
  std::string protocol;      // before the last '/'; empty when none is given
  std::string host;          // as written, brackets kept; the socket's path in the path form
  std::uint32_t number = 0;  // the display: TCP port 6000 + number (modulo 65536), socket X<number>
  std::uint32_t screen = 0;
  bool socket_path = false;  // the path form
};

// DISPLAY's parts, or nothing for a text libxcb does not take (a display or
// screen number above kMaxXDisplayNumber among them).
std::optional<XDisplayAddress> parse_x_display(std::string_view display);

// Said once by a probe that still waits for its display `after` it started;
// `connected` tells whether the display has taken the connection by then.
struct ProbeWaitNotice {
  std::chrono::milliseconds after{0};
  std::function<void(bool connected)> say;
};

// A connection a display let velk in on, on which it is asked again whether
// it still serves velk (ping_display). The caller closes `fd`.
struct DisplayLink {
  int fd = -1;
  bool wayland = false;
  std::uint32_t sent = 0;  // X: requests sent on it; Wayland: the last object id in use
};

// Asks the X display `display` (DISPLAY's form); `xauthority` is the cookie
// file (XAUTHORITY, or ~/.Xauthority; empty for none), read only when it is a
// regular file. Waits at most `wait` for the server's whole reply to the
// connection set-up: a reply that has come only in part by then (a server
// that answers a byte now and then) is Silent, as Xlib would wait for its
// rest; a connection neither taken nor refused by then is ConnectUnanswered.
// When `stop_fd` (a descriptor, -1 for none) becomes readable the probe gives
// up at once with DisplayAnswer::Unknown. `notice`, when given, is said once
// if the probe still waits at its time.
//
// An X server resets itself when its last client leaves, and turns away the
// clients that connect meanwhile: beside another client that is connecting
// (SDL), the probe keeps a connection that was let in open, in `*kept` (when
// not null; its fd -1 otherwise), for the caller to close once that client
// is in.
DisplayProbe probe_x_display(std::string_view display, const std::string& xauthority,
                             std::chrono::milliseconds wait, int stop_fd = -1, DisplayLink* kept = nullptr,
                             const ProbeWaitNotice* notice = nullptr);

// Xlib reads the cookie file whole as it connects: a named pipe keeps it
// waiting until someone writes to it, a device such as /dev/zero or a
// terminal reading for ever or until typed to. What the file is ("a named
// pipe", "a character device") for such a file; nothing for the others: a
// regular file or a folder, a socket (which Xlib cannot open), /dev/null
// (read as empty), or none there.
std::optional<std::string> xauthority_blocks(const std::string& xauthority);

// The Wayland display a client connects to: WAYLAND_DISPLAY, or "wayland-0"
// when it is unset (as the Wayland library picks it).
std::string wayland_display_name(const char* wayland_display);

// Asks the Wayland display `name` (WAYLAND_DISPLAY: a socket name under
// `runtime_dir`, or an absolute path) for a round trip, waiting at most
// `wait` for the socket to take the connection and the compositor to answer;
// `stop_fd`, `kept` and `notice` as for probe_x_display.
DisplayProbe probe_wayland_display(std::string_view name, const char* runtime_dir,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(3000),
                                   int stop_fd = -1, DisplayLink* kept = nullptr,
                                   const ProbeWaitNotice* notice = nullptr);

enum class PingAnswer {
  Answers,
  Silent,   // no answer in the time given
  Closed,   // the server closed the connection, or sent what no server would
  Stopped,  // the stop descriptor became readable
};

// Asks the display on `link` for a request it answers at once when it
// serves this client (X: GetInputFocus; Wayland: wl_display.sync), waiting at
// most `wait` for the answer. An X server held by another client (a grab)
// answers none of the others until it is let go. `stop_fd` and `notice` as
// for probe_x_display (`notice` is said as connected).
PingAnswer ping_display(DisplayLink& link, std::chrono::milliseconds wait, int stop_fd = -1,
                        const ProbeWaitNotice* notice = nullptr);

// The Xauthority file X clients read: XAUTHORITY, else ~/.Xauthority.
std::string default_xauthority();

}  // namespace velk
