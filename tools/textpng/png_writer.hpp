// Writes an 8-bit RGBA surface (straight alpha, rows top to bottom) as PNG.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velk::tools {

// False when the sizes do not match the bytes or the file cannot be written.
bool write_rgba_png(const std::string& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height);

}  // namespace velk::tools
