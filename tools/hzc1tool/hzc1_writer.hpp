// HZC1 writer: builds HZC1 image files (12-byte "hzc1" header, 32-byte NVSG
// header, zlib payload) of every pixel kind, for test fixtures and tools.
// The reader lives in the player (subsystem/resources/hzc1/).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hzc1tool {

enum class Kind : std::uint16_t {
  Single24Bit = 0,
  Single32Bit = 1,
  Multi32Bit = 2,
  Single8Bit = 3,
  Single1Bit = 4,
};

// Bytes per stored pixel of a kind: 3, 4, 4, 1, 1.
std::size_t stored_bytes_per_pixel(Kind kind);
// Parses "single24", "single32", "multi32", "single8", "single1" (or the names
// above, any case); none for anything else.
std::optional<Kind> parse_kind(const std::string& text);

struct Image {
  Kind kind = Kind::Single32Bit;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t offset_x = 0;
  std::uint16_t offset_y = 0;
  std::uint16_t origin_x = 0;
  std::uint16_t origin_y = 0;
  // Written to the header as is (the reader takes 0 as 1).
  std::uint32_t frame_count = 1;
  // Stored pixels, frames back to back, in the kind's layout (B,G,R[,A] / one byte).
  std::vector<std::uint8_t> payload;

  // Knobs for malformed fixtures.
  std::optional<std::uint32_t> decompressed_size;  // default: payload size
  std::uint32_t inner_header_length = 32;          // default: just the NVSG header
  std::uint16_t raw_type = 0xFFFF;                 // 0xFFFF: use kind
  int compression_level = 6;
};

// The whole file.
std::vector<std::uint8_t> write(const Image& image);

// Converts RGBA8 pixels (R, G, B, A) to one frame of stored pixels of a kind:
// 24-bit drops alpha, 32-bit reorders to B, G, R, A, 8-bit keeps the alpha and
// 1-bit stores 1 where alpha >= 128 and 0 elsewhere.
std::vector<std::uint8_t> stored_from_rgba(Kind kind, std::span<const std::uint8_t> rgba);

// Convenience: one image of a kind from RGBA8 frames of width x height.
Image from_rgba_frames(Kind kind, std::uint16_t width, std::uint16_t height,
                       const std::vector<std::vector<std::uint8_t>>& rgba_frames);

}  // namespace hzc1tool
