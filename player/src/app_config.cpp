/*
 * Builds the start-up configuration for one game and renders a configuration as a single line of
 * nested debug text. The text is put together from the inside out: small helpers spell booleans,
 * sizes and paths, the logger and window parts are written from those, and the application part
 * joins them. Nothing here keeps state between calls.
 */
#include "app_config.hpp"

#include "script/variant.hpp"

namespace velk {

namespace {

std::string debug_bool(bool value) { return value ? "true" : "false"; }

// The pair keeps its own parentheses inside Some: 1024 by 768 gives Some((1024, 768)).
std::string debug_dimensions(const std::optional<Dimensions>& d) {
  if (!d) return "None";
  return fmt::format("Some(({}, {}))", d->first, d->second);
}

std::string debug_path(const std::optional<std::filesystem::path>& p) {
  if (!p) return "None";
  return fmt::format("Some({})", debug_quote(p->string()));
}

}  // namespace

std::string_view level_filter_name(LevelFilter filter) {
  switch (filter) {
    case LevelFilter::Off:
      return "Off";
    case LevelFilter::Error:
      return "Error";
    case LevelFilter::Warn:
      return "Warn";
    case LevelFilter::Info:
      return "Info";
    case LevelFilter::Debug:
      return "Debug";
    case LevelFilter::Trace:
      return "Trace";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new level is left out above.
  return "Off";
}

std::string debug_logger_config(const LoggerConfig& config) {
  return fmt::format("LoggerConfig {{ app_level_filter: {}, level_filter: {} }}",
                     level_filter_name(config.app_level_filter), level_filter_name(config.level_filter));
}

std::string WindowConfig::debug() const {
  // Arguments match placeholders by position and are all strings by now, so two swapped ones would
  // still build and print under the wrong names.
  return fmt::format(
      "WindowConfig {{ fullscreen: {}, dimensions: {}, min_dimensions: {}, max_dimensions: {}, visibility: "
      "{}, "
      "icon: {}, always_on_top: {}, decorations: {}, maximized: {}, resizable: {}, transparent: {} }}",
      debug_bool(fullscreen), debug_dimensions(dimensions), debug_dimensions(min_dimensions),
      debug_dimensions(max_dimensions), debug_bool(visibility), debug_path(icon), debug_bool(always_on_top),
      debug_bool(decorations), debug_bool(maximized), debug_bool(resizable), debug_bool(transparent));
}

std::string AppConfig::debug() const {
  return fmt::format("AppConfig {{ app_name: {}, logger_config: {}, window_config: {} }}",
                     debug_quote(app_name), debug_logger_config(logger_config),
                     window_config ? fmt::format("Some({})", window_config->debug()) : std::string("None"));
}

// Window fields not set here keep their defaults, so min_dimensions stays 384 by 336 whatever size
// is passed.
AppConfig AppConfig::for_game(std::string_view title, std::uint32_t width, std::uint32_t height) {
  AppConfig config;
  config.app_name = std::string(title);
  config.logger_config = LoggerConfig{LevelFilter::Info, LevelFilter::Debug};
  WindowConfig window;
  window.dimensions = Dimensions{width, height};
  window.resizable = false;
  config.window_config = window;
  return config;
}

}  // namespace velk
