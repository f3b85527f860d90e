/*
 * Sets up fonts in a fixed order: the built-in faces come first, and if they fail, the registry
 * stays untouched and nothing is scanned.
 */
#include "text/font_startup.hpp"

#include "text/font_scan.hpp"
#include "utils/logger.hpp"

namespace velk {

Result<void> start_fonts(FontRegistry& registry, const std::filesystem::path& game_dir) {
  registry.set_builtin_faces(VELK_TRY(BuiltinFaces::load()));
  if (auto scanned = scan_font_dirs(registry, game_dir); !scanned)
    VELK_ERROR(kTextLogTarget, "Failed to scan font directory: {:?}", scanned.error());
  return {};
}

}  // namespace velk
