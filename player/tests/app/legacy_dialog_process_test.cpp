// The legacy save/load dialog in the running program under Xvfb, with keys
// typed through the X server: a script calls SaveFile over a blue scene; the
// dumped frames show the dialog over the game; Down, Return saves to slot 1 (a
// complete file appears, with its header texts and a thumbnail of the scene).
// The script turns the scene red and calls LoadFile: the dialog lists slot 1 in
// black ink, a click selects it and Return loads it, which brings the blue scene back. The
// loaded script turns green and calls LoadFile once more: the dialog opens at
// the loaded slot, and Escape closes it with nothing changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/xvfb_session.hpp"
#include "hcbasm/assembler.hpp"

namespace {

namespace fs = std::filesystem;
using velk::process_test::Picture;
using velk::process_test::velk_binary;
using velk::process_test::wait_until;

// Colours 10 blue, 11 red, 12 green; volatile global 0 tells the first pass
// after SaveFile (0) from the pass after the load (1).
const char* kScript = R"(
.title "LegacyDialog"
.mode 0
.globals 0 1
.syscall ColorSet 5
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
.syscall ThreadSleep 1
.syscall SaveName 2
.syscall SaveFile 0
.syscall LoadFile 0
.syscall ThreadNext 0
main:
  push_i8 10
  push_i8 40
  push_i8 120
  push_i16 200
  push_i16 255
  syscall ColorSet
  push_i8 11
  push_i16 200
  push_i8 40
  push_i8 40
  push_i16 255
  syscall ColorSet
  push_i8 12
  push_i8 40
  push_i16 200
  push_i8 40
  push_i16 255
  syscall ColorSet
  push_i8 1
  push_i8 10
  push_i8 0
  push_i8 0
  push_i16 640
  push_i16 480
  syscall PrimSetTile
  push_i8 1
  push_i8 0
  syscall PrimGroupIn
  push_string "Chapter 1"
  push_string "Forest"
  syscall SaveName
  push_i8 0
  pop_global 0
  push_i16 500
  syscall ThreadSleep
  syscall SaveFile
  push_global 0
  push_i8 0
  eq
  jz loaded
  push_i8 1
  pop_global 0
  push_i8 1
  push_i8 11
  push_i8 0
  push_i8 0
  push_i16 640
  push_i16 480
  syscall PrimSetTile
  push_i16 500
  syscall ThreadSleep
  syscall LoadFile
  jmp idle
loaded:
  push_i16 1500
  syscall ThreadSleep
  push_i8 1
  push_i8 12
  push_i8 0
  push_i8 0
  push_i16 640
  push_i16 480
  syscall PrimSetTile
  push_i16 500
  syscall ThreadSleep
  syscall LoadFile
idle:
  syscall ThreadNext
  jmp idle
)";

// The slot file: header texts, the thumbnail's middle pixel and the trailer tag.
struct SlotFile {
  std::string title, scene;
  std::array<int, 3> thumb_middle{};
  std::string tag;
};

std::optional<SlotFile> read_slot_file(const fs::path& path) {
  const std::string bytes = velk::process_test::read_file(path);
  std::size_t at = 7;
  auto text = [&](std::string& out) {
    if (at + 2 > bytes.size()) return false;
    const std::size_t n = std::uint8_t(bytes[at]) | std::size_t(std::uint8_t(bytes[at + 1])) << 8;
    at += 2;
    if (at + n > bytes.size()) return false;
    out = bytes.substr(at, n);
    at += n;
    return true;
  };
  SlotFile file;
  std::string extra;
  if (!text(file.title) || !text(file.scene) || !text(extra)) return std::nullopt;
  const std::size_t middle = at + (std::size_t{36} * 96 + 48) * 4;
  if (at + 96 * 72 * 4 + 8 > bytes.size()) return std::nullopt;
  for (int c = 0; c < 3; ++c) file.thumb_middle[c] = std::uint8_t(bytes[middle + c]);
  file.tag = bytes.substr(bytes.size() - 4);
  return file;
}

bool near(std::array<int, 3> got, std::array<int, 3> want, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[c] - want[c]) > tolerance) return false;
  }
  return true;
}

