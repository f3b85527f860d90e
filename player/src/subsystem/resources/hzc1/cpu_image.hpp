// CPU image: a decoded picture in main memory, the form in which a frame reaches
// the graph buffers, the renderer and the parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk {

enum class PixelLayout : std::uint8_t {
  Rgba8,  // 4 bytes per pixel: R, G, B, A
  La8,    // 2 bytes per pixel: luminance, alpha
};

struct CpuImage {
  PixelLayout layout = PixelLayout::Rgba8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding

  static constexpr std::size_t bytes_per_pixel(PixelLayout layout) {
    return layout == PixelLayout::Rgba8 ? 4 : 2;
  }
  std::size_t bytes_per_pixel() const { return bytes_per_pixel(layout); }
  std::size_t pixel_count() const { return std::size_t{width} * height; }
  // True when the pixel bytes cover width x height whole.
  bool is_complete() const { return pixels.size() >= pixel_count() * bytes_per_pixel(); }

  // Alpha of pixel (x, y); the caller checks the bounds and completeness.
  std::uint8_t alpha_at(std::uint32_t x, std::uint32_t y) const {
    std::size_t index = std::size_t{y} * width + x;
    return layout == PixelLayout::Rgba8 ? pixels[index * 4 + 3] : pixels[index * 2 + 1];
  }

  // The pixels as RGBA8; LA8 expands to (L, L, L, A).
  std::vector<std::uint8_t> to_rgba8() const {
    if (layout == PixelLayout::Rgba8) return pixels;
    std::size_t count = pixels.size() / 2;
    std::vector<std::uint8_t> out(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t l = pixels[i * 2];
      out[i * 4 + 0] = l;
      out[i * 4 + 1] = l;
      out[i * 4 + 2] = l;
      out[i * 4 + 3] = pixels[i * 2 + 1];
    }
    return out;
  }
};

}  // namespace velk
