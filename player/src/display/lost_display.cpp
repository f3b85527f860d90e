#include "display/lost_display.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "utils/logger.hpp"
#include "utils/printable.hpp"
#include "utils/std_streams.hpp"

namespace velk {
namespace {

// Xlib's Display, only passed through; its handler type as <X11/Xlib.h> has it.
struct XDisplay;
using IoErrorHandler = int (*)(XDisplay*);
using SetIoErrorHandler = IoErrorHandler (*)(IoErrorHandler);

std::string& display_name() {
  static std::string name;
  return name;
}

std::function<void()>& last_work() {
  static std::function<void()> work;
  return work;
}

// Xlib calls this from the thread whose request found the connection broken
// and ends the process itself if it returns: velk ends here, at once, like a
// signal's default action (no destructors; the save files are written whole
// or not at all), once the work set by before_end_on_lost_display is done.
// That work comes before the line: nothing a write to standard error meets
// (a full disk, a closed pipe) may keep it from being done.
int on_lost_display(XDisplay*) {
  if (last_work()) last_work()();
  finish_log_output(true);
  // One line, on standard error as velk's other errors that end it.
  print_error_line(
      fmt::format("Error: the display {} was lost: its X server ended or closed the connection, so velk ends",
                  display_name()));
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace

void before_end_on_lost_display(std::function<void()> work) { last_work() = std::move(work); }

void end_on_lost_display(std::string_view video_driver, const char* display) {
  if (video_driver != "x11") return;
  // SDL loads Xlib by this name at run time; RTLD_NOLOAD finds it without
  // loading it again.
  void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (xlib == nullptr) return;
  const auto set = reinterpret_cast<SetIoErrorHandler>(dlsym(xlib, "XSetIOErrorHandler"));
  dlclose(xlib);  // SDL holds its own reference
  if (set == nullptr) return;
  display_name() = display != nullptr && *display != '\0' ? printable_text(display) : "(DISPLAY unset)";
  set(on_lost_display);
}

}  // namespace velk
