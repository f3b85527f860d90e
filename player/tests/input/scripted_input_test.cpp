// The scripted test input file: every line it cannot take is reported with
// its number, its text and why, and the lines around it still count.
#include "scripted_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velk::ScriptedInput;

// Feeds ScriptedInput::load() real files, since it takes a path and not text. Each test writes a
// file, loads it and deletes it at once, then looks only at the loaded object, which keeps the
// errors and the values by frame. Loading does not stop at a bad line: errors() collects one
// message for each.
fs::path write_input(const std::string& text) {
  const fs::path path =
      fs::temp_directory_path() / ("velk_scripted_input_" + std::to_string(::getpid()) + ".txt");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // path is returned. Binary mode keeps the "\r" case as written on every platform.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(ScriptedInput, LinesItCannotTakeAreReportedOneByOne) {
  struct Case {
    const char* line;
    std::string error;  // a part of the one error, or empty for none
  };
  // Blank lines and trailing blanks or "\r" are no errors, and a key name may hold a space, as in
  // "Left Ctrl". A missing name is reported as an unknown empty one.
  const std::vector<Case> cases = {
      {"3 key down Return", ""},
      {"3 key up Left Ctrl", ""},
      {"3 key repeat space", ""},  // SDL's names in any letter case
      {"3 key down Return\r", ""},
      {"3 key down F11  ", ""},
      {"", ""},
      {"   ", ""},
      {"3 button down left 10 20", ""},
      {"4 close", ""},
      {"3 key down Retrun", "line 1: unknown key name \"Retrun\""},
      {"3 key down", "line 1: unknown key name \"\""},
      {"3 key dwn Return", "line 1: unknown key direction \"dwn\" (down, up or repeat)"},
      {"3 clik", "line 1: unknown event \"clik\""},
      {"key down Return", "line 1: not \"FRAME WHAT ...\""},
      {"7 scale", "line 1: no scale factor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const fs::path path = write_input(std::string(c.line) + "\n");
    const ScriptedInput input = ScriptedInput::load(path.string(), 1);
    fs::remove(path);
    if (c.error.empty()) {
      // The streamed front() is evaluated only when the expectation fails, that is, when there is
      // an error to show.
      EXPECT_TRUE(input.errors().empty()) << input.errors().front();
      continue;
    }
    ASSERT_EQ(input.errors().size(), 1u);
    const std::string& error = input.errors().front();
    // rfind() with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(error.rfind("VELK_INPUT_SCRIPT " + path.string() + " ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("the line \"") + c.line + "\" is skipped"), std::string::npos) << error;
  }
}

// The lines are numbered in the file, and a bad one costs only itself.
TEST(ScriptedInput, ABadLineKeepsTheOthers) {
  const fs::path path = write_input("1 scale 2\n2 key down Retrun\n\n4 key down Escpe\n5 scale 3\n");
  const ScriptedInput input = ScriptedInput::load(path.string(), 1);
  fs::remove(path);
  ASSERT_EQ(input.errors().size(), 2u);
  EXPECT_NE(input.errors()[0].find("line 2: unknown key name \"Retrun\""), std::string::npos);
  EXPECT_NE(input.errors()[1].find("line 4: unknown key name \"Escpe\""), std::string::npos);
  EXPECT_EQ(input.scale_at(1), 2.0);
  EXPECT_EQ(input.scale_at(5), 3.0);
}

TEST(ScriptedInput, AFileThatCannotBeReadIsReported) {
  const fs::path missing = fs::temp_directory_path() / "velk_no_such_input_file.txt";
  const ScriptedInput input = ScriptedInput::load(missing.string(), 1);
  // An unreadable file does not throw; it leaves an object with this one error.
  ASSERT_EQ(input.errors().size(), 1u);
  EXPECT_EQ(input.errors().front(),
            "VELK_INPUT_SCRIPT " + missing.string() + ": the file cannot be read; no input is pushed");
  EXPECT_TRUE(ScriptedInput::load("", 1).errors().empty());
}

}  // namespace
