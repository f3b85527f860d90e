// A lost X display: a broken connection to the X server that shows velk's
// window (the server ended, a remote session dropped) ends velk with one
// error line and status 1. Xlib's own answer is exit(), whose destructors and
// library clean-ups would run under threads still at work: OpenAL Soft's
// mixer then asserts on a lock its clean-up destroyed, and velk aborts.
#pragma once

#include <functional>
#include <string_view>

namespace velk {

// When `video_driver` (SDL's current one) is X11, hands Xlib the handler for
// a lost connection to `display` (the name in the message). Xlib is SDL's,
// loaded by then; nothing is done when it cannot be found.
void end_on_lost_display(std::string_view video_driver, const char* display);

// Work the end on a lost display does before velk ends (what a clean end
// would have saved). It runs on the thread whose X call found the connection
// broken, inside that call: it must not call X nor wait without bound. Replaces
// the work set before; an empty function sets none.
void before_end_on_lost_display(std::function<void()> work);

}  // namespace velk
