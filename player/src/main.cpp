// velk's entry point: the command line, the script, the application object.
//
// Exit status: 0 when the window loop ends (and after --help / --version);
// 1 for a start-up error ("Error: {:?}" on standard error; no display to show
// the game on is one) or a failed loop;
// 2 for a command-line error; 101 when the windows cannot be built. SIGINT,
// SIGTERM and SIGHUP end it by their default action once its log is written
// (utils/end_signals).
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app.hpp"
#include "app_config.hpp"
#include "cli.hpp"
#include "script_lookup.hpp"
#include "trace.hpp"
#include "utils/end_signals.hpp"
#include "utils/logger.hpp"
#include "utils/printable.hpp"
#include "utils/std_streams.hpp"

namespace {

struct ScreenSize {
  std::uint16_t width;
  std::uint16_t height;
};

// The script header's game_mode byte → the virtual screen size.
constexpr std::array<ScreenSize, 16> kScreenSizes = {{
    {640, 480},
    {800, 600},
    {1024, 768},
    {1280, 960},
    {1600, 1200},
    {640, 480},
    {1024, 576},
    {1024, 640},
    {1280, 720},
    {1280, 800},
    {1440, 810},
    {1440, 900},
    {1680, 945},
    {1680, 1050},
    {1920, 1080},
    {1920, 1200},
}};

// A diagnostic switch whose value names nothing velk knows would be dropped
// without a word: one warning each, with the values it takes.
void warn_unknown_switches(const char* unknown_level) {
  if (unknown_level != nullptr)
    VELK_WARN("velk::utils::logger",
              "VELK_LOG=\"{}\" is not a log level; it takes off, error, warn, info, debug or trace (in any "
              "letter case), so velk's own lines stay at info",
              velk::printable_text(unknown_level));
  const std::vector<std::string>& words = velk::trace_config().unknown_words;
  if (words.empty()) return;
  std::string quoted;
  // The user's words as they were typed, but no control character or escape
  // sequence reaches the log, and no word makes the line longer than a few
  // hundred characters.
  std::size_t shown = 0;
  for (; shown < words.size() && quoted.size() < velk::kPrintableChars; ++shown)
    quoted += fmt::format("{}\"{}\"", quoted.empty() ? "" : ", ", velk::printable_text(words[shown]));
  if (shown < words.size()) quoted += fmt::format(" and {} more", words.size() - shown);
  VELK_WARN("velk::trace", "VELK_TRACE: {} {} {} no area, so {} ignored; it takes {}",
            words.size() == 1 ? "the word" : "the words", quoted, words.size() == 1 ? "names" : "name",
            words.size() == 1 ? "it is" : "they are", velk::kTraceWords);
}

int start(const velk::CliArgs& args) {
  using namespace velk;
  // A folder was given when the option or the environment names one.
  const bool folder_given = args.project_dir || std::getenv("JXT_BASE_PATH") != nullptr;
  if (args.project_dir) setenv("JXT_BASE_PATH", args.project_dir->c_str(), 1);
  auto parser = load_script(args.nls);
  if (!parser) {
    print_error_line(fmt::format("Error: {:?}", parser.error()));
    if (!folder_given && parser.error().kind() == ErrorKind::NotFound) print_error_line(kProjectDirHint);
    return 1;
  }
  ScreenSize size{640, 480};
  if (parser->game_mode() < kScreenSizes.size()) {
    size = kScreenSizes[parser->game_mode()];
  } else {
    VELK_ERROR("velk::script::parser", "unknown resolution: {}, use 640x480 as defualt", parser->game_mode());
  }
  ThreadManager threads;
  AppConfig config = AppConfig::for_game(parser->title(), size.width, size.height);
  // VELK_LOG lowers or raises the level of velk's own lines (e.g. "debug" shows each dumped frame).
  const char* level = std::getenv("VELK_LOG");
  const bool level_unknown = level != nullptr && *level != '\0' && !parse_level_filter(level);
  if (level != nullptr) {
    if (auto filter = parse_level_filter(level)) {
      config.logger_config.app_level_filter = *filter;
      config.logger_config.info_asked = *filter >= LevelFilter::Info;
    }
  }
  App app = App::create(std::move(config));
  warn_unknown_switches(level_unknown ? level : nullptr);
  app.scene = std::make_shared<OrvikScene>();
  app.thread_manager = std::move(threads);
  app.title = parser->title();
  app.virtual_width = size.width;
  app.virtual_height = size.height;
  app.parser.emplace(std::move(*parser));
  auto with_vfs = App::with_vfs(std::move(app), args.nls);
  if (!with_vfs) {
    release_log_output(true);
    print_error_line(fmt::format("Error: {:?}", with_vfs.error()));
    return 1;
  }
  with_vfs->world->font_registry.system_font = args.system_font;
  with_vfs->world->motion_manager.text.set_hidpi_enabled(args.text_hidpi);
  return with_vfs->run();
}

}  // namespace

int main(int argc, char** argv) {
  velk::prepare_standard_streams();
  velk::catch_end_signals();
  auto parsed = velk::parse_cli(argc, argv);
  if (auto* exit = std::get_if<velk::CliExit>(&parsed)) return exit->status;
  return start(std::get<velk::CliArgs>(parsed));
}
