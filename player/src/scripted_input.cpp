#include "scripted_input.hpp"

#include <SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velk {

ScriptedInput ScriptedInput::load(const std::string& path, std::uint32_t window_id) {
  ScriptedInput input;
  if (path.empty()) return input;
  std::ifstream in(path);
  if (!in) {
    input.errors_.push_back(
        fmt::format("VELK_INPUT_SCRIPT {}: the file cannot be read; no input is pushed", path));
    return input;
  }
  // A line that is dropped is said with its number, its text and why: a test
  // whose key never comes would otherwise fail far from the cause.
  auto drop = [&](std::size_t number, const std::string& line, const std::string& why) {
    input.errors_.push_back(
        fmt::format("VELK_INPUT_SCRIPT {} line {}: {}; the line \"{}\" is skipped", path, number, why, line));
  };
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream words(line);
    std::uint64_t frame = 0;
    std::string what;
    if (!(words >> frame >> what)) {
      drop(number, line, "not \"FRAME WHAT ...\"");
      continue;
    }
    SDL_Event e{};
    if (what == "key") {
      std::string dir, name;
      words >> dir >> std::ws;
      std::getline(words, name);  // the rest of the line: names such as "Left Ctrl"
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (dir != "down" && dir != "up" && dir != "repeat") {
        drop(number, line, fmt::format("unknown key direction \"{}\" (down, up or repeat)", dir));
        continue;
      }
      const SDL_Keycode key = SDL_GetKeyFromName(name.c_str());
      if (key == SDLK_UNKNOWN) {
        drop(number, line,
             fmt::format("unknown key name \"{}\" (SDL's names: Return, Space, Left Ctrl, ...)", name));
        continue;
      }
      e.type = dir == "up" ? SDL_KEYUP : SDL_KEYDOWN;
      e.key.windowID = window_id;
      e.key.state = dir == "up" ? SDL_RELEASED : SDL_PRESSED;
      e.key.repeat = dir == "repeat" ? 1 : 0;
      e.key.keysym.sym = key;
      e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    } else if (what == "button") {
      std::string dir, which;
      int x = 0, y = 0;
      words >> dir >> which >> x >> y;
      e.type = dir == "up" ? SDL_MOUSEBUTTONUP : SDL_MOUSEBUTTONDOWN;
      e.button.windowID = window_id;
      e.button.button = which == "right" ? SDL_BUTTON_RIGHT : SDL_BUTTON_LEFT;
      e.button.x = x;
      e.button.y = y;
    } else if (what == "motion") {
      e.type = SDL_MOUSEMOTION;
      e.motion.windowID = window_id;
      words >> e.motion.x >> e.motion.y;
    } else if (what == "wheel") {
      e.type = SDL_MOUSEWHEEL;
      e.wheel.windowID = window_id;
      words >> e.wheel.y;
    } else if (what == "close") {
      e.type = SDL_WINDOWEVENT;
      e.window.windowID = window_id;
      e.window.event = SDL_WINDOWEVENT_CLOSE;
    } else if (what == "scale") {
      double scale = 1.0;
      if (words >> scale)
        input.scales_.push_back({frame, scale});
      else
        drop(number, line, "no scale factor");
      continue;
    } else {
      drop(number, line,
           fmt::format("unknown event \"{}\" (key, button, motion, wheel, close or scale)", what));
      continue;
    }
    input.events_.push_back({frame, e});
  }
  std::stable_sort(input.events_.begin(), input.events_.end(),
                   [](const Event& a, const Event& b) { return a.frame < b.frame; });
  return input;
}

void ScriptedInput::push_due(std::uint64_t frame) {
  if (next_ >= events_.size() || events_[next_].frame > frame) return;
  // What the window system has sent by now goes into the queue first, so that
  // the pushed events come after it, as input typed at this frame would: the
  // window's first focus gain, already sent as it opened, would otherwise be
  // read after a key of frame 1 and clear it.
  SDL_PumpEvents();
  while (next_ < events_.size() && events_[next_].frame <= frame) {
    SDL_PushEvent(&events_[next_].event);
    ++next_;
  }
}

std::optional<double> ScriptedInput::scale_at(std::uint64_t frame) const {
  std::optional<double> found;
  for (const Scale& s : scales_) {
    if (s.frame == frame) found = s.scale;
  }
  return found;
}

}  // namespace velk
