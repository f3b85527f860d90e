// Xlib connects to the X display inside SDL_Init and waits there without end
// for a server that took the connection but does not answer (or answers a
// byte now and then), and for a cookie file that is a pipe no one writes to or
// a device such as /dev/zero. While SDL_Init runs, the guard asks the same
// display itself, bounded in time (display_probe); when that shows that Xlib
// would wait for ever and SDL_Init has still not returned, velk ends with one
// line that names the display, and status 1. For a display that answers, the
// guard's thread and its one connection set-up run beside SDL's own; that
// connection stays open until SDL_Init has returned, so that the server does
// not reset itself (as it does when its last client leaves) while SDL connects.
//
// libxcb writes a refusing server's words to standard error as they came,
// however long, escape sequences and all: while SDL_Init runs, the guard
// takes what is written to standard error and passes it on when SDL_Init has
// returned, each line printable and cut to a few hundred characters.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velk {

class XConnectGuard {
 public:
  // `asked`: the SDL_VIDEODRIVER hint (empty when unset); `display`: DISPLAY
  // (null when unset). Nothing is started when SDL would not use X.
  XConnectGuard(std::string_view asked, const char* display);
  XConnectGuard(const XConnectGuard&) = delete;
  XConnectGuard& operator=(const XConnectGuard&) = delete;
  ~XConnectGuard();

  // SDL_Init has returned: the guard ends nothing from now on, and its thread
  // is stopped and joined.
  void done();

 private:
  void watch(std::string display);
  void capture_error_output();
  void pass_on_error_output();
  void keep_error_output();

  std::mutex mutex_;
  bool done_ = false;
  int stop_[2] = {-1, -1};  // a pipe: written when done
  int kept_ = -1;           // the probe's connection, open until SDL's is in
  std::thread thread_;
  // Standard error while SDL_Init runs: its own descriptor, saved; the pipe
  // that stands in for it; what came through (the first bytes) and how much.
  int saved_error_ = -1;
  int error_pipe_[2] = {-1, -1};
  std::string error_text_;
  std::size_t error_bytes_ = 0;
  std::thread error_reader_;
};

}  // namespace velk
