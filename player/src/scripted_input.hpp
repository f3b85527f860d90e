// Scripted input (test mode): VELK_INPUT_SCRIPT names a text file of lines
// "FRAME WHAT ARGS" that the frame loop pushes into SDL's event queue before
// the numbered frame (counted from 1):
//   FRAME key down|up|repeat KEYNAME    (SDL key names: Return, Space, F11, Left Ctrl, ...)
//   FRAME button down|up left|right X Y (window coordinates)
//   FRAME motion X Y
//   FRAME wheel LINES
//   FRAME close
//   FRAME scale FACTOR                  (the window's DPI scale, as a move to another screen changes it)
// Tests use it where no X server can deliver real input.
#pragma once

#include <SDL_events.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk {

class ScriptedInput {
 public:
  // The events of the file at `path` for the window `window_id`; none for an
  // empty path or a file that cannot be read. Lines that do not parse (an
  // unknown event, key name or key direction) are skipped, each with an error
  // text in `errors`; blank lines are skipped quietly.
  static ScriptedInput load(const std::string& path, std::uint32_t window_id);

  // Why the file, or lines of it, were not taken; the caller reports them.
  const std::vector<std::string>& errors() const { return errors_; }

  // Pushes the events of every frame up to `frame` that are not pushed yet,
  // behind the window system's events already sent.
  void push_due(std::uint64_t frame);

  // The DPI scale a "scale" line sets at exactly `frame`, if any.
  std::optional<double> scale_at(std::uint64_t frame) const;

 private:
  struct Event {
    std::uint64_t frame;
    SDL_Event event;
  };
  std::vector<Event> events_;
  std::size_t next_ = 0;
  struct Scale {
    std::uint64_t frame;
    double scale;
  };
  std::vector<Scale> scales_;
  std::vector<std::string> errors_;
};

}  // namespace velk
