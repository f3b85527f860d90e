// Frame dumps: the frames listed in VELK_DUMP_FRAMES (comma-separated numbers,
// read every frame) are written as RGBA PNG files "frame_{:05}.png" into
// VELK_DUMP_DIR (default ".").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velk::rendering {

// Whether `frame_index` is listed: pieces are trimmed, empty pieces and pieces
// that are not an unsigned 64-bit decimal (an optional leading "+") are skipped.
bool dump_frames_list_contains(std::string_view list, std::uint64_t frame_index);
// The dump path for this frame when VELK_DUMP_FRAMES lists it.
std::optional<std::string> frame_dump_path_if_listed(std::uint64_t frame_index);
// "dir/frame_00042.png".
std::string frame_dump_path(std::string_view dir, std::uint64_t frame_index);
// Writes the picture to "path.part" and renames it to `path`: a file at `path` is always whole.
Result<void> write_png_rgba(const std::string& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                            std::uint32_t height);

}  // namespace velk::rendering
