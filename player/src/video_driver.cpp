#include "video_driver.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>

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
          .context("no display: set DISPLAY, or run scripts/play.sh for a headless run with frames and sound "
                   "recorded"));
}

}  // namespace velk
