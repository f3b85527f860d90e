// RIFF ACON (animated cursor) reader and ICO/CUR decoder; see ani.hpp.
//
// Index:
//   [SECTION] Little-endian reads
//   [SECTION] RIFF chunk walk and parse_ani
//   [SECTION] ICO/CUR directory
//   [SECTION] Image decoding (PNG, DIB)
//   [SECTION] AniCursor
#include "utils/ani.hpp"

#include <fmt/format.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace velk {
namespace {

// [SECTION] Little-endian reads

std::optional<uint32_t> read_u32(std::span<const uint8_t> bytes, uint64_t at) {
  // Testing `at` first keeps the subtraction from wrapping, and comparing what remains avoids
  // forming at + 4, which could overflow for a huge offset.
  if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// Unchecked: the caller must already know that two bytes exist at `at`.
uint16_t u16_at(std::span<const uint8_t> bytes, size_t at) {
  return uint16_t(bytes[at] | bytes[at + 1] << 8);
}

// The optional is dereferenced without a test, so the caller must have proved that four bytes
// exist at `at`.
uint32_t u32_at(std::span<const uint8_t> bytes, size_t at) { return *read_u32(bytes, at); }

// Gives an empty string when fewer than four bytes remain; that equals no four-letter tag, so
// comparisons simply fail.
std::string tag_at(std::span<const uint8_t> bytes, uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < 4) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data() + at), 4);
}