TEST(LegacyDialogProcessTest, SaveListLoadAndEscapeUnderXvfb) {
  if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
  const fs::path dir = fs::temp_directory_path() / ("velk_legacy_dialog_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "frames");
  auto written = hcbasm::assemble_to_file(kScript, dir / "game.hcb");
  ASSERT_TRUE(written) << written.error().alternate();
  velk::process_test::XvfbSession x(dir);
  if (!x.available()) GTEST_SKIP() << x.why();
  // Every frame is dumped: the blue scene before the save dialog and after the
  // load may last a single frame on a busy machine.
  x.start_velk(dir, {"VELK_DUMP_DIR=" + (dir / "frames").string(),
                     "VELK_DUMP_FRAMES=" + velk::process_test::dump_list(1, 6000)});
  const auto window = x.find_window("^LegacyDialog$", true);
  ASSERT_TRUE(window) << x.why() << "\n" << x.log();

  // The dumps are looked at in order, each once: every wait sees the frames
  // after the one the last wait matched.
  velk::process_test::FrameDumps dumps(dir / "frames");
  auto wait_frame = [&](const char* what, const std::function<bool(const Picture&)>& check) {
    const bool ok =
        dumps
            .wait_for([&](const Picture& p) { return p.width == 640 && p.height == 480 && check(p); },
                      [&] { return x.velk_running(); })
            .has_value();
    EXPECT_TRUE(ok && x.velk_running()) << "waiting for " << what << "\n" << x.log();
    return ok && x.velk_running();
  };

  const std::array<int, 3> blue{40, 120, 200}, red{200, 40, 40}, green{40, 200, 40};
  auto scene = [&](std::array<int, 3> colour) {
    return [colour](const Picture& p) {
      return p.near(8, 8, colour) && p.near(300, 30, colour) && p.near(600, 105, colour) &&
             p.near(320, 240, colour);
    };
  };
  // The dialog over a scene of `colour`: the backdrop darkens it, the header bar
  // and the selected row are drawn opaque.
  auto dialog = [&](std::array<int, 3> colour, int selected_row) {
    return [colour, selected_row](const Picture& p) {
      const auto veil = p.at(8, 8);
      const auto strongest = std::max_element(colour.begin(), colour.end()) - colour.begin();
      bool darkened = true;
      for (int c = 0; c < 3; ++c) darkened &= veil[c] < colour[c] || veil[c] == 0;
      return p.near(300, 30, {48, 72, 112}, 4) &&
             p.near(600, 100 + 12 * selected_row + 5, {132, 164, 224}, 4) && darkened &&
             veil[strongest] == *std::max_element(veil.begin(), veil.end()) && veil[strongest] > 10;
    };
  };
  // The darkest channel in a row's title column: black ink for a listed slot.
  auto darkest_ink = [](const Picture& p, int row) {
    int best = 255;
    for (int y = 100 + 12 * row; y < 100 + 12 * row + 11; ++y) {
      for (int x = 36; x < 36 + 233; ++x) {
        const auto c = p.at(x, y);
        best = std::min({best, c[0], c[1], c[2]});
      }
    }
    return best;
  };

  // Saving: the dialog opens over the blue scene, row 0 selected.
  ASSERT_TRUE(wait_frame("the blue scene", scene(blue)));
  ASSERT_TRUE(wait_frame("the save dialog", dialog(blue, 0)));
  x.key(*window, "Down");
  ASSERT_TRUE(wait_frame("row 1 selected", dialog(blue, 1)));
  x.key(*window, "Return");
  const fs::path slot_file = dir / "save" / "velk_s001.bin";
  using velk::process_test::kWaitSeconds;
  ASSERT_TRUE(wait_until(kWaitSeconds, [&] { return fs::exists(slot_file); })) << x.log();
  std::optional<SlotFile> saved;
  ASSERT_TRUE(wait_until(kWaitSeconds, [&] { return (saved = read_slot_file(slot_file)).has_value(); }));
  EXPECT_EQ(saved->title, "Chapter 1");
  EXPECT_EQ(saved->scene, "Forest");
  EXPECT_EQ(saved->tag, "VLKS");  // the whole game state follows the thumbnail
  EXPECT_TRUE(near(saved->thumb_middle, blue, 4))
      << saved->thumb_middle[0] << "," << saved->thumb_middle[1] << "," << saved->thumb_middle[2];
  // Written in one piece: no other file was left in the save folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "save")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"velk_s001.bin"});
  const std::string saved_bytes = velk::process_test::read_file(slot_file);

  // Loading: the script turned red and opened the dialog in load mode; slot 1
  // is listed (black ink), slot 2 is not (grey ink).
  ASSERT_TRUE(wait_frame("the load dialog over the red scene", [&](const Picture& p) {
    return dialog(red, 0)(p) && darkest_ink(p, 1) < 60 && darkest_ink(p, 2) > 80;
  }));
  // With the mouse: pointing at row 1 lights it, a click selects it; Return
  // loads it.
  x.run("xdotool mousemove --window " + *window + " 150 117");
  ASSERT_TRUE(wait_frame("row 1 under the pointer", [&](const Picture& p) {
    return dialog(red, 0)(p) && p.near(600, 117, {224, 232, 244}, 4);
  }));
  x.run("xdotool click --window " + *window + " 1");
  ASSERT_TRUE(wait_frame("row 1 selected for loading", dialog(red, 1)));
  x.key(*window, "Return");
  ASSERT_TRUE(wait_frame("the saved blue scene, loaded", scene(blue)));

  // The loaded script turns green and opens the dialog again, at the slot just
  // loaded: Escape changes nothing.
  ASSERT_TRUE(wait_frame("the load dialog over the green scene", dialog(green, 1)));
  x.key(*window, "Down");
  ASSERT_TRUE(wait_frame("row 2 selected", dialog(green, 2)));
  x.key(*window, "Escape");
  ASSERT_TRUE(wait_frame("the green scene after Escape", scene(green)));
  dumps.skip_to(dumps.looked() + 60);
  ASSERT_TRUE(wait_frame("the green scene a second later", scene(green)));  // no load, no fade
  EXPECT_EQ(velk::process_test::read_file(slot_file), saved_bytes);

  x.close_request(*window);
  EXPECT_EQ(x.wait_exit(), std::optional<int>(0)) << x.log();
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
