// A graph's saved record and the kinds of image a graph holds: plain values,
// shared by the graph buffers and the saved text and gaiji records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk {

enum GraphKind : std::uint8_t {
  kGraphEmpty = 0,
  kGraphFileColour = 1,  // Single24Bit / Single32Bit
  kGraphFileMask8 = 2,   // Single8Bit
  kGraphFileMask1 = 3,   // Single1Bit
  kGraphBuffer = 4,      // RGBA buffer from another subsystem
};

// One graph's saved record. `pixels` (RGBA8 rows) is present only when the
// path cannot reproduce the image.
struct GraphBuffSnapshotV1 {
  std::uint16_t id = 0;
  std::uint8_t tone_r = 0;
  std::uint8_t tone_g = 0;
  std::uint8_t tone_b = 0;
  bool loaded = false;
  std::string path;
  std::uint16_t offset_x = 0;
  std::uint16_t offset_y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t display_width = 0;   // the width when the graph has no display size
  std::uint16_t display_height = 0;  // the height when the graph has no display size
  std::uint16_t origin_x = 0;
  std::uint16_t origin_y = 0;
  std::uint8_t kind = kGraphEmpty;  // GraphKind, saved as a variant index 0..4
  std::optional<std::vector<std::uint8_t>> pixels;

  bool operator==(const GraphBuffSnapshotV1&) const = default;
};

}  // namespace velk
