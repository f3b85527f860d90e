/*
 * Switches an SDL window between windowed display and two kinds of full screen. The caller takes
 * save_geometry while still windowed and hands the result to enter_windowed later. Both
 * full-screen entries ask window_manager_runs first and fall back to cover_monitor, which sets the
 * window's bounds directly.
 */
#include "subsystem/resources/window.hpp"

namespace velk {

std::optional<SDL_DisplayMode> find_exclusive_video_mode(SDL_Window* window, std::uint32_t width,
                                                         std::uint32_t height) {
  int display = SDL_GetWindowDisplayIndex(window);
  if (display < 0) return std::nullopt;
  // A failed count is negative, so the loop does not run and the result is nullopt.
  int count = SDL_GetNumDisplayModes(display);
  for (int i = 0; i < count; ++i) {
    SDL_DisplayMode mode;
    if (SDL_GetDisplayMode(display, i, &mode) != 0) continue;
    if (std::uint32_t(mode.w) == width && std::uint32_t(mode.h) == height) return mode;
  }
  return std::nullopt;
}

SavedGeometry save_geometry(SDL_Window* window) {
  SavedGeometry saved;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(window, &w, &h);
  saved.width = std::uint32_t(w);
  saved.height = std::uint32_t(h);
  int x = 0, y = 0, top = 0, left = 0;
  SDL_GetWindowPosition(window, &x, &y);
  // The outer frame's corner is saved: a client area at (108, 130) with borders 8 left and 30 top
  // gives (100, 100).
  if (SDL_GetWindowBordersSize(window, &top, &left, nullptr, nullptr) == 0)
    saved.position = {x - left, y - top};
  else
    saved.position = {x, y};
  return saved;
}

namespace {

// Without a window manager: the window over its whole monitor, undecorated.
// The monitor keeps its video mode (nothing would restore it either).
void cover_monitor(SDL_Window* window) {
  const int display = SDL_GetWindowDisplayIndex(window);
  SDL_Rect bounds{};
  if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0) return;
  SDL_SetWindowBordered(window, SDL_FALSE);
  SDL_SetWindowPosition(window, bounds.x, bounds.y);
  SDL_SetWindowSize(window, bounds.w, bounds.h);
}

}  // namespace

void enter_exclusive(SDL_Window* window, const SDL_DisplayMode& mode) {
  if (!window_manager_runs(window)) return cover_monitor(window);
  // The mode must be set before full screen is entered, as SDL switches to the window's stored
  // mode.
  SDL_SetWindowDisplayMode(window, &mode);
  SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN);
}

void enter_borderless(SDL_Window* window) {
  if (!window_manager_runs(window)) return cover_monitor(window);
  SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
}

void enter_windowed(SDL_Window* window, const std::optional<SavedGeometry>& saved) {
  SDL_SetWindowFullscreen(window, 0);
  SDL_SetWindowBordered(window, SDL_TRUE);
  SDL_RestoreWindow(window);
  if (!saved) return;
  SDL_SetWindowSize(window, int(saved->width), int(saved->height));
  if (saved->position) {
    // Borders are measured again now that decorations are back on, turning (100, 100) into (108,
    // 130); a failed query adds nothing.
    int top = 0, left = 0;
    SDL_GetWindowBordersSize(window, &top, &left, nullptr, nullptr);
    SDL_SetWindowPosition(window, saved->position->first + left, saved->position->second + top);
  }
}

}  // namespace velk
