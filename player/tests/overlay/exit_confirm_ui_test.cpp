// The exit-confirm dialog: layout, letterbox mapping, drawing at sampled pixels
// and keyboard and mouse handling.
#include "exit_confirm_ui.hpp"

#include <gtest/gtest.h>

#include "ui_test_events.hpp"

namespace velk {
namespace {

using ui_test::font;
using ui_test::key;
using ui_test::motion;

// The event carries no position: x and y stay 0, which is on the veil. A click therefore lands on
// whatever button the last motion event left hovered, so a test must send a motion before it
// presses.
SDL_Event button(bool down, Uint8 which = SDL_BUTTON_LEFT) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = which;
  return e;
}

// Sends one event with a window of w x h over a 640 x 480 game picture and returns whether the
// dialog consumed it. handle_key takes the window size first, while render takes it last; swapping
// the pairs would invert the scale.
bool send(ExitConfirmUi& ui, const SDL_Event& e, std::uint32_t w = 640, std::uint32_t h = 480) {
  return ui.handle_key(e, w, h, 640, 480);
}

// The panel is 3/5 of the width (384) and a third of the height (160), centred: (640 - 384) / 2 =
// 128. The two 96-pixel buttons and their 20-pixel gap take 212, so YES starts at 128 + (384 -
// 212) / 2 = 214. The title bar sits one pixel inside the panel to leave its border visible.
TEST(ExitConfirmLayoutTest, At640x480) {
  const ExitConfirmLayout l = exit_confirm_layout(640, 480);
  EXPECT_EQ(l.panel, (UiRect{128, 160, 384, 160}));
  EXPECT_EQ(l.yes, (UiRect{214, 276, 96, 28}));
  EXPECT_EQ(l.no, (UiRect{330, 276, 96, 28}));
  EXPECT_EQ(l.title_bar, (UiRect{129, 161, 382, 28}));
  EXPECT_EQ(l.hint_box, (UiRect{144, 228, 352, 18}));
  EXPECT_EQ(l.no_label, (UiRect{336, 279, 84, 22}));
}

TEST(ExitConfirmLayoutTest, PanelClampsOnWideAndNarrowScreens) {
  // The plain proportions hold here: 1920 * 3 / 5 = 1152 and 1080 / 3 = 360, centred at (1920 -
  // 1152) / 2 = 384.
  EXPECT_EQ(exit_confirm_layout(1920, 1080).panel, (UiRect{384, 360, 1152, 360}));
  // 3/5 of 400 is 240: raised to 280; a third of 300 is 100: raised to 120.
  EXPECT_EQ(exit_confirm_layout(400, 300).panel, (UiRect{60, 90, 280, 120}));
}

TEST(LetterboxMapTest, MapsPositionsLengthsAndFonts) {
  // 1000 x 600 window over 800 x 600: L = 1, 100-pixel bars.
  const LetterboxMap a = LetterboxMap::make(1000, 600, 800, 600);
  // The scale is the smaller of the two ratios, here 600 / 600 rather than 1000 / 800, and the 200
  // pixels left over are split between the two sides.
  EXPECT_DOUBLE_EQ(a.scale, 1.0);
  EXPECT_EQ(a.x(0), 100);
  EXPECT_EQ(a.y(10), 10);
  // 1280 x 960 over 640 x 480: L = 2.
  const LetterboxMap b = LetterboxMap::make(1280, 960, 640, 480);
  EXPECT_EQ(b.rect(UiRect{214, 276, 96, 28}), (UiRect{428, 552, 192, 56}));
  EXPECT_FLOAT_EQ(b.font_size(13), 26.0f);
  // Tiny window: lengths stay at least 1, zero lengths stay 0.
  const LetterboxMap c = LetterboxMap::make(64, 48, 640, 480);
  // The scale is 0.1, so 3 maps to 0.3 and would round away; the minimum of 1 keeps thin parts
  // such as borders visible. A 5-pixel font would likewise become 0.5.
  EXPECT_EQ(c.length(3), 1);
  EXPECT_EQ(c.length(0), 0);
  EXPECT_FLOAT_EQ(c.font_size(5), 1.0f);
  // Halves round away from zero: 0.5 * 3 + 0 = 1.5 -> 2.
  const LetterboxMap d = LetterboxMap::make(320, 240, 640, 480);
  EXPECT_EQ(d.x(3), 2);
}

TEST(ExitConfirmUiTest, FillRectClipsAndIgnoresEmpty) {
  UiImage image{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 0)};
  // The rectangle spans columns -2 to 1 and rows 1 to 10, so only columns 0 and 1 of rows 1 and 2
  // are inside the image. The checks below take a filled pixel from each row, then the first
  // column past the right edge and the row above.
  ExitConfirmUi::fill_rect(image, -2, 1, 4, 10, {1, 2, 3, 4});
  EXPECT_EQ(image.pixels[(1 * 4 + 0) * 4], 1);
  EXPECT_EQ(image.pixels[(2 * 4 + 1) * 4 + 3], 4);
  EXPECT_EQ(image.pixels[(1 * 4 + 2) * 4], 0);
  EXPECT_EQ(image.pixels[0], 0);
  // Zero width, negative height and a rectangle wholly outside must each leave every byte as it
  // was.
  const auto before = image.pixels;
  ExitConfirmUi::fill_rect(image, 0, 0, 0, 5, {9, 9, 9, 9});
  ExitConfirmUi::fill_rect(image, 0, 0, 5, -1, {9, 9, 9, 9});
  ExitConfirmUi::fill_rect(image, 10, 10, 5, 5, {9, 9, 9, 9});
  EXPECT_EQ(image.pixels, before);
}

