// Saving and loading end to end, in two runs of the real binary: the first run
// builds a scene (a coloured tile, a white sprite stopped part-way through a
// move, a line in a text slot and non-volatile globals), saves it to slot 7
// with a full-size thumbnail and exits; the second run finds slot 7 and loads
// it. Both runs then print the globals and the slot's header from the point
// right after the save, and the second run's frame must equal the
// first run's frame at the save point. Runs with SDL's
// offscreen video driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "hzc1_writer.hpp"
#include "offscreen_run.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/save_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

// Thread 0 loads slot 7 when it exists. Otherwise it builds the scene: colour
// 20 a dark teal, prim 11 a teal tile over the lower half, prim 12 graph 7 (64 x
// 64 white) moving (0, 0) -> (400, 200) over 30000 ms and paused after 40
// frames (at least 640 ms, and far less than the move however busy the
// machine: the pause finds it on its way), text slot 0 (prim 13 at (420, 20))
// showing "Saved line" in colour 21 at once, globals 0 = 1234 and 1 = "kept".
// Then the header texts and SaveCreate 3 with slot 7. From the save point on
// (in both runs) thread 0 prints the globals and the header and waits 40
// frames before it exits.
const char* kScript = R"(
.title "SaveProbe"
.mode 5
.globals 2 1
.syscall ExitMode 1
.syscall Debmess 2
.syscall GraphLoad 2
.syscall PrimSetSprt 4
.syscall PrimSetTile 6
.syscall PrimGroupIn 2
.syscall ColorSet 5
.syscall ThreadNext 0
.syscall MotionMove 7
.syscall MotionPause 2
.syscall SaveCreate 2
.syscall SaveData 3
.syscall SaveThumbSize 2
.syscall Load 1
.syscall TextBuff 3
.syscall TextColor 4
.syscall TextSize 3
.syscall TextSpeed 2
.syscall TextPrint 2
.syscall PrimSetText 4
main:
  init_stack 0 1
  push_i8 3
  syscall ExitMode
  push_i8 1
  push_i8 7
  push_nil
  syscall SaveData
  push_return
  jz build
  push_i8 7
  syscall Load
idle:
  syscall ThreadNext
  jmp idle
build:
  push_i16 200
  push_i16 150
  syscall SaveThumbSize
  push_i8 20
  push_i8 10
  push_i8 120
  push_i8 110
  push_i16 255
  syscall ColorSet
  push_i8 11
  push_i8 20
  push_i8 0
  push_i16 240
  push_i16 640
  push_i16 240
  syscall PrimSetTile
  push_i8 11
  push_i8 0
  syscall PrimGroupIn
  push_i8 7
  push_string "graph/white"
  syscall GraphLoad
  push_i8 12
  push_i8 7
  push_i8 0
  push_i8 0
  syscall PrimSetSprt
  push_i8 12
  push_i8 0
  syscall PrimGroupIn
  push_i8 21
  push_i16 250
  push_i16 200
  push_i8 40
  push_i16 255
  syscall ColorSet
  push_i8 13
  push_i8 0
  push_i16 420
  push_i8 20
  syscall PrimSetText
  push_i8 13
  push_i8 0
  syscall PrimGroupIn
  push_i8 0
  push_i16 200
  push_i8 64
  syscall TextBuff
  push_i8 0
  push_i8 21
  push_i8 21
  push_i8 21
  syscall TextColor
  push_i8 0
  push_i8 32
  push_i8 16
  syscall TextSize
  push_i8 0
  push_i8 0
  syscall TextSpeed
  push_i8 0
  push_string "Saved line"
  syscall TextPrint
  push_i16 1234
  pop_global 0
  push_string "kept"
  pop_global 1
  push_i8 12
  push_i8 0
  push_i8 0
  push_i16 400
  push_i16 200
  push_i16 30000
  push_i8 1
  syscall MotionMove
  push_i8 40
  pop_stack 0
move_frames:
  syscall ThreadNext
  push_stack 0
  push_i8 1
  sub
  pop_stack 0
  push_stack 0
  push_i8 0
  ne
  jz pause
  jmp move_frames
pause:
  push_i8 12
  push_i8 1
  syscall MotionPause
  syscall ThreadNext
  syscall ThreadNext
  push_i8 0
  push_string "Chapter 3"
  syscall SaveCreate
  push_i8 1
  push_string "The bridge"
  syscall SaveCreate
  push_i8 3
  push_i8 7
  syscall SaveCreate
  push_string "global0"
  push_global 0
  syscall Debmess
  push_string "global1"
  push_global 1
  syscall Debmess
  push_string "title"
  push_i8 4
  push_i8 7
  push_nil
  syscall SaveData
  push_return
  syscall Debmess
  push_string "scene"
  push_i8 5
  push_i8 7
  push_nil
  syscall SaveData
  push_return
  syscall Debmess
  push_string "year"
  push_i8 7
  push_i8 7
  push_nil
  syscall SaveData
  push_return
  syscall Debmess
  push_i8 40
  pop_stack 0
