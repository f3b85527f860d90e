// The colour table: 256 RGBA entries that Tile prims, the screen dissolve and the
// text slots take their colours from. Colour id -1 stands for the colour held in
// volatile script globals 5 to 8.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velk {

struct ColorItem {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;

  bool operator==(const ColorItem&) const = default;
};

inline constexpr std::size_t kColorCount = 256;

// Reads volatile script global `index` as an Int (0 when it is not an Int).
using VolatileIntReader = std::function<std::int32_t(std::size_t index)>;

class ColorManager {
 public:
  // Entry 1 opaque black, entry 2 opaque white, every other entry (0, 0, 0, 0).
  ColorManager();

  // The packed colour: r in bits 0..7, g 8..15, b 16..23, a 24..31. Id -1 reads
  // globals 5..8; any other id indexes the table by its low 8 bits.
  std::uint32_t get_color(std::int16_t id, const VolatileIntReader& volatile_int) const;
  // The same with the process's script globals (Globals::get_volatile_int).
  std::uint32_t get_color(std::int16_t id) const;

  // ColorSet: each given byte replaces that byte of entry `id` (0..255).
  void set_channels(std::uint8_t id, std::optional<std::int32_t> r, std::optional<std::int32_t> g,
                    std::optional<std::int32_t> b, std::optional<std::int32_t> a);

  const ColorItem& item(std::uint8_t id) const { return items_[id]; }
  ColorItem& item(std::uint8_t id) { return items_[id]; }
  const std::vector<ColorItem>& items() const { return items_; }
  // Replaces the whole table (a saved game); the caller has checked 256 entries.
  void replace(std::vector<ColorItem> items) { items_ = std::move(items); }

  static std::uint32_t pack(const ColorItem& c) {
    return std::uint32_t{c.r} | (std::uint32_t{c.g} << 8) | (std::uint32_t{c.b} << 16) |
           (std::uint32_t{c.a} << 24);
  }

 private:
  std::vector<ColorItem> items_;
};

}  // namespace velk
