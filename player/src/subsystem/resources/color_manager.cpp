/*
 * Keeps the colour table and turns an id into a packed 32-bit colour. Ordinary ids read the table,
 * while -1 builds its colour from script globals through a reader function. Script changes and
 * saved games write to the same table, so later lookups see them.
 */
#include "subsystem/resources/color_manager.hpp"

#include "script/globals.hpp"

namespace velk {

ColorManager::ColorManager() : items_(kColorCount) {
  items_[1] = {0, 0, 0, 255};
  items_[2] = {255, 255, 255, 255};
}

std::uint32_t ColorManager::get_color(std::int16_t id, const VolatileIntReader& volatile_int) const {
  if (id == -1) {
    // Each cast keeps the low 8 bits, so a global of 300 gives 44.
    ColorItem c{static_cast<std::uint8_t>(volatile_int(5)), static_cast<std::uint8_t>(volatile_int(6)),
                static_cast<std::uint8_t>(volatile_int(7)), static_cast<std::uint8_t>(volatile_int(8))};
    return pack(c);
  }
  // Ids wrap instead of failing: 258 reads entry 2 and -2 reads entry 254.
  std::size_t index = static_cast<std::uint16_t>(id) & 0xff;
  // A table replaced by a shorter saved list reads as transparent past its end.
  if (index >= items_.size()) return 0;
  return pack(items_[index]);
}

std::uint32_t ColorManager::get_color(std::int16_t id) const {
  // Table ids never call the reader, so a stub returning 0 is enough.
  if (id != -1) return get_color(id, [](std::size_t) { return 0; });
  const Globals& globals = Globals::instance();
  return get_color(
      id, [&](std::size_t index) { return globals.get_volatile_int(static_cast<std::uint16_t>(index)); });
}

void ColorManager::set_channels(std::uint8_t id, std::optional<std::int32_t> r, std::optional<std::int32_t> g,
                                std::optional<std::int32_t> b, std::optional<std::int32_t> a) {
  ColorItem& c = items_[id];
  if (r) c.r = static_cast<std::uint8_t>(*r);
  if (g) c.g = static_cast<std::uint8_t>(*g);
  if (b) c.b = static_cast<std::uint8_t>(*b);
  if (a) c.a = static_cast<std::uint8_t>(*a);
}

}  // namespace velk
