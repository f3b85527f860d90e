// The legacy save/load dialog without a window: layout figures, the row texts,
// opening at the current slot, keys, mouse and wheel, confirming in both modes,
// and the painted image at sampled pixels; and the drawing helpers it uses.
#include "legacy_save_load_ui.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host_api/native_fs.hpp"
#include "subsystem/world.hpp"
#include "ui_draw.hpp"
#include "ui_test_events.hpp"
#include "utils/logger.hpp"

namespace velk {
namespace {

using ui_test::font;
using ui_test::key;
using ui_test::motion;

SDL_Event button(Uint8 which = SDL_BUTTON_LEFT, Uint8 clicks = 1, Uint32 type = SDL_MOUSEBUTTONDOWN) {
  SDL_Event e{};
  e.type = type;
  e.button.button = which;
  e.button.clicks = clicks;
  return e;
}

SDL_Event wheel(int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = y;
  return e;
}

SDL_Event window_event(Uint8 what) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = what;
  return e;
}

std::array<std::uint8_t, 4> pixel(const UiImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

class LegacyDialogTest : public ::testing::Test {
 protected:
  // 640 x 480 virtual screen in a window of the same size, unless a test says otherwise.
  bool send(const SDL_Event& e, std::uint32_t w = 640, std::uint32_t h = 480) {
    return ui.handle_input(e, w, h, 640, 480, world);
  }
  void add_slot(std::uint32_t slot, SaveSlotHeader header) {
    world.save_manager.headers[slot] = std::move(header);
    world.save_manager.known_present[slot] = 1;
  }

  World world;  // no storage: the slots live in the header cache only
  LegacySaveLoadUi ui{font()};
};

// [SECTION] Layout and row texts

TEST(LegacyDialogLayoutTest, Figures) {
  struct Case {
    std::uint32_t w, h;
    std::int32_t tab, c1, c2, row;
  };
  const Case cases[] = {
      {640, 480, 72, 241, 161, 12},
      {800, 600, 92, 309, 206, 17},
      {1280, 720, 152, 510, 340, 22},
      {320, 240, 48, 107, 71, 12},  // the tab width never drops below 48
  };
  for (const Case& c : cases) {
    const LegacyDialogLayout l = legacy_dialog_layout(c.w, c.h);
    EXPECT_EQ(l.tab_width, c.tab) << c.w;
    EXPECT_EQ(l.title_width, c.c1) << c.w;
    EXPECT_EQ(l.scene_width, c.c2) << c.w;
    EXPECT_EQ(l.row_height, c.row) << c.w;
  }
}

TEST_F(LegacyDialogTest, RowTexts) {
  add_slot(0, {"   ", "scene", "", {2026, 12, 13, 0, 9, 5}});
  add_slot(1, {"Chapter 2", "Forest", "", {2026, 1, 0, 0, 9, 5}});  // day 0: no time
  add_slot(2, {"\xE3\x80\x80", "", "", {1999, 1, 1, 0, 0, 0}});     // an ideographic space only
  add_slot(3, {"Late", "", "", {9999, 12, 31, 6, 23, 59}});
  world.save_manager.known_present[4] = 1;  // listed, header unreadable
  struct Case {
    std::uint32_t slot;
    const char* title;
    const char* scene;
    const char* time;
    bool present;
  };
  const Case cases[] = {
      {0, "001. <EMPTY>", "scene", "2026/12/13 09:05", true},
      {1, "002. Chapter 2", "Forest", "", true},
      {2, "003. <EMPTY>", "", "", true},
      {3, "004. Late", "", "9999/12/31 23:59", true},
      {4, "005. <EMPTY>", "", "", true},
      {5, "006. <EMPTY>", "", "", false},
      {199, "200. <EMPTY>", "", "", false},
  };
  for (const Case& c : cases) {
    const LegacyRowTexts row = legacy_row_texts(world, c.slot);
    EXPECT_EQ(row.title, c.title);
    EXPECT_EQ(row.scene, c.scene);
    EXPECT_EQ(row.time, c.time);
    EXPECT_EQ(row.present, c.present) << c.slot;
  }
}

// [SECTION] Opening and input

TEST_F(LegacyDialogTest, OpensAtTheCurrentSlot) {
  struct Case {
    std::int32_t current;
    std::uint32_t page, row;
  };
  const Case cases[] = {{57, 2, 7}, {-1, 0, 0}, {199, 7, 24}, {200, 0, 0}, {999, 0, 0}};
  for (const Case& c : cases) {
    world.save_manager.current_slot = c.current;
    ui.open(LegacySaveLoadUi::kLoadMode, world);
    EXPECT_TRUE(ui.is_open());
    EXPECT_EQ(ui.page(), c.page) << c.current;
    EXPECT_EQ(ui.row(), c.row) << c.current;
    EXPECT_TRUE(ui.needs_redraw());
    ui.close();
  }
  EXPECT_FALSE(send(key(SDL_SCANCODE_ESCAPE)));  // nothing is consumed while closed
}

TEST_F(LegacyDialogTest, Keys) {
  ui.open(LegacySaveLoadUi::kLoadMode, world);
  struct Step {
    SDL_Event event;
    std::uint32_t page, row;
  };
  const Step steps[] = {
      {key(SDL_SCANCODE_DOWN), 0, 1},   {key(SDL_SCANCODE_DOWN, true), 0, 1},  // repeats do nothing
      {key(SDL_SCANCODE_UP), 0, 0},     {key(SDL_SCANCODE_UP), 0, 0},          // kept in 0..24
      {key(SDL_SCANCODE_END), 0, 24},   {key(SDL_SCANCODE_DOWN), 0, 24},
      {key(SDL_SCANCODE_HOME), 0, 0},   {key(SDL_SCANCODE_PAGEDOWN), 1, 0},
      {key(SDL_SCANCODE_RIGHT), 2, 0},  {key(SDL_SCANCODE_LEFT), 1, 0},
      {key(SDL_SCANCODE_PAGEUP), 0, 0}, {key(SDL_SCANCODE_PAGEUP), 0, 0},
      {key(SDL_SCANCODE_A), 0, 0},      {key(SDL_SCANCODE_DOWN, false, SDL_KEYUP), 0, 0},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(send(s.event));
    EXPECT_EQ(ui.page(), s.page);
    EXPECT_EQ(ui.row(), s.row);
  }
  for (int i = 0; i < 9; ++i) send(key(SDL_SCANCODE_PAGEDOWN));
  EXPECT_EQ(ui.page(), 7u);
  EXPECT_FALSE(send(window_event(SDL_WINDOWEVENT_SIZE_CHANGED)));  // not the dialog's
  EXPECT_TRUE(send(key(SDL_SCANCODE_ESCAPE)));
  EXPECT_FALSE(ui.is_open());
  EXPECT_FALSE(world.save_manager.load_requested);
}

TEST_F(LegacyDialogTest, PointerAndWheel) {
  ui.open(LegacySaveLoadUi::kLoadMode, world);
  // 640 x 480 in an 800 x 480 window: s = 1, 80-pixel bars left and right.
  EXPECT_TRUE(send(motion(80 + 100, 100 + 12 * 3 + 5), 800, 480));
  EXPECT_TRUE(ui.hovered());
  EXPECT_EQ(ui.hovered_row(), 3u);
  EXPECT_TRUE(send(button(), 800, 480));
  EXPECT_EQ(ui.row(), 3u);  // a click only selects
  EXPECT_TRUE(ui.is_open());
  EXPECT_TRUE(send(button(SDL_BUTTON_LEFT, 1, SDL_MOUSEBUTTONUP), 800, 480));
  EXPECT_TRUE(send(button(SDL_BUTTON_RIGHT), 800, 480));

  struct Hover {
    int x, y;
    bool row, cancel;
  };
  const Hover hovers[] = {
      {80 + 31, 150, false, false},   // left of the list
      {80 + 608, 150, false, false},  // W - 32
      {80 + 100, 99, false, false},   // above row 0
      {80 + 100, 399, true, false},   // last pixel of row 24
      {80 + 100, 400, false, false},  // below row 24
      {79, 150, false, false},        // on the bar
      {80 + 546, 432, false, true},   // ESC box: x W-94..W-35, y H-48..H-27
      {80 + 605, 453, false, true},   //
      {80 + 606, 453, false, false},  //
      {80 + 546, 454, false, false},  //
  };
  for (const Hover& h : hovers) {
    send(motion(h.x, h.y), 800, 480);
    EXPECT_EQ(ui.hovered(), h.row) << h.x << "," << h.y;
    EXPECT_EQ(ui.cancel_hovered(), h.cancel) << h.x << "," << h.y;
  }
  send(motion(80 + 100, 150), 800, 480);
  EXPECT_TRUE(send(window_event(SDL_WINDOWEVENT_LEAVE)));
  EXPECT_FALSE(ui.hovered());

  EXPECT_TRUE(send(wheel(-1)));
  EXPECT_EQ(ui.row(), 4u);
  EXPECT_TRUE(send(wheel(2)));
  EXPECT_EQ(ui.row(), 3u);

  // The page tabs (32 + 72 i, 70 wide, from y 52 to 73) only show the page:
  // the keys change it.
  send(motion(80 + 32 + 72 * 5 + 10, 60), 800, 480);
  EXPECT_TRUE(send(button(), 800, 480));
  EXPECT_EQ(ui.page(), 0u);
  EXPECT_EQ(ui.row(), 3u);

  send(motion(80 + 560, 440), 800, 480);
  EXPECT_TRUE(send(button(), 800, 480));
  EXPECT_FALSE(ui.is_open());  // the ESC box closes
  EXPECT_FALSE(world.save_manager.load_requested);
}

TEST_F(LegacyDialogTest, ConfirmInLoadMode) {
  world.save_manager.current_slot = 25;  // page 1, row 0: an empty slot
  ui.open(LegacySaveLoadUi::kLoadMode, world);
  add_slot(26, {"saved", "", "", {}});  // (opening lists the save folder: none here)
  send(key(SDL_SCANCODE_RETURN));
  EXPECT_TRUE(ui.is_open());  // nothing to load
  EXPECT_FALSE(world.save_manager.load_requested);
  send(key(SDL_SCANCODE_DOWN));
  send(key(SDL_SCANCODE_KP_ENTER));
  EXPECT_FALSE(ui.is_open());
  EXPECT_TRUE(world.save_manager.load_requested);
  EXPECT_EQ(world.save_manager.load_slot, 26);
  EXPECT_EQ(world.motion_manager.dissolve2.duration, 600);  // the load fade
  EXPECT_EQ(world.motion_manager.dissolve2.mode, 3);
}

TEST_F(LegacyDialogTest, ConfirmInSaveModeNeedsThePreparedSave) {
  world.save_manager.current_slot = -1;
  ui.open(LegacySaveLoadUi::kSaveMode, world);
  send(key(SDL_SCANCODE_DOWN));
  send(key(SDL_SCANCODE_SPACE));
  EXPECT_TRUE(ui.is_open());
  EXPECT_FALSE(world.save_manager.write_requested);
  world.save_manager.prepared = std::vector<std::uint8_t>{1, 2};
  // A click on a row selects it, a double click too; Return confirms it.
  send(motion(100, 100 + 12 * 4 + 1));
  send(button(SDL_BUTTON_LEFT, 1));
  send(button(SDL_BUTTON_LEFT, 2));
  EXPECT_TRUE(ui.is_open());
  EXPECT_EQ(ui.row(), 4u);
  EXPECT_FALSE(world.save_manager.write_requested);
  send(key(SDL_SCANCODE_RETURN));
  EXPECT_FALSE(ui.is_open());
  EXPECT_TRUE(world.save_manager.write_requested);
  EXPECT_EQ(world.save_manager.current_slot, 4);
}

// A listed slot whose header cannot be read shows as an empty row (with the
// listing's warning); one whose texts are not valid in the script encoding
// still paints.
TEST_F(LegacyDialogTest, DamagedSlotFilesShowAsEmptyRows) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("velk_legacy_ui_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "save");
  auto write = [&](const char* name, std::string bytes) {
    std::ofstream(dir / "save" / name, std::ios::binary) << bytes;
  };
  write("velk_s000.bin", std::string("\xEA\x07\x01\x02\x00\x03\x04\xFF\x7F", 9));  // title past the end
  write("velk_s001.bin", std::string("\xEA\x07\x01\x02\x00\x03\x04\x02\x00\x81\xFF\x00\x00\x00\x00", 15));
  world.save_manager.storage = std::make_shared<NativeFs>(dir);
  std::vector<std::string> warnings;
  {
    ScopedLogCapture capture([&](LogLevel level, std::string_view, std::string_view message) {
      if (level == LogLevel::Warn) warnings.emplace_back(message);
    });
    ui.open(LegacySaveLoadUi::kLoadMode, world);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("refresh_all_savedata: slot 0: ")) << warnings[0];
  const LegacyRowTexts damaged = legacy_row_texts(world, 0);
  EXPECT_EQ(damaged.title, "001. <EMPTY>");
  EXPECT_TRUE(damaged.present);
  EXPECT_TRUE(ui.render(world, 640, 480, 640, 480));
  send(key(SDL_SCANCODE_RETURN));  // the slot exists: its load is asked for (and fails at the VM step)
  EXPECT_TRUE(world.save_manager.load_requested);
  fs::remove_all(dir);
}

// [SECTION] Painting

TEST_F(LegacyDialogTest, PaintsOnlyWhenSomethingChanged) {
  EXPECT_FALSE(ui.render(world, 640, 480, 640, 480));  // closed
  ui.open(LegacySaveLoadUi::kSaveMode, world);
  EXPECT_TRUE(ui.render(world, 640, 480, 640, 480));
  EXPECT_FALSE(ui.render(world, 640, 480, 640, 480));
  world.save_manager.prepared = std::vector<std::uint8_t>{1};  // the hint changes
  EXPECT_TRUE(ui.render(world, 640, 480, 640, 480));
  EXPECT_FALSE(ui.render(world, 640, 480, 640, 480));
  send(key(SDL_SCANCODE_UP));  // already at row 0: no change
  EXPECT_FALSE(ui.render(world, 640, 480, 640, 480));
  send(key(SDL_SCANCODE_DOWN));
  EXPECT_TRUE(ui.render(world, 640, 480, 640, 480));
  EXPECT_TRUE(ui.render(world, 640, 480, 800, 600));  // a new window size
  EXPECT_EQ(ui.image().width, 800u);
  EXPECT_EQ(ui.image().height, 600u);
}

TEST_F(LegacyDialogTest, PaintedColours) {
  world.save_manager.current_slot = 2;
  ui.open(LegacySaveLoadUi::kLoadMode, world);
  send(motion(100, 100 + 12 * 4 + 6));  // hover row 4
  // 640 x 480 in 800 x 480: s = 1, x offset 80.
  ASSERT_TRUE(ui.render(world, 640, 480, 800, 480));
  const UiImage& image = ui.image();
  using Px = std::array<std::uint8_t, 4>;
  struct Sample {
    std::uint32_t x, y;
    Px colour;
  };
  const Sample samples[] = {
      {10, 10, {0, 0, 0, 0}},                                   // the bars stay transparent
      {80 + 5, 5, {0, 0, 0, 160}},                              // backdrop
      {80 + 24, 100, {24, 24, 24, 255}},                        // panel border
      {80 + 26, 300, {238, 238, 238, 245}},                     // panel
      {80 + 300, 20, {48, 72, 112, 255}},                       // header bar (right of the title)
      {80 + 32 + 72 * 0 + 60, 72, {255, 255, 255, 255}},        // tab of page 0, selected
      {80 + 32 + 72 * 1 + 60, 72, {188, 196, 212, 255}},        // another tab
      {80 + 32 + 241, 410, {96, 96, 96, 255}},                  // first column line, below the rows
      {80 + 600, 90, {216, 220, 228, 255}},                     // column header
      {80 + 600, 100 + 12 * 2 + 5, {132, 164, 224, 255}},       // row 2, selected
      {80 + 600, 100 + 12 * 4 + 5, {224, 232, 244, 255}},       // row 4, hovered
      {80 + 600, 100 + 12 * 3 + 5, {240, 240, 240, 255}},       // row 3, odd
      {80 + 600, 100 + 12 * 6 + 5, {248, 248, 248, 255}},       // row 6, even
      {80 + 600, 100 + 12 * 6 + 11, {220, 220, 220, 255}},      // the line under row 6
      {80 + 640 - 94 + 2, 480 - 48 + 2, {216, 220, 228, 255}},  // ESC box
  };
  for (const Sample& s : samples) EXPECT_EQ(pixel(image, s.x, s.y), s.colour) << s.x << "," << s.y;
}

TEST_F(LegacyDialogTest, RowTextInkFollowsThePresenceOfTheSlot) {
  if (font() == nullptr) GTEST_SKIP() << "no UI font";
  ui.open(LegacySaveLoadUi::kLoadMode, world);
  add_slot(0, {"  ", "", "", {}});
  ui.render(world, 640, 480, 640, 480);
  // The darkest pixel of each row's title column: black ink for an existing
  // slot, grey (96) for an empty one.
  auto darkest = [&](std::uint32_t row) {
    int best = 255;
    for (std::uint32_t y = 100 + 12 * row; y < 100 + 12 * row + 11; ++y)
      for (std::uint32_t x = 36; x < 36 + 233; ++x) best = std::min<int>(best, pixel(ui.image(), x, y)[0]);
    return best;
  };
  EXPECT_LT(darkest(0), 40);
  EXPECT_GE(darkest(1), 90);
  EXPECT_LT(darkest(1), 200);
}

// [SECTION] Drawing helpers

TEST(UiDrawTest, FillClipsAndOverwrites) {
  UiImage image{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 9)};
  ui_fill_rect(image, -2, 1, 4, 5, {1, 2, 3, 4});
  EXPECT_EQ(pixel(image, 0, 0), (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
  EXPECT_EQ(pixel(image, 1, 2), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(pixel(image, 2, 2), (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
  ui_fill_rect(image, 0, 0, 0, 3, {0, 0, 0, 0});
  ui_fill_rect(image, 0, 0, 3, -1, {0, 0, 0, 0});
  EXPECT_EQ(pixel(image, 0, 0), (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
}

TEST(UiDrawTest, BlendCoverage) {
  UiImage image{2, 2, {}};
  image.pixels = {100, 100, 100, 100, /**/ 0, 0, 0, 0, /**/ 10, 20, 30, 255, /**/ 0, 0, 0, 0};
  const std::uint8_t coverage[] = {128, 255, 0, 51};
  ui_image_blend_coverage(image, 0, 0, 2, 2, coverage, {255, 0, 50, 7});
  // d := (c * colour + d * (255 - c)) / 255, a := min(255, c + a * (255 - c) / 255).
  EXPECT_EQ(pixel(image, 0, 0), (std::array<std::uint8_t, 4>{177, 49, 74, 177}));
  EXPECT_EQ(pixel(image, 1, 0), (std::array<std::uint8_t, 4>{255, 0, 50, 255}));
  EXPECT_EQ(pixel(image, 0, 1), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  EXPECT_EQ(pixel(image, 1, 1), (std::array<std::uint8_t, 4>{51, 0, 10, 51}));
  // Partly outside: the pixels inside are blended, the others skipped.
  ui_image_blend_coverage(image, 1, 1, 2, 2, coverage, {0, 0, 0, 0});
  EXPECT_EQ(pixel(image, 1, 1)[3], 153);  // min(255, 128 + 51 * 127 / 255)
}

TEST(UiDrawTest, TextIsCutAfterTheLastWholeCharacter) {
  if (font() == nullptr) GTEST_SKIP() << "no UI font";
  const UiGlyphRun whole = rasterize_ui_text(*font(), 12.0f, "ABCDEFGH", 1000);
  ASSERT_EQ(whole.glyphs.size(), 8u);
  const std::int32_t three = whole.glyphs[0].advance + whole.glyphs[1].advance + whole.glyphs[2].advance;
  EXPECT_EQ(rasterize_ui_text(*font(), 12.0f, "ABCDEFGH", three).glyphs.size(), 3u);
  EXPECT_EQ(rasterize_ui_text(*font(), 12.0f, "ABCDEFGH", three - 1).glyphs.size(), 2u);
  // Drawn into a box that narrow, nothing lands right of it.
  UiImage image{100, 20, std::vector<std::uint8_t>(100 * 20 * 4, 0)};
  ui_draw_text(font().get(), image, {10, 0, three - 1, 20}, 12.0f, "ABCDEFGH", {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 10 + three; x < 100; ++x) EXPECT_EQ(pixel(image, x, y)[3], 0) << x << "," << y;
  // Invalid UTF-8 and a zero-size box draw without fault.
  ui_draw_text(font().get(), image, {0, 0, 100, 20}, 12.0f, "\xFF\xFE\xC3", {0, 0, 0, 255});
  ui_draw_text(font().get(), image, {0, 0, 0, 20}, 12.0f, "A", {0, 0, 0, 255});
}

}  // namespace
}  // namespace velk
