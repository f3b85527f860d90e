// Whether a window manager runs on the X display of a window. Xlib's headers
// stay in this file: their macros (None, Status, Bool) clash with other code.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

#include "subsystem/resources/window.hpp"

namespace velk {

bool window_manager_runs(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return true;
  Display* display = info.info.x11.display;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, info.info.x11.window, &attributes) == 0) return true;
  const int screen = XScreenNumberOfScreen(attributes.screen);
  // ICCCM: a window manager owns the selection WM_S<screen>.
  const std::string selection = "WM_S" + std::to_string(screen);
  if (XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None) return true;
  // EWMH: the root names the window manager's check window.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, RootWindow(display, screen), check, 0, 1, False, XA_WINDOW,
                                        &type, &format, &count, &after, &data);
  const bool named = status == Success && data != nullptr && count == 1;
  if (data != nullptr) XFree(data);
  return named;
}

}  // namespace velk
