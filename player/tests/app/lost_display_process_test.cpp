// The X server under velk's window ends while the demo plays its music: velk
// ends with status 1 and one line that names the display, rather than in
// Xlib's exit(), whose clean-ups ran under the sound threads (OpenAL Soft
// asserted, "Aborted", status 134). What a clean end would have kept in the
// global save file is written first, standard error on a full disk or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/save_state.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

// The demo's script that also sets flag 300 once it has started (a flag kept
// only in the global save file).
std::vector<std::uint8_t> demo_setting_a_flag() {
  std::ifstream in(fs::path(VELK_SOURCE_DIR) / "examples" / "demo" / "demo.hasm");
  std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string declarations = "\n.syscall ", started = "\n    call setup\n";
  const std::size_t declared = source.find(declarations), at = source.find(started);
  if (declared == std::string::npos || at == std::string::npos) return {};
  source.insert(at + started.size(), "    push_i16 300\n    push_i8 1\n    syscall FlagSet\n");
  source.insert(declared + 1, ".syscall FlagSet 2\n");
  auto assembled = hcbasm::assemble(source);
  return assembled ? assembled->bytes : std::vector<std::uint8_t>{};
}

class LostDisplay : public ::testing::TestWithParam<bool> {};

TEST_P(LostDisplay, TheXServerEndingUnderTheWindowEndsVelkWithOneLine) {
  const bool error_output_full = GetParam();
  const fs::path demo = fs::path(VELK_BINARY_DIR) / "examples" / "demo" / "game";
  if (!fs::exists(velk_binary()) || !fs::exists(demo / "demo.hcb"))
    GTEST_SKIP() << "velk or the demo is not built";
  const fs::path work =
      fresh_dir("velk_lost_display_" + std::to_string(error_output_full) + "_" + std::to_string(::getpid()));
  // A copy of the demo: its save folder is the test's own.
  const fs::path game = work / "game";
  fs::copy(demo, game, fs::copy_options::recursive);
  fs::remove_all(game / "save");
  const std::vector<std::uint8_t> script = demo_setting_a_flag();
  ASSERT_FALSE(script.empty()) << "the demo's source no longer has the lines the test adds to";
  std::ofstream(game / "demo.hcb", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(script.data()), std::streamsize(script.size()));
  {
    XvfbSession x(work);
    if (!x.available()) GTEST_SKIP() << x.why();
    const fs::path conf = work / "alsoft.conf";
    std::ofstream(conf) << "[general]\ndrivers = wave\n[wave]\nfile = " << (work / "out.wav").string()
                        << "\n";
    x.start_velk(game,
                 {"ALSOFT_DRIVERS=wave", "ALSOFT_CONF=" + conf.string(), "XDG_RUNTIME_DIR=" + work.string()},
                 error_output_full ? fs::path("/dev/full") : fs::path());
    // The title's music has started: the sound's threads are at work.
    ASSERT_TRUE(x.wait_log("Playing BGM slot 0")) << x.log();
    ASSERT_TRUE(x.wait_log("DEBUG => demo: scene: Int(1)")) << x.log();
    x.end_server();
    const auto status = x.wait_exit();
    ASSERT_TRUE(status.has_value()) << "velk still runs without its display\n" << x.log();
    EXPECT_EQ(*status, 1) << x.log();
    EXPECT_EQ(x.log().find("Assertion"), std::string::npos) << x.log();
    // On a full disk the line is lost with its write; the status and the
    // global file are not.
    if (!error_output_full) {
      const std::string said = "the display " + x.display() +
                               " was lost: its X server ended or closed the connection, so velk ends";
      // One line: the error on standard error, not a log record besides.
      const std::size_t first = x.log().find(said);
      ASSERT_NE(first, std::string::npos) << x.log();
      EXPECT_EQ(x.log().find(said, first + 1), std::string::npos) << x.log();
      EXPECT_EQ(x.log().substr(x.log().rfind('\n', first) + 1, first - x.log().rfind('\n', first) - 1),
                "Error: ")
          << x.log();
    }
  }
  // The global save file holds the flag the script set.
  std::ifstream in(game / "save" / "velk_global.bin", std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  auto chunk = velk::read_tagged_chunk(file, velk::kGlobalSaveTag, velk::kMaxChunkPayload);
  ASSERT_TRUE(chunk && *chunk) << "no global save file after the lost display";
  auto global = velk::deserialize_global_savedata(**chunk);
  ASSERT_TRUE(global) << global.error().alternate();
  EXPECT_EQ(global->flags[300 / 8], 1 << (300 % 8));
  fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(ErrorOutput, LostDisplay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ToAFullDisk" : "ToTheLog";
                         });

}  // namespace