TEST(ExitConfirmUiTest, OpenSelectsNoAndEnterCancels) {
  ExitConfirmUi ui(font());
  EXPECT_FALSE(send(ui, key(SDL_SCANCODE_RETURN)));  // hidden: not consumed
  ui.open();
  EXPECT_TRUE(ui.visible());
  EXPECT_EQ(ui.selected(), ExitConfirmUi::kNo);
  EXPECT_TRUE(send(ui, key(SDL_SCANCODE_RETURN)));
  EXPECT_FALSE(ui.visible());
  // take_choice hands an answer over once: 1 is NO, and the next call gives 2, meaning no answer,
  // so one cancel can't be acted on twice.
  EXPECT_EQ(ui.take_choice(), 1);
  EXPECT_EQ(ui.take_choice(), 2);
}

TEST(ExitConfirmUiTest, KeyTable) {
  struct Case {
    const char* name;
    std::vector<SDL_Event> events;
    bool visible;
    std::uint8_t selected;
    std::uint8_t choice;
  };
  // The last three columns are visible, selected and choice, with 0 for YES, 1 for NO and 2 for
  // none. Tab and the arrows tried here swap the two buttons, so Up then Down goes 1, 0, 1. Escape
  // answers NO without moving the selection, hence selected 0 with choice 1.
  const std::vector<Case> cases = {
      {"tab enter quits", {key(SDL_SCANCODE_TAB), key(SDL_SCANCODE_RETURN)}, false, 0, 0},
      {"arrow space quits", {key(SDL_SCANCODE_LEFT), key(SDL_SCANCODE_SPACE)}, false, 0, 0},
      {"two arrows keypad enter cancels",
       {key(SDL_SCANCODE_UP), key(SDL_SCANCODE_DOWN), key(SDL_SCANCODE_KP_ENTER)},
       false,
       1,
       1},
      {"escape after tab cancels", {key(SDL_SCANCODE_TAB), key(SDL_SCANCODE_ESCAPE)}, false, 0, 1},
      {"repeats do nothing", {key(SDL_SCANCODE_TAB, true), key(SDL_SCANCODE_RETURN, true)}, true, 1, 2},
      {"releases do nothing",
       {key(SDL_SCANCODE_TAB, false, SDL_KEYUP), key(SDL_SCANCODE_RETURN, false, SDL_KEYUP)},
       true,
       1,
       2},
      {"other keys do nothing", {key(SDL_SCANCODE_A), key(SDL_SCANCODE_F2)}, true, 1, 2},
  };
  for (const Case& c : cases) {
    ExitConfirmUi ui(font());
    ui.open();
    // An open dialog consumes even the keys it does nothing with.
    for (const SDL_Event& e : c.events) EXPECT_TRUE(send(ui, e)) << c.name;
    EXPECT_EQ(ui.visible(), c.visible) << c.name;
    EXPECT_EQ(ui.selected(), c.selected) << c.name;
    EXPECT_EQ(ui.choice(), c.choice) << c.name;
  }
}

