// HZC1 image files: a 12-byte "hzc1" outer header, a 32-byte "NVSG" image header
// and a zlib stream (RFC 1950) holding one or more frames of raw pixels.
//
//   offset  width  field
//   0       4      "hzc1"
//   4       u32    decompressed size of the pixel payload
//   8       u32    inner header length H; the zlib stream starts at 12 + H
//   12      4      "NVSG"
//   16      u16    unused
//   18      u16    texture type (TextureType, 0..4)
//   20..30  u16    width, height, offset x, offset y, default origin x, y
//   32      u32    frame count (0 reads as 1)
//   36, 40  u32    unused
//
// This file turns such a file into an NvsgTexture (header fields plus frames as
// byte blocks) and one frame into a CPU image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subsystem/resources/hzc1/cpu_image.hpp"
#include "utils/error.hpp"

namespace velk {

struct PartsItem;

enum class TextureType : std::uint16_t {
  Single24Bit = 0,  // B, G, R
  Single32Bit = 1,  // B, G, R, A
  Multi32Bit = 2,   // B, G, R, A, several frames
  Single8Bit = 3,   // one alpha / mask byte
  Single1Bit = 4,   // 0 or 1 per pixel
  Clut8 = 16,       // never produced: the decoder rejects codes above 4
  Clut4 = 17,
};

std::string_view texture_type_name(TextureType type);
// Bytes per stored pixel; 0 for the palette types that are never decoded.
std::size_t texture_type_bytes_per_pixel(TextureType type);

// Limits that keep a damaged or hostile header from asking for unbounded memory.
inline constexpr std::uint64_t kMaxDecompressedSize = std::uint64_t{1} << 30;  // 1 GiB
// Deflate cannot expand its input by more than 1032:1 (RFC 1951's longest match
// costs at least two bits per 258 bytes); a header asking for more is a lie.
inline constexpr std::uint64_t kMaxDeflateRatio = 1032;

struct NvsgTexture {
  std::string path;
  std::uint16_t unused_u16 = 0;
  TextureType texture_type = TextureType::Single24Bit;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t offset_x = 0;
  std::uint16_t offset_y = 0;
  std::uint16_t origin_x = 0;
  std::uint16_t origin_y = 0;
  std::uint32_t frame_count = 0;  // the header's count, 0 replaced by 1
  std::uint32_t unused_u32_a = 0;
  std::uint32_t unused_u32_b = 0;
  std::uint32_t decompressed_size = 0;
  // One block per frame that fits in the payload; may be shorter than frame_count.
  std::vector<std::vector<std::uint8_t>> frames;

  static Result<NvsgTexture> decode(std::string_view path, std::span<const std::uint8_t> bytes,
                                    std::span<const TextureType> accepted);

  Result<CpuImage> frame_to_image(std::size_t index) const;

  // Recolours every stored frame of a loaded parts item's texture in place by the
  // tone rule (tone.hpp) and records the tone (defined with the parts).
  static void color_tone(PartsItem& item, std::uint8_t r, std::uint8_t g, std::uint8_t b);

  // Bytes of one frame: width x height x bytes per pixel.
  std::uint64_t frame_size() const {
    return std::uint64_t{width} * height * texture_type_bytes_per_pixel(texture_type);
  }
};

// Inflates a zlib stream into exactly out.size() bytes; input after the needed
// part and output beyond out.size() are ignored. Streams through 32 KiB input
// windows with zlib. Exposed for the benchmark and the tests.
Result<void> inflate_zlib_exact(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
// The same contract, trying libdeflate's whole-buffer decoder first and falling
// back to the zlib path for streams it cannot take as a whole.
Result<void> inflate_payload(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);

}  // namespace velk
