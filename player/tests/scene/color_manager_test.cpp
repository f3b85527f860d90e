/*
 * Checks how a colour id becomes a packed 32-bit colour, with red in the low byte, then green,
 * blue and alpha in the high byte. An id normally reads the colour table, and -2 wraps to entry
 * 254, but -1 is built from volatile script globals 5 to 8. Channel values, from either source,
 * keep only their low 8 bits.
 */
#include "subsystem/resources/color_manager.hpp"

#include <gtest/gtest.h>

#include "script/globals.hpp"

namespace velk {
namespace {

TEST(ColorManagerTest, StartStateAndLookups) {
  ColorManager colors;
  auto no_globals = [](std::size_t) { return 0; };
  EXPECT_EQ(colors.get_color(0, no_globals), 0u);
  EXPECT_EQ(colors.get_color(1, no_globals), 0xFF000000u);
  EXPECT_EQ(colors.get_color(2, no_globals), 0xFFFFFFFFu);
  colors.set_channels(254, 1, 2, 3, 4);
  EXPECT_EQ(colors.get_color(-2, no_globals), 0x04030201u);  // -2 reads entry 254
}

TEST(ColorManagerTest, IdMinusOneReadsVolatileGlobalsFiveToEight) {
  ColorManager colors;
  auto globals = [](std::size_t index) { return static_cast<std::int32_t>(index == 8 ? 0x1FF : index * 10); };
  EXPECT_EQ(colors.get_color(-1, globals), 0xFF463C32u);  // r 50, g 60, b 70, a 0x1FF & 0xff
}

TEST(ColorManagerTest, IdMinusOneFollowsTheScriptGlobals) {
  ColorManager colors;
  Globals& globals = Globals::instance();
  globals.init(2, 10);
  globals.set(2 + 5, Variant::from_int(10));
  globals.set(2 + 6, Variant::from_int(20));
  globals.set(2 + 8, Variant::from_int(255));  // global 7 is Nil: reads 0
  EXPECT_EQ(colors.get_color(-1), 0xFF00140Au);
  EXPECT_EQ(colors.get_color(2), 0xFFFFFFFFu);
  // Globals is one instance shared by the whole process, so the values set above must not reach
  // later tests.
  globals.init(0, 0);
}

TEST(ColorManagerTest, SetChannelsKeepsMissingBytes) {
  ColorManager colors;
  colors.set_channels(3, 255, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(colors.item(3), (ColorItem{255, 0, 0, 0}));
  colors.set_channels(3, 300, -1, std::nullopt, std::nullopt);
  EXPECT_EQ(colors.item(3), (ColorItem{44, 255, 0, 0}));
}

}  // namespace
}  // namespace velk
