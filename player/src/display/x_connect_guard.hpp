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
#pragma once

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

  std::mutex mutex_;
  bool done_ = false;
  int stop_[2] = {-1, -1};  // a pipe: written when done
  int kept_ = -1;           // the probe's connection, open until SDL's is in
  std::thread thread_;
};

}  // namespace velk
