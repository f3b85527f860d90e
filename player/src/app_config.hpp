// AppConfig: what the application object needs to set up logging and open the
// main window. There is no configuration file: main builds one per run with
// AppConfig::for_game from the script's title and virtual screen size.
//
// The debug form ("{:?}", also "{}") is the one App::new logs at start-up:
//   AppConfig { app_name: "T", logger_config: LoggerConfig { app_level_filter:
//   Info, level_filter: Debug }, window_config: Some(WindowConfig { ... }) }
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "utils/logger.hpp"

namespace velk {

using Dimensions = std::pair<std::uint32_t, std::uint32_t>;  // width, height

struct WindowConfig {
  bool fullscreen = false;                                       // not used by window creation
  std::optional<Dimensions> dimensions = Dimensions{1024, 768};  // inner size, logical units
  std::optional<Dimensions> min_dimensions = Dimensions{384, 336};
  std::optional<Dimensions> max_dimensions;
  bool visibility = true;
  std::optional<std::filesystem::path> icon;  // not used by window creation
  bool always_on_top = false;
  bool decorations = true;
  bool maximized = false;
  bool resizable = true;
  bool transparent = false;

  std::string debug() const;
};

struct AppConfig {
  std::string app_name = "JXT Game Engine";  // the main window's title
  LoggerConfig logger_config{LevelFilter::Info, LevelFilter::Info};
  std::optional<WindowConfig> window_config = WindowConfig{};  // absent: the windows cannot be built

  // The game's configuration: the title, app targets at Info and the others at
  // Debug, a window of the virtual size that is never resizable.
  static AppConfig for_game(std::string_view title, std::uint32_t width, std::uint32_t height);

  std::string debug() const;
};

// "Off", "Error", "Warn", "Info", "Debug", "Trace".
std::string_view level_filter_name(LevelFilter filter);
std::string debug_logger_config(const LoggerConfig& config);

}  // namespace velk

template <>
struct fmt::formatter<velk::AppConfig> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for velk::AppConfig");
    return it;
  }
  template <typename Context>
  auto format(const velk::AppConfig& config, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", config.debug());
  }
};
