#include "subsystem/event_handler.hpp"

#include <cmath>
#include <cstring>

#include "subsystem/world.hpp"

namespace velk {

bool pointer_in_window(std::uint32_t window_id) {
  SDL_Window* window = SDL_GetWindowFromID(window_id);
  if (window == nullptr) return true;
  // Only drivers over a window system track the pointer's crossings; the
  // others never give the window mouse focus.
  const char* driver = SDL_GetCurrentVideoDriver();
  const bool tracks_crossings =
      driver != nullptr && (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "wayland") == 0 ||
                            std::strcmp(driver, "windows") == 0 || std::strcmp(driver, "cocoa") == 0);
  return !tracks_crossings || SDL_GetMouseFocus() == window;
}

namespace {

// Whether a motion report lies on the outermost pixels of a window whose
// surface is W x H physical pixels (SDL reports in window coordinates).
bool on_window_edge(const SDL_MouseMotionEvent& motion, std::uint32_t W, std::uint32_t H,
                    double pixel_ratio) {
  const double ratio = pixel_ratio > 0.0 ? pixel_ratio : 1.0;
  const long ww = std::lround(W / ratio), wh = std::lround(H / ratio);
  return motion.x <= 0 || motion.y <= 0 || motion.x >= ww - 1 || motion.y >= wh - 1;
}

}  // namespace

std::optional<std::uint32_t> input_bit_for_key(SDL_Keycode key) {
  switch (key) {
    case SDLK_LSHIFT:
    case SDLK_RSHIFT:
      return kInputShift;
    case SDLK_LCTRL:
    case SDLK_RCTRL:
      return kInputCtrl;
    case SDLK_ESCAPE:
      return kInputEsc;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return kInputEnter;
    case SDLK_SPACE:
      return kInputSpace;
    case SDLK_UP:
      return kInputUp;
    case SDLK_DOWN:
      return kInputDown;
    case SDLK_LEFT:
      return kInputLeft;
    case SDLK_RIGHT:
      return kInputRight;
    case SDLK_TAB:
      return kInputTab;
    default:
      break;
  }
  if (key >= SDLK_F1 && key <= SDLK_F12) return kInputF1 + std::uint32_t(key - SDLK_F1);
  return std::nullopt;
}

void handle_window_event(const SDL_Event& event, World& world, std::uint32_t W, std::uint32_t H,
                         std::uint32_t w, std::uint32_t h, double pixel_ratio, PointerInWindow pointer_in) {
  InputManager& input = world.input_manager;
  switch (event.type) {
    case SDL_KEYDOWN:
      if (auto bit = input_bit_for_key(event.key.keysym.sym)) input.key_pressed(*bit, event.key.repeat != 0);
      break;
    case SDL_KEYUP:
      if (auto bit = input_bit_for_key(event.key.keysym.sym)) input.key_released(*bit);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      std::uint32_t bit;
      if (event.button.button == SDL_BUTTON_LEFT)
        bit = kInputMouseL;
      else if (event.button.button == SDL_BUTTON_RIGHT)
        bit = kInputMouseR;
      else
        break;
      if (event.type == SDL_MOUSEBUTTONDOWN)
        input.press_bit(bit, event.button.timestamp);
      else
        input.release_bit(bit);
      break;
    }
    case SDL_MOUSEMOTION:
      if (on_window_edge(event.motion, W, H, pixel_ratio) && !pointer_in(event.motion.windowID)) {
        input.set_cursor_in(false);  // a pointer outside, clamped to the window by SDL
        break;
      }
      input.cursor_moved(event.motion.x * pixel_ratio, event.motion.y * pixel_ratio, W, H, w, h);
      break;
    case SDL_MOUSEWHEEL: {
      // SDL reports wheel notches (line amounts), positive away from the user.
      float lines = float(event.wheel.y);
      if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) lines = -lines;
      input.wheel_lines(lines);
      break;
    }
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_ENTER:
          input.set_cursor_in(true);
          break;
        case SDL_WINDOWEVENT_LEAVE:
          input.set_cursor_in(false);
          break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
          input.focus_changed(true, event.window.timestamp);
          // The gain makes the cursor count as inside (the click that
          // activated the window); a pointer known to be elsewhere does not.
          if (!pointer_in(event.window.windowID)) input.set_cursor_in(false);
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          input.focus_changed(false, event.window.timestamp);
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

}  // namespace velk
