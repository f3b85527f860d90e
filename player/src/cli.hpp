// The command line: four long options, --help and --version.
//
//   --project-dir PATH     the game directory (stored as JXT_BASE_PATH)
//   --nls NLS              script text encoding: sjis (default), gbk, utf8
//   --system-font          scan system-wide CJK fallback fonts
//   --text-hidpi BOOL      rasterise text at the platform HiDPI scale (default true)
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "script/nls.hpp"

namespace velk {

struct CliArgs {
  std::optional<std::string> project_dir;
  Nls nls = Nls::ShiftJIS;
  bool system_font = false;
  bool text_hidpi = true;
};

// What the process does after parsing: run with the arguments, or exit at once
// with a status (0 after --help/--version, 2 after a command-line error); the
// parser has already printed its text.
struct CliExit {
  int status;
};

std::variant<CliArgs, CliExit> parse_cli(int argc, const char* const* argv);

// The line that tells a user who gave no game directory (or gave it without
// the option) how to give one.
inline constexpr const char* kProjectDirHint = "Run with --project-dir GAME_DIR (or --help)";
// The line after an option velk does not know.
inline constexpr const char* kHelpHint = "Run with --help for more information.";

}  // namespace velk