// Keeps a damaged tag readable in an error message: the bytes 'a', 'b', 0x00, 0xFF come out as
// ab\x00\xff.
std::string printable_tag(const std::string& tag) {
  std::string out;
  for (unsigned char c : tag)
    out += (c >= 0x20 && c < 0x7F) ? fmt::format("{}", char(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

// [SECTION] RIFF chunk walk and parse_ani

struct Chunk {
  // Counted from the start of the file, also for chunks inside the LIST, because both walks are
  // given the whole file's span.
  uint64_t position;  // of the tag
  std::string tag;
  uint32_t size;
};

AniError io_error(std::string detail) { return AniError{AniErrorKind::Io, std::move(detail)}; }

// Walks chunks from `start` while the position is below `end`. Every chunk's
// header and data must lie inside the file.
std::expected<std::vector<Chunk>, AniError> read_chunk_list(std::span<const uint8_t> bytes, uint64_t start,
                                                            uint64_t end) {
  std::vector<Chunk> chunks;
  uint64_t pos = start;
  while (pos < end) {
    // Reading the size field at pos + 4 also proves that the whole 8-byte header is present, so
    // the subtraction in the next test cannot wrap.
    auto size = read_u32(bytes, pos + 4);
    if (!size)
      return std::unexpected(io_error(fmt::format("chunk header at {} runs past the end of the file", pos)));
    if (*size > bytes.size() - (pos + 8))
      return std::unexpected(
          io_error(fmt::format("chunk at {} claims {} bytes past the end of the file", pos, *size)));
    chunks.push_back({pos, tag_at(bytes, pos), *size});
    // Data of odd length is followed by a pad byte that the size does not count: a chunk at 12
    // with size 5 puts the next one at 12 + 8 + 5 + 1 = 26. The pad byte itself is not checked, so
    // a file may end without it. Each round moves at least 8 bytes, so the walk ends.
    pos += 8 + uint64_t(*size) + (*size & 1);
  }
  return chunks;
}

std::span<const uint8_t> chunk_data(std::span<const uint8_t> bytes, const Chunk& chunk) {
  return bytes.subspan(chunk.position + 8, chunk.size);  // bounds checked by read_chunk_list
}

}  // namespace

std::string AniError::describe() const {
  switch (kind) {
    case AniErrorKind::Io:
      return fmt::format("I/O error: {}", detail);
    case AniErrorKind::NotRiff:
      return fmt::format("not a RIFF file: {}", detail);
    case AniErrorKind::NotAcon:
      return fmt::format("RIFF form type is not ACON: {}", detail);
    case AniErrorKind::BadFlags:
      return "invalid ANI header flags";
    case AniErrorKind::MissingHeader:
      return "missing anih chunk";
    case AniErrorKind::MissingFrameList:
      return "missing LIST fram chunk";
    case AniErrorKind::UnexpectedChunk:
      return fmt::format("unexpected chunk in frame list: {}", detail);
    case AniErrorKind::RawFramesUnsupported:
      return "raw (non-icon) frames are not supported";
  }
  // Reached only if `kind` holds a value that is none of the enumerators.
  return "unknown ANI error";
}

std::expected<AniFile, AniError> parse_ani(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxAniFileBytes) return std::unexpected(io_error("file too large"));
  // Input too short for the 12-byte RIFF header is still told apart: a complete wrong tag means
  // NotRiff, while anything else counts as a truncated file.
  if (bytes.size() < 12) {
    if (bytes.size() >= 4 && tag_at(bytes, 0) != "RIFF")
      return std::unexpected(AniError{AniErrorKind::NotRiff, printable_tag(tag_at(bytes, 0))});
    return std::unexpected(io_error("unexpected end of file"));
  }
  std::string riff = tag_at(bytes, 0);
  if (riff != "RIFF") return std::unexpected(AniError{AniErrorKind::NotRiff, printable_tag(riff)});
  uint32_t riff_size = u32_at(bytes, 4);
  std::string form = tag_at(bytes, 8);
  if (form != "ACON") return std::unexpected(AniError{AniErrorKind::NotAcon, printable_tag(form)});

  // The size field counts from byte 8, so a riff_size of 100 ends the content at 108. A chunk
  // needs 8 bytes for its header and so starts at 100 at the latest, which the bound of 104 still
  // admits, while a tail of up to 4 stray bytes is ignored.
  auto chunks = read_chunk_list(bytes, 12, uint64_t(riff_size) + 4);
  if (!chunks) return std::unexpected(chunks.error());

  // All chunks are listed before this search, so the header may stand before or after the frame
  // list; the first one found is used.
  auto header_chunk =
      std::find_if(chunks->begin(), chunks->end(), [](const Chunk& c) { return c.tag == "anih"; });
  if (header_chunk == chunks->end()) return std::unexpected(AniError{AniErrorKind::MissingHeader, {}});
  auto header_data = chunk_data(bytes, *header_chunk);
  if (header_data.size() < 36) return std::unexpected(io_error("unexpected end of anih chunk"));
  AniFile file;
  // The order here is the order of the nine 32-bit values in the chunk, 36 bytes in all; moving an
  // entry would load the wrong field.
  uint32_t* fields[] = {&file.header.header_size, &file.header.frame_count,  &file.header.step_count,
                        &file.header.width,       &file.header.height,       &file.header.bit_count,
                        &file.header.planes,      &file.header.display_rate, &file.header.flags};
  for (size_t i = 0; i < 9; ++i) *fields[i] = u32_at(header_data, i * 4);
  if (file.header.flags > 3) return std::unexpected(AniError{AniErrorKind::BadFlags, {}});

  auto list = std::find_if(chunks->begin(), chunks->end(), [](const Chunk& c) { return c.tag == "LIST"; });
  // The size test comes before the tag is read, so that "fram" must lie within the list's own data
  // and not in whatever follows it.
  if (list == chunks->end() || list->size < 4 || tag_at(bytes, list->position + 8) != "fram")
    return std::unexpected(AniError{AniErrorKind::MissingFrameList, {}});

  // Starts after the list's tag, size and "fram" (4 bytes each) and stops by the same bound as the
  // outer walk. A list of size 4 holds only "fram": the start is then past the end and the result
  // is a file with no frames, not an error.
  auto frames = read_chunk_list(bytes, list->position + 12, list->position + uint64_t(list->size) + 4);
  if (!frames) return std::unexpected(frames.error());
  for (const Chunk& sub : *frames) {
    if (sub.tag != "icon")
      return std::unexpected(AniError{AniErrorKind::UnexpectedChunk, printable_tag(sub.tag)});
    // Tested per sub-chunk, so a cleared flag matters only when the list holds a frame, and a
    // wrong tag is reported ahead of it.
    if ((file.header.flags & 1) == 0)
      return std::unexpected(AniError{AniErrorKind::RawFramesUnsupported, {}});
    auto icon = parse_icon_file(chunk_data(bytes, sub));
    // The icon parser has its own error type; its full context chain is flattened into the Io
    // detail so that no cause is lost.
    if (!icon) return std::unexpected(io_error(icon.error().alternate()));
    file.frames.push_back(std::move(*icon));
  }
  return file;
}

// [SECTION] ICO/CUR directory

Result<IconFile> parse_icon_file(std::span<const uint8_t> bytes) {
  if (bytes.size() < 6) return fail(ErrorKind::InvalidData, "icon file too short");
  uint16_t reserved = u16_at(bytes, 0);
  uint16_t type = u16_at(bytes, 2);
  uint16_t count = u16_at(bytes, 4);
  if (reserved != 0 || (type != 1 && type != 2))
    return fail(ErrorKind::InvalidData, "not an ICO or CUR file");
  if (bytes.size() < 6 + size_t(count) * 16)
    return fail(ErrorKind::InvalidData, "icon directory runs past the end");
  IconFile icon;
  icon.is_cursor = type == 2;
  for (size_t i = 0; i < count; ++i) {
    size_t at = 6 + i * 16;
    IconDirEntry entry;
    entry.width = bytes[at] == 0 ? 256 : bytes[at];
    entry.height = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
    entry.hotspot_x = u16_at(bytes, at + 4);
    entry.hotspot_y = u16_at(bytes, at + 6);
    entry.size = u32_at(bytes, at + 8);
    entry.offset = u32_at(bytes, at + 12);
    // The offset is checked first so that the subtraction cannot wrap. In a file of 1000 bytes,
    // offset 900 with size 100 passes and size 101 fails.
    if (entry.offset > bytes.size() || entry.size > bytes.size() - entry.offset)
      return fail(ErrorKind::InvalidData, "icon image {} lies outside the file", i);
    icon.entries.push_back(entry);
  }
  // The entries hold offsets, not pointers, and decoding happens later, so the icon keeps its own
  // copy and does not depend on the caller's buffer.
  icon.bytes.assign(bytes.begin(), bytes.end());
  return icon;
}

// [SECTION] Image decoding (PNG, DIB)

namespace {

constexpr uint32_t kMaxCursorSide = 1024;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

Result<CursorImage> decode_png(std::span<const uint8_t> data) {
  int w = 0, h = 0, channels = 0;
  // Only the header is read here, so an oversized image is refused before memory for its pixels is
  // allocated.
  if (!stbi_info_from_memory(data.data(), int(data.size()), &w, &h, &channels))
    return fail(ErrorKind::InvalidData, "PNG image: {}", stbi_failure_reason());
  if (w <= 0 || h <= 0 || uint32_t(w) > kMaxCursorSide || uint32_t(h) > kMaxCursorSide)
    return fail(ErrorKind::InvalidData, "PNG image size {}x{} out of range", w, h);
  // The final 4 asks for RGBA output whatever the file stores; `channels` still receives the
  // file's own count and is not used.
  unsigned char* pixels = stbi_load_from_memory(data.data(), int(data.size()), &w, &h, &channels, 4);
  if (!pixels) return fail(ErrorKind::InvalidData, "PNG image: {}", stbi_failure_reason());
  CursorImage image;
  image.width = uint32_t(w);
  image.height = uint32_t(h);
  image.rgba.assign(pixels, pixels + size_t(w) * size_t(h) * 4);
  stbi_image_free(pixels);
  return image;
}

Result<CursorImage> decode_dib(std::span<const uint8_t> data) {
  if (data.size() < 40) return fail(ErrorKind::InvalidData, "DIB header too short");
  uint32_t header_size = u32_at(data, 0);
  int32_t width = int32_t(u32_at(data, 4));
  int32_t double_height = int32_t(u32_at(data, 8));
  uint16_t bpp = u16_at(data, 14);
  uint32_t compression = u32_at(data, 16);
  uint32_t colors_used = u32_at(data, 32);
  if (header_size < 40 || header_size > data.size())
    return fail(ErrorKind::InvalidData, "bad DIB header size");
  // Icon DIBs store XOR and AND bitmaps stacked, so the height is doubled.
  int32_t height = double_height / 2;
  if (width <= 0 || height <= 0 || uint32_t(width) > kMaxCursorSide || uint32_t(height) > kMaxCursorSide)
    return fail(ErrorKind::InvalidData, "DIB size {}x{} out of range", width, height);
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
    return fail(ErrorKind::Unsupported, "DIB bit count {} unsupported", bpp);
  if (compression != 0 && !(compression == 3 && bpp == 32))
    return fail(ErrorKind::Unsupported, "DIB compression {} unsupported", compression);

  const size_t w = size_t(width), h = size_t(height);
  size_t palette_count = 0;
  if (bpp <= 8) {
    // Zero colours used means the full table for the depth, such as 16 entries at 4 bits per
    // pixel.
    palette_count = colors_used == 0 ? (size_t(1) << bpp) : colors_used;
    if (palette_count > 256) return fail(ErrorKind::InvalidData, "DIB palette too large");
  }
  size_t palette_at = header_size + (compression == 3 ? 12 : 0);
  size_t xor_at = palette_at + palette_count * 4;
  // Rows are padded to a multiple of 4 bytes: 17 pixels at 24 bits are 408 bits, or 51 bytes, and
  // (408 + 31) / 32 * 4 gives 52.
  size_t xor_stride = ((w * bpp + 31) / 32) * 4;
  size_t and_stride = ((w + 31) / 32) * 4;
  size_t and_at = xor_at + xor_stride * h;
  // The palette lies before the pixels, so this check covers it as well, and the loops below can
  // read both without further tests.
  if (xor_at > data.size() || xor_stride * h > data.size() - xor_at)
    return fail(ErrorKind::InvalidData, "DIB pixels run past the end");
  // Some writers leave the AND mask out of 32-bit images; it is used only when present.
  bool has_mask = and_at <= data.size() && and_stride * h <= data.size() - and_at;
  if (!has_mask && bpp != 32) return fail(ErrorKind::InvalidData, "DIB AND mask runs past the end");

  CursorImage image;
  image.width = uint32_t(w);
  image.height = uint32_t(h);
  image.rgba.resize(w * h * 4);
  // Stays false when every alpha byte of a 32-bit image is zero; the AND mask, if there is one,
  // then decides the alpha instead.
  bool any_alpha = false;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = data.data() + xor_at + (h - 1 - y) * xor_stride;  // bottom-up
    uint8_t* out = image.rgba.data() + y * w * 4;
    for (size_t x = 0; x < w; ++x, out += 4) {
      if (bpp == 32 || bpp == 24) {
        const uint8_t* p = row + x * (bpp / 8);
        // Pixels and palette entries are stored blue, green, red, so the outer two channels are
        // swapped for RGBA.
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
        out[3] = bpp == 32 ? p[3] : 255;
        if (bpp == 32 && p[3] != 0) any_alpha = true;
      } else {
        size_t bit = x * bpp;
        uint8_t byte = row[bit / 8];
        // The leftmost pixel sits in the highest bits. At 4 bits per pixel, x = 3 starts at bit
        // 12: byte 1, shift 8 - 4 - 4 = 0, which is the low half of the byte.
        size_t index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A short palette may not cover every index the depth allows; such pixels take entry 0,
        // which exists because palette_count is at least 1 here.
        if (index >= palette_count) index = 0;
        const uint8_t* c = data.data() + palette_at + index * 4;
        out[0] = c[2];
        out[1] = c[1];
        out[2] = c[0];
        out[3] = 255;
      }
    }
  }
  // The AND mask makes pixels transparent, unless a 32-bit image carries its own alpha.
  if (has_mask && !(bpp == 32 && any_alpha)) {
    for (size_t y = 0; y < h; ++y) {
      const uint8_t* row = data.data() + and_at + (h - 1 - y) * and_stride;
      for (size_t x = 0; x < w; ++x) {
        // A set bit means transparent, highest bit first: x = 10 is read from byte 1 with a shift
        // of 5.
        bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
        image.rgba[(y * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return image;
}

}  // namespace

Result<CursorImage> decode_icon_image(const IconFile& icon, size_t index) {
  if (index >= icon.entries.size()) return fail(ErrorKind::InvalidData, "icon file has no image {}", index);
  const IconDirEntry& entry = icon.entries[index];
  // Relies on the range check in parse_icon_file; an IconFile filled in by other means must keep
  // its entries inside `bytes` too.
  std::span<const uint8_t> data(icon.bytes.data() + entry.offset, entry.size);
  // The directory does not say which format an image has, so the PNG signature decides and
  // everything else is read as a DIB.
  if (data.size() >= 8 && std::memcmp(data.data(), kPngSignature, 8) == 0) return decode_png(data);
  return decode_dib(data);
}

// [SECTION] AniCursor

Result<CursorImage> AniCursor::build_frames(const IconFile& frame) {
  if (frame.entries.empty()) return fail(ErrorKind::InvalidData, "icon file holds no image");
  CursorImage image = VELK_TRY(decode_icon_image(frame, 0));
  // In an icon the two directory fields hold other values than a hot spot, so the centre is used
  // instead.
  if (frame.is_cursor) {
    image.hotspot_x = frame.entries[0].hotspot_x;
    image.hotspot_y = frame.entries[0].hotspot_y;
  } else {
    image.hotspot_x = uint16_t(image.width / 2);
    image.hotspot_y = uint16_t(image.height / 2);
  }
  // Compared with the decoded size, not the directory's, since the two may differ. In a 32x32
  // image 31 is the last valid coordinate.
  if (image.hotspot_x >= image.width || image.hotspot_y >= image.height)
    return fail(ErrorKind::InvalidData, "hot spot ({}, {}) outside the {}x{} cursor image", image.hotspot_x,
                image.hotspot_y, image.width, image.height);
  return image;
}

size_t AniCursor::current_frame(Clock::time_point now) {
  // Also keeps the modulo below from dividing by zero.
  if (images.empty()) return 0;
  float duration = float(header.display_rate) / 60.0f;
  float elapsed = std::chrono::duration<float>(now - last_switch).count();
  // At display_rate 6 a frame lasts 0.1 s. A call 0.35 s after the last switch still moves on by
  // one frame, and since last_switch becomes `now`, the lost time is not caught up. A rate of 0
  // steps on every call. Call restart first: a default last_switch measures from the clock's
  // epoch, so the first call could skip frame 0 at once.
  if (elapsed >= duration) {
    current = (current + 1) % images.size();
    last_switch = now;
  }
  return current;
}

}  // namespace velk
