// The debug HUD in the running program under Xvfb (JXT_TEST=1): the "velk HUD"
// window starts hidden, F2 in the main window shows it, and its frames show the
// game's own data: with VELK_HUD_PRIM_TILES=1 the cell of the drawn sprite holds
// that sprite's graph, read from the renderer's texture. Checked on screenshots
// of the HUD window (ImageMagick's import).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/xvfb_session.hpp"
#include "hcbasm/assembler.hpp"
#include "hzc1_writer.hpp"

namespace {

namespace fs = std::filesystem;
using velk::process_test::Picture;
using velk::process_test::velk_binary;
using velk::process_test::wait_until;
using velk::process_test::XvfbSession;

// Graph 5 from the loose file graph/magenta drawn by sprite prim 1; Escape ends.
const char* kSpriteScene = R"(
.title "HudProbe"
.mode 0
.syscall ExitMode 1
.syscall GraphLoad 2
.syscall PrimSetSprt 4
.syscall PrimGroupIn 2
.syscall InputGetDown 0
.syscall ThreadNext 0
main:
  push_i8 3
  syscall ExitMode
  push_i8 5
  push_string "graph/magenta"
  syscall GraphLoad
  push_i8 1
  push_i8 5
  push_i8 16
  push_i8 16
  syscall PrimSetSprt
  push_i8 1
  push_i8 0
  syscall PrimGroupIn
loop:
  syscall ThreadNext
  syscall InputGetDown
  push_return
  push_i8 6
  bit_test
  jz loop
  ret
)";

constexpr std::array<int, 3> kMagenta{255, 0, 255};

TEST(HudProcessTest, F2ShowsTheHudWithTheRenderersTilesUnderXvfb) {
  if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
  if (std::system("command -v import >/dev/null") != 0) GTEST_SKIP() << "ImageMagick's import not installed";
  const fs::path dir = fs::temp_directory_path() / ("velk_hud_process_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "graph");
  auto written = hcbasm::assemble_to_file(kSpriteScene, dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 64 * 64; ++i) rgba.insert(rgba.end(), {255, 0, 255, 255});
  const auto file = hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 64, 64, {rgba}));
  std::ofstream(dir / "graph" / "magenta", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  XvfbSession x(dir);
  if (!x.available()) GTEST_SKIP() << x.why();
  x.start_velk(dir, {"JXT_TEST=1", "VELK_HUD_PRIM_TILES=1"});
  const auto main_window = x.find_window("^HudProbe$", true);
  ASSERT_TRUE(main_window) << x.why() << "\n" << x.log();
  // The HUD window exists from the start, hidden.
  ASSERT_TRUE(x.find_window("^velk HUD$", false)) << x.log();
  EXPECT_EQ(x.run("xdotool search --onlyvisible --name '^velk HUD$'"), "");

  x.key(*main_window, "F2");
  const auto hud = x.find_window("^velk HUD$", true);
  ASSERT_TRUE(hud) << x.why() << "\n" << x.log();
  // Until the HUD's first frame the new window shows what lay under it (the
  // game's 64 x 64 sprite); the HUD's tile cell is 96 x 96 and comes with the
  // GUI's white text.
  std::optional<Picture> shot;
  const bool tile_shown = wait_until(velk::process_test::kWaitSeconds, [&] {
    shot = x.screenshot(*hud, "hud.png");
    return (shot && shot->count(kMagenta) >= 90 * 90 && shot->count({255, 255, 255}, 0) > 100) ||
           !x.velk_running();
  });
  EXPECT_TRUE(tile_shown && x.velk_running()) << "no prim tile with the sprite's graph in the HUD\n"
                                              << x.log();

  // The window manager's close button hides the HUD; the game goes on.
  x.close_request(*hud);
  EXPECT_TRUE(wait_until(velk::process_test::kWaitSeconds,
                         [&] { return x.run("xdotool search --onlyvisible --name '^velk HUD$'").empty(); }));
  x.key(*main_window, "Escape");
  EXPECT_EQ(x.wait_exit(), std::optional<int>(0)) << x.log();
  const std::string log = x.log();
  EXPECT_EQ(log.find("render_hud_frame:"), std::string::npos) << log;
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