tail_frames:
  syscall ThreadNext
  push_stack 0
  push_i8 1
  sub
  pop_stack 0
  push_stack 0
  push_i8 0
  ne
  jz done
  jmp tail_frames
done:
  push_string "phase"
  push_string "done"
  syscall Debmess
  ret
)";

RunResult run_velk(const fs::path& dir, const std::string& env) { return run_offscreen_velk(dir, env); }

// The Debmess lines of a run, in order.
std::vector<std::string> debug_lines(const std::string& out) {
  std::vector<std::string> lines;
  const std::regex line(R"(DEBUG => [^\n]*)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    lines.push_back(it->str());
  return lines;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SaveProcess : public OffscreenProcessTest {
 protected:
  void SetUp() override {
    OffscreenProcessTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir_ / "graph");
    fs::create_directories(dir_ / "first");
    fs::create_directories(dir_ / "second");
    auto written = hcbasm::assemble_to_file(kScript, dir_ / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 64 * 64; ++i) rgba.insert(rgba.end(), {255, 255, 255, 255});
    const auto file =
        hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 64, 64, {rgba}));
    std::ofstream(dir_ / "graph" / "white", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
};

TEST_F(SaveProcess, ASecondRunResumesSlot7WhereTheFirstSavedIt) {
  // Nothing moves after the pause (two frames before the save), so frame 70
  // of the first run shows the scene as it stood at the save point.
  const RunResult first = run_velk(dir_, dump_env(dir_ / "first", 70, 70));
  ASSERT_EQ(first.status, 0) << first.out.substr(0, 4000);
  const fs::path slot = dir_ / "save" / "velk_s007.bin";
  ASSERT_TRUE(fs::exists(slot)) << first.out.substr(0, 4000);

  const RunResult second = run_velk(dir_, dump_env(dir_ / "second", 30, 30));
  ASSERT_EQ(second.status, 0) << second.out.substr(0, 4000);

  // The same lines from the save point on: the globals and the header.
  const auto before = debug_lines(first.out);
  const auto after = debug_lines(second.out);
  EXPECT_EQ(after, before) << second.out.substr(0, 4000);
  auto has = [&](const std::string& start) {
    return std::ranges::any_of(after, [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(has("DEBUG => global0: Int(1234)")) << ::testing::PrintToString(after);
  EXPECT_TRUE(has("DEBUG => global1: ConstString(\"kept\""));
  EXPECT_TRUE(has("DEBUG => title: String(\"Chapter 3\")"));
  EXPECT_TRUE(has("DEBUG => scene: String(\"The bridge\")"));
  EXPECT_TRUE(has("DEBUG => phase: ConstString(\"done\""));
  std::smatch year;
  const std::string joined = ::testing::PrintToString(after);
  ASSERT_TRUE(std::regex_search(joined, year, std::regex(R"(year: Int\((\d+)\))")));
  EXPECT_GE(std::stoi(year[1].str()), 2024);

  // The slot holds the header, the 200 x 150 thumbnail and the state chunk.
  const auto bytes = read_bytes(slot);
  const auto header = velk::slot_header_length(bytes);
  ASSERT_TRUE(header) << header.error().message();
  const auto chunk = velk::read_tagged_chunk(bytes, velk::kSaveStateTag, velk::kMaxChunkPayload);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(*header + 200u * 150u * 4u + (*chunk)->size() + 8u, bytes.size());

  // The loaded game's frame is the saved game's frame.
  const auto saved = Picture::load(dir_ / "first" / "frame_00070.png");
  const auto loaded = Picture::load(dir_ / "second" / "frame_00030.png");
  ASSERT_TRUE(saved) << first.out.substr(0, 4000);
  ASSERT_TRUE(loaded) << second.out.substr(0, 4000);
  ASSERT_EQ(loaded->width, saved->width);
  ASSERT_EQ(loaded->height, saved->height);
  int worst = 0;
  for (std::size_t i = 0; i < saved->rgba.size(); ++i) {
    if (i % 4 != 3) worst = std::max(worst, std::abs(int(loaded->rgba[i]) - int(saved->rgba[i])));
  }
  EXPECT_LE(worst, 1);
  // The tile is drawn and the sprite stands somewhere on its way.
  EXPECT_TRUE(loaded->near(10, 400, saved->at(10, 400), 0));
  EXPECT_FALSE(loaded->near(10, 400, {0, 0, 0}, 3));
  int left = loaded->width;
  int top = loaded->height;
  for (int y = 0; y < loaded->height; ++y) {
    for (int x = 0; x < loaded->width; ++x) {
      if (loaded->near(x, y, {255, 255, 255}, 1)) {
        left = std::min(left, x);
        top = std::min(top, y);
      }
    }
  }
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 400);
  EXPECT_LE(std::abs(top * 2 - left), 2);  // on the line from (0, 0) to (400, 200)
  EXPECT_EQ(loaded->count({255, 255, 255}, 1), 64u * 64u);
  // Text slot 0 shows its line in yellow at (420, 20).
  int text_pixels = 0;
  for (int y = 20; y < 84; ++y) {
    for (int x = 420; x < 620; ++x) text_pixels += loaded->near(x, y, {250, 200, 40}, 8) ? 1 : 0;
  }
  EXPECT_GT(text_pixels, 100);
}

// Saves and quits at once: thread 0 saves slot 5 ("Quick exit"), asks for
// the slot's title, exists flag and thumbnail in the very next step, saves
// slot 6 ("Second") and ends, which ends the program while slot 6 may still
// be being written. A second run lists slot 6 and loads slot 5, which resumes
// right after its save: the same lines follow, and the game saves and ends
// again.
const char* kQuitScript = R"(
.title "SaveQuitProbe"
.mode 5
.globals 1 1
.syscall ExitMode 1
.syscall Debmess 2
.syscall SaveCreate 2
.syscall SaveData 3
.syscall SaveThumbSize 2
.syscall Load 1
.syscall ThreadNext 0
main:
  push_i8 3
  syscall ExitMode
  push_i8 1
  push_i8 5
  push_nil
  syscall SaveData
  push_return
  jz first
  push_string "title6"
  push_i8 4
  push_i8 6
  push_nil
  syscall SaveData
  push_return
  syscall Debmess
  push_i8 5
  syscall Load
idle:
  syscall ThreadNext
  jmp idle
first:
  push_i16 200
  push_i16 150
  syscall SaveThumbSize
  push_i16 4321
  pop_global 0
  push_i8 0
  push_string "Quick exit"
  syscall SaveCreate
  push_i8 3
  push_i8 5
  syscall SaveCreate
  push_string "global0"
  push_global 0
  syscall Debmess
  push_string "title5"
  push_i8 4
  push_i8 5
  push_nil
  syscall SaveData
  push_return
  syscall Debmess
  push_string "exists5"
  push_i8 1
  push_i8 5
  push_nil
  syscall SaveData
  push_return
  syscall Debmess
  push_i8 13
  push_i8 5
  push_i8 40
  syscall SaveData
  push_i8 0
  push_string "Second"
  syscall SaveCreate
  push_i8 3
  push_i8 6
  syscall SaveCreate
  ret
)";

// A slot file read back whole: header, the 200 x 150 thumbnail and a state
// chunk that decodes.
void expect_whole_slot_file(const fs::path& path, const std::string& out) {
  const auto bytes = read_bytes(path);
  const auto header = velk::slot_header_length(bytes);
  ASSERT_TRUE(header) << path << "\n" << out.substr(0, 4000);
  const auto chunk = velk::read_tagged_chunk(bytes, velk::kSaveStateTag, velk::kMaxChunkPayload);
  ASSERT_TRUE(chunk && *chunk) << path;
  EXPECT_EQ(*header + 200u * 150u * 4u + (*chunk)->size() + 8u, bytes.size()) << path;
  EXPECT_TRUE(velk::deserialize_save_state(**chunk)) << path;
}

class SaveQuitProcess : public OffscreenProcessTest {
 protected:
  void SetUp() override {
    OffscreenProcessTest::SetUp();
    if (IsSkipped()) return;
    auto written = hcbasm::assemble_to_file(kQuitScript, dir_ / "game.hcb");
    ASSERT_TRUE(written) << written.error().alternate();
  }
};

TEST_F(SaveQuitProcess, SavesMadeJustBeforeTheEndAreWholeForTheNextRun) {
  const RunResult first = run_velk(dir_, "VELK_LOG=debug");
  ASSERT_EQ(first.status, 0) << first.out.substr(0, 4000);
  const auto before = debug_lines(first.out);
  // The step right after the save sees it: title, presence and thumbnail.
  EXPECT_EQ(before,
            (std::vector<std::string>{"DEBUG => global0: Int(4321)",
                                      "DEBUG => title5: String(\"Quick exit\")", "DEBUG => exists5: True"}))
      << first.out.substr(0, 4000);
  EXPECT_EQ(first.out.find("failed to get save thumb"), std::string::npos) << first.out.substr(0, 4000);
  EXPECT_EQ(first.out.find("render_frame"), std::string::npos) << first.out.substr(0, 4000);
  // Both slot files and the global file written at the end are whole.
  expect_whole_slot_file(dir_ / "save" / "velk_s005.bin", first.out);
  expect_whole_slot_file(dir_ / "save" / "velk_s006.bin", first.out);
  const auto global = read_bytes(dir_ / "save" / "velk_global.bin");
  const auto chunk = velk::read_tagged_chunk(global, velk::kGlobalSaveTag, velk::kMaxChunkPayload);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_TRUE(velk::deserialize_global_savedata(**chunk));

  // Another run finds slot 6 and resumes slot 5 right after its save.
  const RunResult second = run_velk(dir_, "VELK_LOG=debug");
  ASSERT_EQ(second.status, 0) << second.out.substr(0, 4000);
  std::vector<std::string> expected = {"DEBUG => title6: String(\"Second\")"};
  expected.insert(expected.end(), before.begin(), before.end());
  EXPECT_EQ(debug_lines(second.out), expected) << second.out.substr(0, 4000);
}

}  // namespace
