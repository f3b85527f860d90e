// The X server under velk's window ends while the demo plays its music: velk
// ends with status 1 and one line that names the display, rather than in
// Xlib's exit(), whose clean-ups ran under the sound threads (OpenAL Soft
// asserted, "Aborted", status 134).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velk::process_test;

TEST(LostDisplay, TheXServerEndingUnderTheWindowEndsVelkWithOneLine) {
  const fs::path game = fs::path(VELK_BINARY_DIR) / "examples" / "demo" / "game";
  if (!fs::exists(velk_binary()) || !fs::exists(game / "demo.hcb"))
    GTEST_SKIP() << "velk or the demo is not built";
  const fs::path work = fresh_dir("velk_lost_display_" + std::to_string(::getpid()));
  {
    XvfbSession x(work);
    if (!x.available()) GTEST_SKIP() << x.why();
    const fs::path conf = work / "alsoft.conf";
    std::ofstream(conf) << "[general]\ndrivers = wave\n[wave]\nfile = " << (work / "out.wav").string()
                        << "\n";
    x.start_velk(game,
                 {"ALSOFT_DRIVERS=wave", "ALSOFT_CONF=" + conf.string(), "XDG_RUNTIME_DIR=" + work.string()});
    // The title's music has started: the sound's threads are at work.
    ASSERT_TRUE(x.wait_log("Playing BGM slot 0")) << x.log();
    ASSERT_TRUE(x.wait_log("DEBUG => demo: scene: Int(1)")) << x.log();
    x.end_server();
    const auto status = x.wait_exit();
    ASSERT_TRUE(status.has_value()) << "velk still runs without its display\n" << x.log();
    EXPECT_EQ(*status, 1) << x.log();
    const std::string said =
        "the display " + x.display() + " was lost: its X server ended or closed the connection, so velk ends";
    // One line: the error on standard error, not a log record besides.
    const std::size_t first = x.log().find(said);
    ASSERT_NE(first, std::string::npos) << x.log();
    EXPECT_EQ(x.log().find(said, first + 1), std::string::npos) << x.log();
    EXPECT_EQ(x.log().substr(x.log().rfind('\n', first) + 1, first - x.log().rfind('\n', first) - 1),
              "Error: ")
        << x.log();
    EXPECT_EQ(x.log().find("Assertion"), std::string::npos) << x.log();
  }
  fs::remove_all(work);
}

}  // namespace