TEST(ExitConfirmUiTest, HoverFollowsButtonsAndBars) {
  ExitConfirmUi ui(font());
  ui.open();
  send(ui, motion(214, 276));
  EXPECT_EQ(ui.hover(), ExitConfirmUi::kYes);
  // Right and bottom edges are exclusive: YES covers x 214 to 309 and y 276 to 303, so this is its
  // last pixel and x = 310 is already in the gap.
  send(ui, motion(309, 303));
  EXPECT_EQ(ui.hover(), ExitConfirmUi::kYes);
  send(ui, motion(310, 290));  // the gap
  EXPECT_EQ(ui.hover(), ExitConfirmUi::kNone);
  send(ui, motion(425, 290));
  EXPECT_EQ(ui.hover(), ExitConfirmUi::kNo);
  send(ui, motion(426, 290));
  EXPECT_EQ(ui.hover(), ExitConfirmUi::kNone);
  // 1000 x 480 window: 180-pixel side bars; the bar clears the hover.
  ExitConfirmUi wide(font());
  wide.open();
  // The scale is 1 and the bar is (1000 - 640) / 2 = 180, so window x 400 maps to 220, inside YES.
  send(wide, motion(180 + 220, 280), 1000, 480);
  EXPECT_EQ(wide.hover(), ExitConfirmUi::kYes);
  send(wide, motion(50, 280), 1000, 480);
  EXPECT_EQ(wide.hover(), ExitConfirmUi::kNone);
  // Leaving the window clears hover and press.
  send(ui, motion(220, 280));
  send(ui, button(true));
  SDL_Event leave{};
  leave.type = SDL_WINDOWEVENT;
  leave.window.event = SDL_WINDOWEVENT_LEAVE;
  // The button is still down here. A press that outlived the leave could pair with a later release
  // and choose an answer.
  send(ui, leave);
  EXPECT_EQ(ui.hover(), ExitConfirmUi::kNone);
  EXPECT_EQ(ui.pressed(), ExitConfirmUi::kNone);
}

TEST(ExitConfirmUiTest, ClickChoosesOnlyWhenPressAndReleaseMatch) {
  ExitConfirmUi ui(font());
  ui.open();
  send(ui, motion(220, 280));
  send(ui, button(true));
  // The press alone moves the selection; the answer waits for a release over the same button.
  EXPECT_EQ(ui.selected(), ExitConfirmUi::kYes);
  send(ui, motion(340, 280));
  send(ui, button(false));
  EXPECT_TRUE(ui.visible());
  EXPECT_EQ(ui.selected(), ExitConfirmUi::kYes);
  EXPECT_EQ(ui.choice(), ExitConfirmUi::kNone);
  // Right button is ignored; a left click on NO cancels.
  send(ui, button(true, SDL_BUTTON_RIGHT));
  // The pointer still rests on NO from the last motion, so only the button filter keeps this press
  // from registering.
  EXPECT_EQ(ui.pressed(), ExitConfirmUi::kNone);
  send(ui, button(true));
  send(ui, button(false));
  EXPECT_FALSE(ui.visible());
  EXPECT_EQ(ui.take_choice(), 1);
  // A click on YES quits.
  ui.open();
  send(ui, motion(300, 300));
  send(ui, button(true));
  send(ui, button(false));
  EXPECT_EQ(ui.take_choice(), 0);
}

