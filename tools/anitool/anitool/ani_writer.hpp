// Writers for the cursor file formats velk reads: ICO/CUR icon files (with
// 32-bit DIB, 1-bit DIB or PNG images) and RIFF ACON animated cursors with any
// chunk layout, so tests can build well-formed and deliberately broken files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace anitool {

using Bytes = std::vector<uint8_t>;

enum class ImageKind { Dib32, Dib1, Png };

struct IconImage {
  uint32_t width = 32;
  uint32_t height = 32;
  std::vector<uint8_t> rgba;  // width * height * 4; empty: a solid opaque red square
  ImageKind kind = ImageKind::Dib32;
  // For Dib1: pixels whose alpha is 0 go into the AND mask.
  uint16_t hotspot_x = 0;  // written only for cursors
  uint16_t hotspot_y = 0;
};

// An ICO (type 1) or CUR (type 2) file holding the given images.
Bytes write_icon(const std::vector<IconImage>& images, bool cursor);

struct Chunk {
  std::string tag;  // 4 characters
  Bytes data;
};

Chunk chunk(const std::string& tag, Bytes data);
// A LIST chunk: its 4-byte list type followed by the sub-chunks.
Chunk list_chunk(const std::string& list_type, const std::vector<Chunk>& children);
// The 36-byte "anih" chunk.
Chunk anih_chunk(uint32_t frames, uint32_t display_rate, uint32_t flags);

// "RIFF" size form chunks...; each chunk padded to even length.
Bytes write_riff(const std::string& form, const std::vector<Chunk>& chunks);

// A well-formed animated cursor: anih, rate, seq, LIST fram of the icon files.
Bytes write_ani(const std::vector<Bytes>& icon_files, uint32_t display_rate, uint32_t flags = 1);

}  // namespace anitool
