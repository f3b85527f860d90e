/*
 * Checks that the byte count matches the dimensions, then passes the pixels to stb_image_write as
 * unpadded rows, so 640 pixels make a 2560-byte stride.
 */
#include "png_writer.hpp"

#include <stb/stb_image_write.h>

namespace velk::tools {

bool write_rgba_png(const std::string& path, std::span<const std::uint8_t> rgba, std::uint32_t width,
                    std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != std::uint64_t{width} * height * 4) return false;
  return stbi_write_png(path.c_str(), static_cast<int>(width), static_cast<int>(height), 4, rgba.data(),
                        static_cast<int>(width * 4)) != 0;
}

}  // namespace velk::tools
