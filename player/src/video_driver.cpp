#include "video_driver.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace velk {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// SDL reads the hint as a comma-separated list of driver names in any letter case.
bool names_driver(std::string_view asked, std::string_view driver) {
  while (!asked.empty()) {
    const std::size_t comma = asked.find(',');
    if (same_name(asked.substr(0, comma), driver)) return true;
    if (comma == std::string_view::npos) break;
    asked.remove_prefix(comma + 1);
  }
  return false;
}

std::string shown(const char* variable) {
  return variable == nullptr ? std::string("unset") : fmt::format("\"{}\"", variable);
}

// The displays named by non-empty DISPLAY and WAYLAND_DISPLAY.
std::vector<std::string_view> named_displays(const char* display, const char* wayland_display) {
  std::vector<std::string_view> names;
  for (const char* name : {display, wayland_display}) {
    if (name != nullptr && *name != '\0') names.emplace_back(name);
  }
  return names;
}

// What the user can do: with no display named, name one; with one named that
// does not answer, the display is at fault, not the variable, and play.sh
// helps only with the bundled demo.
std::string no_display_advice(const char* display, const char* wayland_display) {
  const std::vector<std::string_view> names = named_displays(display, wayland_display);
  if (names.empty())
    return "no display: set DISPLAY, or run scripts/play.sh for a headless run with frames and sound "
           "recorded";
  const std::string which = names.size() == 1 ? fmt::format("the display {} does", names[0])
                                              : fmt::format("the displays {} and {} do", names[0], names[1]);
  return fmt::format(
      "no display: {} not answer; is its server running? (scripts/play.sh plays velk's bundled demo "
      "without a display)",
      which);
}

}  // namespace

Result<void> check_video_driver(std::string_view chosen, std::string_view asked, const char* display,
                                const char* wayland_display) {
  constexpr std::array<std::string_view, 2> kNoScreen = {"offscreen", "dummy"};
  bool shows_nothing = false;
  for (std::string_view name : kNoScreen) shows_nothing = shows_nothing || same_name(chosen, name);
  if (!shows_nothing || names_driver(asked, chosen)) return {};
  return std::unexpected(
      Error(
          fmt::format("SDL found no display it could open (DISPLAY {}, WAYLAND_DISPLAY {}) and fell back to "
                      "its \"{}\" driver, which shows nothing; SDL_VIDEODRIVER={} asks for that on purpose",
                      shown(display), shown(wayland_display), chosen, chosen),
          ErrorKind::Unsupported)
          .context(no_display_advice(display, wayland_display)));
}

}  // namespace velk
