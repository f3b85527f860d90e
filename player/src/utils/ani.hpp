// Animated cursor files: the RIFF "ACON" container (Windows animated cursor)
// and the ICO/CUR icon files inside it.
//
// Layers handled here:
//   - RIFF: "RIFF" size "ACON", then chunks {tag, u32 size, data, pad to even}.
//     Used: "anih" (the header) and the first "LIST" chunk, which must be the
//     frame list ("fram") of "icon" sub-chunks. Rate and step-sequence chunks
//     are ignored: frames play in file order at the header's display rate.
//   - ICO/CUR: the icon directory (type 1 icon, type 2 cursor with hot spots)
//     and the first image, either a PNG stream or a DIB (BITMAPINFOHEADER,
//     1/4/8/24/32 bits per pixel, bottom-up rows, followed by the 1-bit AND
//     mask).
//
// Every size read from the file is checked against the bytes actually there;
// nothing here allocates more than the file's own size allows (images are
// capped at 1024 x 1024).
//
// Index:
//   [SECTION] AniHeader, AniError, AniFile
//   [SECTION] Icon files and decoded cursor images
//   [SECTION] AniCursor (animation state)
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace velk {

// [SECTION] AniHeader, AniError, AniFile

struct AniHeader {
  uint32_t header_size = 0;
  uint32_t frame_count = 0;  // kept, never compared with the frames found
  uint32_t step_count = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bit_count = 0;
  uint32_t planes = 0;
  uint32_t display_rate = 0;  // jiffies (1/60 s) each frame stays up
  uint32_t flags = 0;         // bit 0: frames are icon images; bit 1: sequence present
};

enum class AniErrorKind {
  Io,
  NotRiff,
  NotAcon,
  BadFlags,
  MissingHeader,
  MissingFrameList,
  UnexpectedChunk,
  RawFramesUnsupported,
};

struct AniError {
  AniErrorKind kind;
  std::string detail;  // the offending tag, or the Io cause
  std::string describe() const;
};

// [SECTION] Icon files and decoded cursor images

struct IconDirEntry {
  uint32_t width = 0;  // 0 in the directory means 256
  uint32_t height = 0;
  uint16_t hotspot_x = 0;  // CUR: hot spot; ICO: planes
  uint16_t hotspot_y = 0;  // CUR: hot spot; ICO: bit count
  uint32_t offset = 0;     // within the icon file
  uint32_t size = 0;
};

struct IconFile {
  bool is_cursor = false;  // directory type 2
  std::vector<IconDirEntry> entries;
  std::vector<uint8_t> bytes;  // the whole icon file
};

// Parses an ICO/CUR file's directory; every entry's data range lies within it.
Result<IconFile> parse_icon_file(std::span<const uint8_t> bytes);

// An RGBA8 image (rows top to bottom) with its hot spot, ready to become a
// custom cursor.
struct CursorImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  std::vector<uint8_t> rgba;
};

// Decodes one directory entry of an icon file to RGBA (PNG or DIB + AND mask).
Result<CursorImage> decode_icon_image(const IconFile& icon, size_t index);

struct AniFile {
  AniHeader header;
  std::vector<IconFile> frames;  // file order
};

// Upper bound on the whole file; larger files are refused as Io.
inline constexpr size_t kMaxAniFileBytes = 16u << 20;

std::expected<AniFile, AniError> parse_ani(std::span<const uint8_t> bytes);

// [SECTION] AniCursor (animation state)

// A custom cursor made by the window layer from a CursorImage. The core never
// sees the window library; the app supplies the handle (may be null when the
// video driver cannot make cursors, e.g. SDL's offscreen driver).
struct NativeCursor {
  virtual ~NativeCursor() = default;
};

struct AniCursor {
  using Clock = std::chrono::steady_clock;

  AniHeader header;
  std::vector<CursorImage> images;                    // one per frame, file order
  std::vector<std::shared_ptr<NativeCursor>> native;  // parallel to images; entries may be null
  Clock::time_point last_switch{};
  size_t current = 0;

  // The first image of one frame's icon file, decoded, with its hot spot:
  // CUR files give theirs, ICO files (w / 2, h / 2). The hot spot must lie
  // inside the image.
  static Result<CursorImage> build_frames(const IconFile& frame);

  // Steps at most one frame when display_rate / 60 s has passed since the last
  // switch, and returns the index of the frame to show. Never called on an
  // empty cursor (those are never put into the table).
  size_t current_frame(Clock::time_point now);

  void restart(Clock::time_point now) {
    current = 0;
    last_switch = now;
  }
};

}  // namespace velk
