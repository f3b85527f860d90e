// The guard of velk's start on its display.
//
// SDL's start-up connects to the display (Xlib, or the Wayland library when
// SDL goes on to Wayland) and waits there without end for a server that took
// the connection but does not answer (or answers a byte now and then, a
// refusal included), for a connection that is neither taken nor refused (a
// firewalled host, a listener that never takes it), and, under X, for a
// cookie file that is a pipe no one writes to or a device such as /dev/zero.
// Once in, each X call that builds the window and its GL context waits as
// long for a server that stops answering (another program holding it to
// itself: a grab).
//
// While velk's start runs (SDL_Init, then the window and the renderer, until
// done()), the guard asks the same display itself (display_probe): the
// display SDL tries first, then, when that one cannot be used, the Wayland
// display SDL tries next. A display is judged by what it does: one that
// answers late (a loaded server, another program holding the server for a
// while) is waited for, and velk says once, after kProbeWait, that it waits;
// once the display has answered, the guard asks it again on the same
// connection every half second, and a request it leaves unanswered for
// kProbeWait brings the same one line. Only when the display has not
// answered for kDisplayWait (or, for a cookie file Xlib would read for ever,
// when SDL_Init has not returned in kProbeWait) does velk end, with one line
// that names the display, and status 1. The guard's connection stays open
// until done(), so that the server does not reset itself (as it does when
// its last client leaves) while SDL connects.
//
// The guard's lines never hold anyone: each is written by a thread of its
// own, so that standard error a pipe no one reads (full) keeps neither the
// guard nor the thread that waits for it.
//
// libxcb writes a refusing server's words to standard error as they came,
// however long, escape sequences and all, and the Wayland library its own
// complaints as SDL tries it: while SDL_Init runs, the guard takes what is
// written to standard error. Once a display is found it is passed on, each
// line printable and cut to a few hundred characters; when there is none,
// velk's one line says what each display's server said, and the rest goes to
// the log at debug level.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "display/display_probe.hpp"

namespace velk {

class DisplayGuard {
 public:
  // `asked`: the SDL_VIDEODRIVER hint (empty when unset); `display`,
  // `wayland_display`, `runtime_dir`: DISPLAY, WAYLAND_DISPLAY and
  // XDG_RUNTIME_DIR (null when unset). Nothing is started when SDL would use
  // neither X nor Wayland.
  DisplayGuard(std::string_view asked, const char* display, const char* wayland_display,
               const char* runtime_dir);
  DisplayGuard(const DisplayGuard&) = delete;
  DisplayGuard& operator=(const DisplayGuard&) = delete;
  // done(), and passes on what SDL_Init wrote, unless it was dropped.
  ~DisplayGuard();

  // SDL_Init has returned with its video driver `driver` (empty when it
  // failed): standard error is its own again. The guard goes on asking the
  // display SDL uses; it stands down when SDL uses another.
  void sdl_returned(std::string_view driver);

  // The start's work on the display is over: the guard ends nothing from now
  // on, its thread is stopped and joined, its connection closed.
  void done();

  // The X (Wayland) display's whole answer to the guard's own connection
  // (DisplayAnswer::Answers, Refused or NoServer); nothing when the guard
  // did not ask, was stopped first, or had no whole answer.
  std::optional<DisplayProbe> x_answer();
  std::optional<DisplayProbe> wayland_answer();

  // What SDL_Init wrote to standard error (after sdl_returned()): to standard
  // error, or, when velk's own line says it all, to the log at debug level.
  void pass_on_error_output();
  void drop_error_output();

 private:
  // The displays SDL may try, X's first: their names.
  void watch(std::optional<std::string> x, std::optional<std::string> wayland, std::string runtime_dir);
  void keep_asking(const std::string& name);
  void say_waiting(std::string_view display, bool wayland, bool connected);
  // Ends velk with `line`, unless the start is over (false).
  bool end_unless_done(const std::string& line);
  void capture_error_output();
  void keep_error_output();
  void restore_error_output();

  std::mutex mutex_;
  bool done_ = false;
  std::atomic<bool> said_ = false;   // the waiting line (once)
  std::atomic<int> sdl_driver_ = 0;  // 0: SDL_Init runs; 1: x11; 2: wayland; 3: another or none
  int stop_[2] = {-1, -1};           // a pipe: written when done
  int returned_[2] = {-1, -1};       // a pipe: written when SDL_Init has returned (or done)
  DisplayLink link_;                 // the guard's connection (its thread's until done), open until done
  std::optional<DisplayProbe> x_answer_, wayland_answer_;
  std::thread thread_;
  // Standard error as velk was given it (a descriptor of the guard's own,
  // kept until the guard is destroyed), for the guard's lines.
  int error_fd_ = -1;
  // Standard error while SDL_Init runs: the pipe that stands in for it; what
  // came through (the first bytes) and how much.
  bool capturing_ = false;
  int error_pipe_[2] = {-1, -1};
  std::string error_text_;
  std::size_t error_bytes_ = 0;
  std::thread error_reader_;
};

}  // namespace velk
