/*
 * Pins the debug text of AppConfig and its nested LoggerConfig and WindowConfig as exact strings.
 * The game test builds configs with for_game and compares them with game_form, a fixed template in
 * which only the title and the size vary. The other text tests start from default-constructed
 * values and change single fields. A changed default, field name or field order in the compared
 * text therefore fails here as a string mismatch.
 */
#include "app_config.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

// Both arguments go in as they are, so the caller must pass the title already quoted and escaped.
// Doubled braces are fmt's escape for literal ones; only the two single pairs are filled.
std::string game_form(std::string_view quoted_title, std::string_view dimensions) {
  return fmt::format(
      "AppConfig {{ app_name: {}, logger_config: LoggerConfig {{ app_level_filter: Info, level_filter: Debug "
      "}}, "
      "window_config: Some(WindowConfig {{ fullscreen: false, dimensions: Some({}), min_dimensions: "
      "Some((384, "
      "336)), max_dimensions: None, visibility: true, icon: None, always_on_top: false, decorations: true, "
      "maximized: false, resizable: false, transparent: false }}) }}",
      quoted_title, dimensions);
}

TEST(AppConfig, DebugFormOfAGame) {
  struct Case {
    std::string title;
    std::uint32_t width, height;
    std::string quoted, dimensions;
  };
  // The escapes cover a quote, a backslash and a newline. The three UTF-8 bytes before the newline
  // must come out unescaped.
  const Case cases[] = {
      {"My Game", 640, 480, "\"My Game\"", "(640, 480)"},
      {"", 800, 600, "\"\"", "(800, 600)"},
      {"say \"hi\"\\", 1280, 720, "\"say \\\"hi\\\"\\\\\"", "(1280, 720)"},
      {"\xe3\x81\x82\n", 1024, 576, "\"\xe3\x81\x82\\n\"", "(1024, 576)"},
  };
  for (const Case& c : cases) {
    AppConfig config = AppConfig::for_game(c.title, c.width, c.height);
    EXPECT_EQ(config.app_name, c.title);
    EXPECT_EQ(fmt::format("{:?}", config), game_form(c.quoted, c.dimensions)) << c.title;
  }
}

TEST(AppConfig, Defaults) {
  EXPECT_EQ(
      fmt::format("{:?}", AppConfig{}),
      "AppConfig { app_name: \"JXT Game Engine\", logger_config: LoggerConfig { app_level_filter: Info, "
      "level_filter: Info }, window_config: Some(WindowConfig { fullscreen: false, dimensions: Some((1024, "
      "768)), min_dimensions: Some((384, 336)), max_dimensions: None, visibility: true, icon: None, "
      "always_on_top: false, decorations: true, maximized: false, resizable: true, transparent: false }) }");
}

TEST(AppConfig, OptionalFields) {
  AppConfig config;
  config.logger_config = {LevelFilter::Off, LevelFilter::Trace};
  config.window_config = std::nullopt;
  EXPECT_EQ(config.debug(),
            "AppConfig { app_name: \"JXT Game Engine\", logger_config: LoggerConfig { app_level_filter: Off, "
            "level_filter: Trace }, window_config: None }");
  WindowConfig window;
  window.max_dimensions = Dimensions{1920, 1080};
  window.icon = "icons/app.ico";
  window.dimensions = std::nullopt;
  // Only the stretch from dimensions to icon is searched for, so the fields around it do not
  // matter here.
  EXPECT_NE(window.debug().find("dimensions: None, min_dimensions: Some((384, 336)), max_dimensions: "
                                "Some((1920, 1080)), visibility: true, icon: Some(\"icons/app.ico\")"),
            std::string::npos)
      << window.debug();
}

TEST(AppConfig, GameWindowIsNeverResizable) {
  // A size of 0 by 0 is kept as given, not raised to the minimum of 384 by 336.
  for (auto [w, h] : {Dimensions{640, 480}, Dimensions{1920, 1080}, Dimensions{0, 0}}) {
    AppConfig config = AppConfig::for_game("t", w, h);
    ASSERT_TRUE(config.window_config);
    EXPECT_FALSE(config.window_config->resizable);
    EXPECT_EQ(config.window_config->dimensions, (Dimensions{w, h}));
  }
}

}  // namespace
}  // namespace velk
