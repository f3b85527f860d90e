#include "subsystem/event_handler.hpp"

#include <cstring>

#include "subsystem/world.hpp"

namespace velk {

bool motion_is_real(const SDL_MouseMotionEvent& motion) {
  SDL_Window* window = SDL_GetWindowFromID(motion.windowID);
  if (window == nullptr) return true;
  int ww = 0, wh = 0;
  SDL_GetWindowSize(window, &ww, &wh);
  bool on_edge = motion.x <= 0 || motion.y <= 0 || motion.x >= ww - 1 || motion.y >= wh - 1;
  if (!on_edge) return true;
  // Drivers without a global pointer position answer with the window-relative
  // one, which is the clamped report itself: they cannot tell.
  const char* driver = SDL_GetCurrentVideoDriver();
  bool has_global_pointer =
      driver != nullptr && (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "windows") == 0 ||
                            std::strcmp(driver, "cocoa") == 0);
  if (!has_global_pointer) return true;
  int gx = 0, gy = 0, wx = 0, wy = 0;
  SDL_GetGlobalMouseState(&gx, &gy);
  SDL_GetWindowPosition(window, &wx, &wy);
  return gx >= wx && gx < wx + ww && gy >= wy && gy < wy + wh;
}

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
                         std::uint32_t w, std::uint32_t h, double pixel_ratio, MotionIsReal is_real) {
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
        input.press_bit(bit);
      else
        input.release_bit(bit);
      break;
    }
    case SDL_MOUSEMOTION:
      if (!is_real(event.motion)) {
        input.set_cursor_in(false);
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
          input.focus_changed(true);
          break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
          input.focus_changed(false);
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
