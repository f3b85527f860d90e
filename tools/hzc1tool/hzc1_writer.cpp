// HZC1 writer: header layout and zlib compression of the stored pixels.
#include "hzc1_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace hzc1tool {

namespace {

// Low byte first: 0x1234 is written as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// compressBound gives the largest size the result can have. compress2 then overwrites bound with
// the size actually used, and the buffer is cut down to it. Throws if zlib reports a failure, for
// example for an invalid level.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, int level) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::vector<std::uint8_t> out(bound);
  if (compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), level) != Z_OK) {
    throw std::runtime_error("hzc1tool: zlib compression failed");
  }
  out.resize(bound);
  return out;
}

}  // namespace

// One-bit images still take a whole byte per pixel, matching what stored_from_rgba writes. The
// last return covers values outside the enum.
std::size_t stored_bytes_per_pixel(Kind kind) {
  switch (kind) {
    case Kind::Single24Bit:
      return 3;
    case Kind::Single32Bit:
    case Kind::Multi32Bit:
      return 4;
    case Kind::Single8Bit:
    case Kind::Single1Bit:
      return 1;
  }
  return 4;
}

std::optional<Kind> parse_kind(const std::string& text) {
  std::string t;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "single24" || t == "single24bit") return Kind::Single24Bit;
  if (t == "single32" || t == "single32bit") return Kind::Single32Bit;
  if (t == "multi32" || t == "multi32bit") return Kind::Multi32Bit;
  if (t == "single8" || t == "single8bit") return Kind::Single8Bit;
  if (t == "single1" || t == "single1bit") return Kind::Single1Bit;
  return std::nullopt;
}

std::vector<std::uint8_t> write(const Image& image) {
  std::vector<std::uint8_t> out;
  // A size set in the image replaces the real payload size in the header; the payload itself is
  // not changed by it.
  std::uint32_t size = image.decompressed_size.value_or(static_cast<std::uint32_t>(image.payload.size()));
  out.insert(out.end(), {'h', 'z', 'c', '1'});
  put_u32(out, size);
  put_u32(out, image.inner_header_length);
  out.insert(out.end(), {'N', 'V', 'S', 'G'});
  put_u16(out, 0);
  // 0xFFFF means that no raw type was set, and then the numeric value of kind is stored, so the
  // enum's values are part of the file format.
  put_u16(out, image.raw_type != 0xFFFF ? image.raw_type : static_cast<std::uint16_t>(image.kind));
  put_u16(out, image.width);
  put_u16(out, image.height);
  put_u16(out, image.offset_x);
  put_u16(out, image.offset_y);
  put_u16(out, image.origin_x);
  put_u16(out, image.origin_y);
  put_u32(out, image.frame_count);
  put_u32(out, 0);
  // With this word the block that starts at NVSG is 32 bytes long, so an inner header length of 40
  // adds 8 zeros.
  put_u32(out, 0);
  // An inner header longer than the NVSG block is padded with zeros.
  if (image.inner_header_length > 32) out.resize(out.size() + (image.inner_header_length - 32), 0);
  auto packed = compress(image.payload, image.compression_level);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

std::vector<std::uint8_t> stored_from_rgba(Kind kind, std::span<const std::uint8_t> rgba) {
  // Bytes left over after the last full group of four are ignored.
  std::size_t count = rgba.size() / 4;
  std::vector<std::uint8_t> out;
  out.reserve(count * stored_bytes_per_pixel(kind));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    switch (kind) {
      case Kind::Single24Bit:
        // Colours are stored blue first: the pixel 10 20 30 FF becomes 30 20 10 here, and the
        // 32-bit kinds add the alpha byte.
        out.insert(out.end(), {p[2], p[1], p[0]});
        break;
      case Kind::Single32Bit:
      case Kind::Multi32Bit:
        out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        break;
      case Kind::Single8Bit:
        // The 8-bit and 1-bit kinds keep only alpha. For the 1-bit kind 127 gives 0 and 128 gives
        // 1.
        out.push_back(p[3]);
        break;
      case Kind::Single1Bit:
        out.push_back(p[3] >= 128 ? 1 : 0);
        break;
    }
  }
  return out;
}

// Converts the frames one by one and joins them in order into a single payload without separators.
// The caller must pass frames of width x height pixels, as their sizes are not compared with the
// header fields here.
Image from_rgba_frames(Kind kind, std::uint16_t width, std::uint16_t height,
                       const std::vector<std::vector<std::uint8_t>>& rgba_frames) {
  Image image;
  image.kind = kind;
  image.width = width;
  image.height = height;
  image.frame_count = static_cast<std::uint32_t>(rgba_frames.size());
  for (const auto& frame : rgba_frames) {
    auto stored = stored_from_rgba(kind, frame);
    image.payload.insert(image.payload.end(), stored.begin(), stored.end());
  }
  return image;
}

}  // namespace hzc1tool
