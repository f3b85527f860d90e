/*
 * Turns argv into either filled-in arguments or an exit status, with CLI11 doing the parsing.
 * Option texts land in local strings and become typed fields after the parse has succeeded; help
 * and version requests leave the parser as exceptions, just as errors do.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace velk {

std::variant<CliArgs, CliExit> parse_cli(int argc, const char* const* argv) {
  CliArgs args;
  CLI::App app{"velk: a player for JXT-engine visual-novel games", "velk"};
  app.set_version_flag("--version", "velk " VELK_VERSION);

  std::string project_dir;
  auto* project =
      app.add_option("--project-dir", project_dir, "Set the game project directory before loading the script")
          ->option_text("PATH");
  std::string nls_text = "sjis";
  app.add_option("--nls", nls_text, "Select script text encoding. Valid values: sjis, gbk, utf8")
      ->option_text("NLS")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // CLI11 takes an empty string as acceptance and other text as the error message.
            auto nls = nls_from_str(value);
            return nls ? std::string() : fmt::format("'{}': {}", value, nls.error().display());
          },
          "NLS"));
  app.add_flag("--system-font", args.system_font, "Scan system-wide CJK fallback fonts");
  std::string hidpi = "true";
  app.add_option("--text-hidpi", hidpi,
                 "Rasterize text at the platform HiDPI scale. Set to false to use a 1.0 text backing scale")
      ->option_text("TEXT_HIDPI")
      ->check(CLI::IsMember({"true", "false"}));

  // ExtrasError derives from ParseError, so its handler has to come first.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError& error) {
    // A bare folder is the first thing a new user tries: it gets the one hint
    // that names the option; an unknown option gets the parser's own hint.
    const std::vector<std::string> extras = app.remaining();
    // "velk game" leaves the extra word "game" and gets the project hint; "velk --foo" gets the
    // help hint.
    const bool bare = std::any_of(extras.begin(), extras.end(),
                                  [](const std::string& word) { return !word.starts_with('-'); });
    std::fprintf(stderr, "%s\n%s\n", error.what(), bare ? kProjectDirHint : kHelpHint);
    return CliExit{2};
  } catch (const CLI::ParseError& error) {
    // exit prints the parser's text; its various error codes are folded into 2.
    int status = app.exit(error);
    return CliExit{status == 0 ? 0 : 2};
  }
  // Tests whether the option was given, so an absent one stays nullopt.
  if (*project) args.project_dir = project_dir;
  // The validator has already refused typed text that has no encoding.
  args.nls = *nls_from_str(nls_text);
  args.text_hidpi = hidpi == "true";
  return args;
}

}  // namespace velk
