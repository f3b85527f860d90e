// What the dialog tests share: the built-in UI font and SDL events built by hand.
#pragma once

#include <SDL.h>

#include <memory>

#include "ui_text.hpp"

namespace velk::ui_test {

inline std::shared_ptr<const UiFont> font() {
  static auto loaded = UiFont::load_builtin();
  return loaded ? *loaded : nullptr;
}

inline SDL_Event key(SDL_Scancode code, bool repeat = false, Uint32 type = SDL_KEYDOWN) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.scancode = code;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}

inline SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

}  // namespace velk::ui_test