// Reads one RGBA pixel from the row-major image. There is no bounds check: x and y must lie inside
// the image.
std::array<std::uint8_t, 4> px(const UiImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

using Px = std::array<std::uint8_t, 4>;

TEST(ExitConfirmUiTest, DrawsVeilPanelTitleAndButtons) {
  ExitConfirmUi ui(font());
  EXPECT_FALSE(ui.render(640, 480, 640, 480));  // hidden: nothing
  ui.open();
  ASSERT_TRUE(ui.render(640, 480, 640, 480));
  const UiImage& im = ui.image();
  ASSERT_EQ(im.width, 640u);
  EXPECT_EQ(px(im, 5, 5), (Px{0, 0, 0, 160}));            // veil
  EXPECT_EQ(px(im, 128, 200), (Px{24, 24, 24, 255}));     // panel border, left column
  EXPECT_EQ(px(im, 511, 200), (Px{24, 24, 24, 255}));     // right column
  EXPECT_EQ(px(im, 140, 260), (Px{238, 238, 238, 246}));  // panel inside
  EXPECT_EQ(px(im, 500, 165), (Px{72, 88, 128, 255}));    // title bar, right of "EXIT"
  EXPECT_EQ(px(im, 214, 276), (Px{24, 24, 24, 255}));     // YES border
  EXPECT_EQ(px(im, 216, 278), (Px{248, 248, 248, 255}));  // YES not selected
  EXPECT_EQ(px(im, 332, 278), (Px{132, 164, 224, 255}));  // NO selected
  // render returns true only when it has redrawn, so an unchanged state and size gives false.
  EXPECT_FALSE(ui.render(640, 480, 640, 480));            // clean: no redraw
  if (font() == nullptr) GTEST_SKIP() << "IPA Gothic not installed: texts not checked";
  // Some white "EXIT" pixels in the title box and dark question pixels.
  int white = 0, dark = 0, label_dark = 0;
  // The bar's red is 72, so only glyph pixels pass 200. The dark counts below work the other way
  // round: the panel and the selected button are brighter than 60, and the scanned boxes stay
  // clear of the borders.
  for (std::uint32_t y = 164; y < 184; ++y)
    for (std::uint32_t x = 138; x < 200; ++x) white += px(im, x, y)[0] > 200 && px(im, x, y)[2] > 200;
  for (std::uint32_t y = 200; y < 224; ++y)
    for (std::uint32_t x = 144; x < 496; ++x) dark += px(im, x, y)[0] < 60;
  for (std::uint32_t y = 279; y < 301; ++y)
    for (std::uint32_t x = 336; x < 420; ++x) label_dark += px(im, x, y)[0] < 60;
  EXPECT_GT(white, 20);
  EXPECT_GT(dark, 100);
  EXPECT_GT(label_dark, 10);
}

TEST(ExitConfirmUiTest, RedrawsAfterStateChangeAndResize) {
  ExitConfirmUi ui(font());
  ui.open();
  // This draw clears the pending change from open, so the next true can only come from Tab.
  ui.render(640, 480, 640, 480);
  send(ui, key(SDL_SCANCODE_TAB));
  ASSERT_TRUE(ui.render(640, 480, 640, 480));
  EXPECT_EQ(px(ui.image(), 216, 278), (Px{132, 164, 224, 255}));
  EXPECT_EQ(px(ui.image(), 332, 278), (Px{248, 248, 248, 255}));
  // Hover colour on NO while YES stays selected.
  send(ui, motion(340, 280));
  ui.render(640, 480, 640, 480);
  EXPECT_EQ(px(ui.image(), 332, 278), (Px{224, 232, 244, 255}));
  // A 1280 x 960 window doubles the layout.
  ASSERT_TRUE(ui.render(640, 480, 1280, 960));
  EXPECT_EQ(ui.image().width, 1280u);
  // These are the earlier sample points doubled: border 128, 200 and YES 216, 278.
  EXPECT_EQ(px(ui.image(), 256, 400), (Px{24, 24, 24, 255}));
  EXPECT_EQ(px(ui.image(), 432, 556), (Px{132, 164, 224, 255}));
}

TEST(UiTextTest, StopsAtMaximumWidthAndBlendsCoverage) {
  if (font() == nullptr) GTEST_SKIP() << "IPA Gothic not installed";
  const UiGlyphRun full = rasterize_ui_text(*font(), 16.0f, "ABCDEF", 1000);
  ASSERT_EQ(full.glyphs.size(), 6u);
  EXPECT_EQ(full.width, 6 * 8);  // IPA Gothic is half-width for ASCII at 16 px
  // The limit is 31: three 8-pixel glyphs end at 24, and a fourth would end at 32, so it is
  // dropped whole.
  const UiGlyphRun cut = rasterize_ui_text(*font(), 16.0f, "ABCDEF", 8 * 3 + 7);
  EXPECT_EQ(cut.glyphs.size(), 3u);
  EXPECT_EQ(cut.width, 24);
  EXPECT_EQ(rasterize_ui_text(*font(), 16.0f, "A", 7).glyphs.size(), 0u);
  // Invalid UTF-8 still lays out (as U+FFFD) and never reads past the text.
  EXPECT_EQ(rasterize_ui_text(*font(), 16.0f, std::string_view("\xE3\x81", 2), 1000).glyphs.size(), 1u);
  // The pixel size is the full ascent-to-descent height; descent is subtracted because it is
  // negative below the baseline.
  EXPECT_NEAR(font()->scaled_ascent(16.0f) - font()->scaled_descent(16.0f), 16.0f, 1e-4);
  // draw_text with an empty box draws nothing.
  UiImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  ExitConfirmUi::draw_text(font().get(), image, UiRect{0, 0, 0, 32}, 16.0f, {255, 0, 0, 255}, "A");
  EXPECT_EQ(std::count(image.pixels.begin(), image.pixels.end(), 0), 32 * 32 * 4);
  ExitConfirmUi::draw_text(font().get(), image, UiRect{0, 0, 32, 32}, 16.0f, {255, 0, 0, 255}, "A");
  int red = 0;
  // Counts pixels that have some red and alpha but no green, so partly covered glyph edges count
  // as well.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    red += image.pixels[i] > 0 && image.pixels[i + 1] == 0 && image.pixels[i + 3] > 0;
  EXPECT_GT(red, 5);
}

}  // namespace
}  // namespace velk
