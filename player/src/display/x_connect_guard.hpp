// Xlib connects to the X display inside SDL_Init and waits there without end
// for a server that took the connection but does not answer (or answers a
// byte now and then, a refusal included), and for a cookie file that is a
// pipe no one writes to or a device such as /dev/zero. While SDL_Init runs,
// the guard asks the same display itself (display_probe). A display is judged
// by what it does: one that answers late (a loaded server, another program
// holding the server for a while) is waited for, and velk says once, after
// kProbeWait, that it waits; as soon as the display answers the guard stands
// down. Only when nothing has answered in kDisplayWait (or, for a cookie file
// Xlib would read for ever, in kProbeWait), and SDL_Init has still not
// returned, velk ends with one line that names the display, and status 1.
// For a display that answers, the guard's thread and its one connection
// set-up run beside SDL's own; that connection stays open until SDL_Init has
// returned, so that the server does not reset itself (as it does when its
// last client leaves) while SDL connects.
//
// libxcb writes a refusing server's words to standard error as they came,
// however long, escape sequences and all, and the Wayland library its own
// complaints as SDL tries it: while SDL_Init runs, the guard takes what is
// written to standard error. Once a display is found it is passed on, each
// line printable and cut to a few hundred characters; when there is none,
// velk's one line says what each display's server said, and the rest goes to
// the log at debug level.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "display/display_probe.hpp"

namespace velk {

class XConnectGuard {
 public:
  // `asked`: the SDL_VIDEODRIVER hint (empty when unset); `display`: DISPLAY
  // (null when unset). Nothing is started when SDL would not use X.
  XConnectGuard(std::string_view asked, const char* display);
  XConnectGuard(const XConnectGuard&) = delete;
  XConnectGuard& operator=(const XConnectGuard&) = delete;
  // Passes on what SDL_Init wrote, unless it was dropped.
  ~XConnectGuard();

  // SDL_Init has returned: the guard ends nothing from now on, its thread is
  // stopped and joined, and standard error is its own again.
  void done();

  // The display's whole answer to the guard's own connection set-up
  // (DisplayAnswer::Answers, Refused or NoServer); nothing when the guard
  // did not ask, was stopped first, or had no whole answer.
  std::optional<DisplayProbe> answer();

  // What SDL_Init wrote to standard error (after done()): to standard error,
  // or, when velk's own line says it all, to the log at debug level.
  void pass_on_error_output();
  void drop_error_output();

 private:
  void watch(std::string display);
  void say_waiting(std::string_view display);
  void capture_error_output();
  void keep_error_output();
  void restore_error_output();

  std::mutex mutex_;
  bool done_ = false;
  int stop_[2] = {-1, -1};  // a pipe: written when done
  int kept_ = -1;           // the probe's connection, open until SDL's is in
  std::optional<DisplayProbe> answer_;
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
