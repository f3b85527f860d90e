// The start-up font scan: the game's own fonts (the folder "font" of the game
// directory) become the registry's custom faces, and with --system-font the
// system's CJK fonts become hidden fallback faces (at most 12).
//
// A font file is read whole and kept for the run; its display name comes from
// its "name" table. One unreadable or malformed file is logged and skipped;
// the scan goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/font_registry.hpp"
#include "utils/error.hpp"

namespace velk {

inline constexpr std::string_view kTextLogTarget = "velk::subsystem::resources::text_manager";
inline constexpr std::size_t kMaxFallbackFaces = 12;

// Where the system's fonts are looked for.
struct SystemFontSource {
  // Folders searched depth first for files whose normalised names hold one of
  // the known CJK font keys; the last one is searched first.
  std::vector<std::filesystem::path> dirs;
  // Files taken as they are (fontconfig's fonts covering Japanese or Chinese).
  std::vector<std::filesystem::path> files;

  // %WINDIR%\Fonts and C:\Windows\Fonts, and fontconfig's Japanese and
  // Chinese fonts.
  static SystemFontSource from_platform();
};

// Scans the font folder under `game_dir` into the registry's custom faces, then
// (once, when `system_font` is set) the system fonts into its fallback faces,
// then resets the current font id to -2. An error when the font folder exists
// but cannot be listed.
Result<void> scan_font_dirs(FontRegistry& registry, const std::filesystem::path& game_dir,
                            const SystemFontSource& system);
// The same with the platform's system fonts, asked of fontconfig only when
// they are to be scanned.
Result<void> scan_font_dirs(FontRegistry& registry, const std::filesystem::path& game_dir);

// One font file: a face, nothing when the path is not a loadable font (logged
// when it is a font file that fails), or an error when reading it fails.
Result<std::optional<FontFace>> load_font_file(const std::filesystem::path& path);

// The whole file, refused above Face::kMaxFileSize.
Result<std::vector<std::uint8_t>> read_font_bytes(const std::filesystem::path& path);

// "ttf", "otf" or "ttc", ASCII case-insensitively.
bool is_font_file(const std::filesystem::path& path);

// A Macintosh-platform name: ASCII bytes kept, others become '?', trimmed.
std::optional<std::string> decode_mac_name(std::span<const std::uint8_t> bytes);

// The best family name of a font file's "name" table (face 0 of a collection).
std::optional<std::string> best_font_name(std::span<const std::uint8_t> file);

// Whether a system font file name marks a CJK fallback font.
bool is_cjk_fallback_name(std::string_view file_name);

}  // namespace velk
