// Fonts at start-up: the built-in faces, then the scan of the game's font
// folder (and, with --system-font, the system's CJK fonts).
#pragma once

#include <filesystem>

#include "text/font_registry.hpp"
#include "utils/error.hpp"

namespace velk {

// An error only when the built-in MS Gothic face cannot be found or parsed; a
// failed font scan is logged ("Failed to scan font directory: ...") and start-up
// goes on.
Result<void> start_fonts(FontRegistry& registry, const std::filesystem::path& game_dir);

}  // namespace velk
