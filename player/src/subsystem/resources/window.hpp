// The main window's modes: windowed, borderless full screen on its monitor and
// exclusive full screen in a video mode of exactly the virtual size.
//
// Full screen is a request to the window manager. Where none runs (a bare X
// server, Xvfb, a kiosk) nothing acts on it: the window would keep its size
// while SDL takes it for the screen's, and the game would be drawn for a
// window it does not have. There both full-screen kinds move the window over
// its monitor and size it to it, without decorations, as a window manager
// would have.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <optional>

namespace velk {

// The first video mode of the window's monitor, in SDL's order, whose size is
// exactly width x height (depth and refresh rate not looked at).
std::optional<SDL_DisplayMode> find_exclusive_video_mode(SDL_Window* window, std::uint32_t width,
                                                         std::uint32_t height);

// The windowed geometry saved when the window first leaves windowed mode.
struct SavedGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::pair<int, int>> position;
};

SavedGeometry save_geometry(SDL_Window* window);
// False only on X11 with no window manager running (neither an ICCCM WM_S<n>
// selection owner nor an EWMH _NET_SUPPORTING_WM_CHECK window).
bool window_manager_runs(SDL_Window* window);
void enter_exclusive(SDL_Window* window, const SDL_DisplayMode& mode);
void enter_borderless(SDL_Window* window);
// Leaves full screen, turns decorations on, un-maximises and restores `saved`.
void enter_windowed(SDL_Window* window, const std::optional<SavedGeometry>& saved);

}  // namespace velk
