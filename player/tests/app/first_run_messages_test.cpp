// What a new user meets first, through the real program: the messages for a
// missing or misplaced game directory, a file that only looks like a script, a
// script cut short, no display (none, one that does not run, one that refuses
// velk), a pack file cut short or with flipped bits (in its images or its
// header), a sound loaded as an image, unknown diagnostic switches, and a log
// written to a file (no colour codes).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hcbasm/assembler.hpp"
#include "hzc1_writer.hpp"
#include "packtool/pack_writer.hpp"
#include "xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;

using velk::process_test::RunResult;
using velk::process_test::velk_binary;

constexpr const char* kHint = "Run with --project-dir GAME_DIR (or --help)";

// velk's standard error (`stderr_only`) or both outputs, never a user's
// JXT_BASE_PATH.
RunResult run_velk(const std::string& args, bool stderr_only) {
  return velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
      fs::temp_directory_path(), "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null env -u JXT_BASE_PATH", 60,
      args + (stderr_only ? " 2>&1 >/dev/null" : " 2>&1")));
}

class FirstRunMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(velk_binary())) GTEST_SKIP() << "velk binary not built: " << velk_binary();
    dir_ = velk::process_test::fresh_dir(
        "velk_first_run_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
        "_" + std::to_string(::getpid()));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  fs::path dir_;
};

// A small HZC1 image: 16 x 16 of one opaque colour.
std::vector<std::uint8_t> small_image(std::uint8_t shade) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), {shade, 40, 80, 255});
  return hzc1tool::write(hzc1tool::from_rgba_frames(hzc1tool::Kind::Single32Bit, 16, 16, {rgba}));
}

// How many times `text` occurs in `out`.
std::size_t occurrences(const std::string& out, const std::string& text) {
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

constexpr const char* kDamaged = "the pack is damaged; copy it again from the game's original files";

// The start-up errors: the Part's text first, then one line that helps.
TEST_F(FirstRunMessages, StartUpErrorsSayWhatToDo) {
  {
    std::ofstream text(dir_ / "game.hcb", std::ios::binary);
    text << "this is not a script\r\n";  // 22 bytes; "this" read as the header offset
  }
  // A script cut inside its syscall table, as a copy that stopped short leaves it.
  const fs::path cut_dir = dir_ / "cut";
  fs::create_directories(cut_dir);
  {
    auto whole = hcbasm::assemble(".title \"Cut\"\n.syscall ExitMode 1\nmain:\n  ret\n");
    ASSERT_TRUE(whole) << whole.error().alternate();
    std::ofstream cut(cut_dir / "game.hcb", std::ios::binary);
    cut.write(reinterpret_cast<const char*>(whole->bytes.data()), std::streamsize(whole->bytes.size() - 6));
  }
  const std::string missing = (dir_ / "nope").string();
  const std::string exe_dir = velk_binary().parent_path().string();
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string expected;  // standard error, whole, or (when `exact` is false) a part of it
    bool exact;
    bool hint;
  };
  const std::vector<Case> cases = {
      {"no arguments", "", 1,
       "Error: No hcb/bch file found in the game directory: " + exe_dir + "\n" + kHint + "\n", true, true},
      {"missing folder", "--project-dir '" + missing + "'", 1,
       "Error: No hcb/bch file found in the game directory: " + missing +
           "\n\nCaused by:\n    the folder does not exist\n",
       true, false},
      // One hint each: the option for a bare folder, --help for an unknown option.
      {"positional folder", "'" + dir_.string() + "'", 2,
       "The following argument was not expected: " + dir_.string() + "\n" + kHint + "\n", true, true},
      {"unknown option", "--bogus", 2,
       "The following argument was not expected: --bogus\nRun with --help for more information.\n", true,
       false},
      {"text file as script", "--project-dir '" + dir_.string() + "'", 1,
       "Error: load script " + (dir_ / "game.hcb").string() +
           "\n\nCaused by:\n    0: read the header at 0x73696874\n    1: offset out of bounds\n    2: header "
           "offset "
           "0x73696874 is beyond the end of the 22-byte file: not a compiled script?\n",
       true, false},
      {"script cut short", "--project-dir '" + cut_dir.string() + "'", 1,
       "Error: load script " + (cut_dir / "game.hcb").string() +
           ": the script file is damaged; copy it again from the game's original files\n\nCaused by:\n    0: "
           "read syscall 0 of 1 at 0x",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = run_velk(c.args, true);
    EXPECT_EQ(run.status, c.status) << run.out;
    if (c.exact) {
      EXPECT_EQ(run.out, c.expected);
    } else {
      EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    }
    EXPECT_EQ(run.out.find(kHint) != std::string::npos, c.hint) << run.out;
  }
}

// An X server's file of cookies (the Xauthority format): one
// MIT-MAGIC-COOKIE-1 for any display. An Xvfb started with "-auth" on it lets
// in only clients that send that cookie.
void write_cookie_file(const fs::path& path) {
  std::string entry;
  auto field = [&](const std::string& bytes) {
    entry += char(bytes.size() >> 8);
    entry += char(bytes.size() & 0xFF);
    entry += bytes;
  };
  entry += "\xFF\xFF";  // FamilyWild
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field("0123456789abcdef");
  std::ofstream(path, std::ios::binary) << entry;
}

// Without a display SDL would fall back to its offscreen driver and the game
// would play unseen for ever: velk ends at once with status 1 and says what to
// do, unless that driver was asked for. A display that is named is asked why it
// could not be used, and the message gives its server's answer: no X server on
// display :999, an Xvfb that refuses clients without its cookie, or both an X
// and a Wayland display that cannot be used. The sound device is opened only
// once there is a display: the sound libraries (OpenAL Soft's ALSA lines,
// velk's no-device warning) never speak before the message, and here not at
// all.
TEST_F(FirstRunMessages, NoDisplayEndsAtStartUpUnlessOffscreenWasAsked) {
  auto script = hcbasm::assemble_to_file(R"(
.title "No display"
.syscall ExitMode 1
.syscall AudioPlay 4
main:
  push_i8 3
  syscall ExitMode
  ret
)",
                                         dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  const fs::path cookie = dir_ / "cookie";
  write_cookie_file(cookie);
  velk::process_test::XvfbSession locked(dir_, {"-auth", cookie.string()});
  if (!locked.available()) GTEST_SKIP() << locked.why();
  const std::string refused = locked.display();
  constexpr std::string_view kPlaySh = " (scripts/play.sh plays velk's bundled demo without a display)";
  const std::string caused = "\n\nCaused by:\n    SDL found no display it could open (DISPLAY ";
  const std::string no_name =
      "Error: no display: set DISPLAY, or run scripts/play.sh for a headless run with frames and sound "
      "recorded" +
      caused;
  const std::string authorization = "\"Authorization required, but no authorization protocol specified\"";
  const std::string cookie_advice =
      "velk may not use it without its cookie: run velk as the user who started that display, or point "
      "XAUTHORITY at the display's cookie file";
  struct Case {
    const char* name;
    std::string env;  // after SDL_VIDEODRIVER, DISPLAY and WAYLAND_DISPLAY are removed
    int status;
    std::string expected;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"no DISPLAY", "", 1,
       no_name + "unset, WAYLAND_DISPLAY unset) and fell back to its \"offscreen\" driver"},
      // Named back, with what the system said; setting DISPLAY would not help.
      {"a DISPLAY no server answers", "DISPLAY=:999", 1,
       "Error: no display: no server answers at the X display :999 (/tmp/.X11-unix/X999: No such file or "
       "directory); is its server running?" +
           std::string(kPlaySh) + caused + "\":999\", WAYLAND_DISPLAY unset)"},
      {"a DISPLAY that refuses velk", "DISPLAY=" + refused, 1,
       "Error: no display: the X display " + refused + " refused the connection: " + authorization + "; " +
           cookie_advice + std::string(kPlaySh) + caused + "\"" + refused + "\", WAYLAND_DISPLAY unset)"},
      {"two displays", "DISPLAY=" + refused + " WAYLAND_DISPLAY=wayland-velk-none", 1,
       "Error: no display: neither display can be used: the X display " + refused +
           " refused the connection: " + authorization +
           "; and no server answers at the Wayland display wayland-velk-none (/tmp/wayland-velk-none: No "
           "such "
           "file or directory). For " +
           refused + ", " + cookie_advice + "; for wayland-velk-none, is its server running?" +
           std::string(kPlaySh) + caused + "\"" + refused + "\", WAYLAND_DISPLAY \"wayland-velk-none\")"},
      {"an empty DISPLAY", "DISPLAY=", 1, no_name + "\"\", WAYLAND_DISPLAY unset)"},
      {"offscreen asked for", "SDL_VIDEODRIVER=offscreen ALSOFT_DRIVERS=null", 0, ""},
      {"offscreen among others, in capitals", "SDL_VIDEODRIVER=x11,OFFSCREEN ALSOFT_DRIVERS=null", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run is bounded by `timeout` (status 124): a velk that plays unseen
    // never ends by itself. OpenAL Soft is left to find a device of its own.
    const RunResult run = velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
        dir_,
        "SDL_AUDIODRIVER=dummy XAUTHORITY=/nonexistent env -u SDL_VIDEODRIVER -u DISPLAY -u WAYLAND_DISPLAY "
        "-u ALSOFT_DRIVERS -u ALSOFT_CONF " +
            c.env,
        60, "--project-dir '" + dir_.string() + "' 2>&1"));
    EXPECT_EQ(run.status, c.status) << run.out;
    if (c.expected.empty()) continue;
    const std::size_t error = run.out.find("Error: ");
    ASSERT_NE(error, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(error, c.expected.size()), c.expected) << run.out;
    for (const char* sound : {"ALSA lib", "AL lib", "audio output", "velk_audio"})
      EXPECT_EQ(run.out.find(sound), std::string::npos) << sound << "\n" << run.out;
  }
}

// A listening socket on 127.0.0.1 at a free port of 6000 and above: an X
// display "127.0.0.1:N" whose server the test plays.
class LoopbackDisplay {
 public:
  LoopbackDisplay() {
    for (int number = 900; number < 1400 && fd_ < 0; ++number) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(std::uint16_t(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 8) == 0) {
        fd_ = fd;
        number_ = number;
      } else {
        ::close(fd);
      }
    }
  }
  ~LoopbackDisplay() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackDisplay(const LoopbackDisplay&) = delete;
  LoopbackDisplay& operator=(const LoopbackDisplay&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::string name() const { return "127.0.0.1:" + std::to_string(number_); }

 private:
  int fd_ = -1;
  int number_ = 0;
};

// A server that takes every connection and answers each with a success reply
// a byte every 100 ms, until `stop`.
void trickle(int listener, const std::atomic<bool>& stop) {
  const std::string reply = std::string("\x01\0\x0B\0\0\0\x00\x10", 8) + std::string(0x1000 * 4, '\0');
  std::vector<std::pair<int, std::size_t>> clients;  // each one's socket and bytes sent
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) clients.emplace_back(fd, 0);
    }
    for (auto& [fd, sent] : clients) {
      if (sent < reply.size() && ::send(fd, reply.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sent;
    }
  }
  for (const auto& client : clients) ::close(client.first);
}

// Xlib waits without end inside SDL's start-up for a server that took the
// connection and never answers, or answers a byte now and then, and for a
// cookie file that never ends (/dev/zero) or that no one writes (a named
// pipe): velk ends within a few seconds all the same, with status 1 and one
// line that names the display.
TEST_F(FirstRunMessages, ADisplayThatNeverAnswersEndsVelkWithinSeconds) {
  auto script = hcbasm::assemble_to_file(
      ".title \"Silent\"\n.syscall ExitMode 1\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\n  ret\n",
      dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  LoopbackDisplay silent, trickling;
  if (!silent.ok() || !trickling.ok()) GTEST_SKIP() << "no free loopback port";
  velk::process_test::XvfbSession x(dir_);
  if (!x.available()) GTEST_SKIP() << x.why();
  const fs::path fifo = dir_ / "cookies";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> stop = false;
  std::thread server([&] { trickle(trickling.fd(), stop); });
  const std::string no_answer = "took the connection but gave no answer in 3 s; is its server running?";
  const std::string cookie = "not a file of cookies; point XAUTHORITY at the display's cookie file";
  struct Case {
    const char* name;
    std::string display, xauthority, line;
  };
  const std::vector<Case> cases = {
      {"silent", silent.name(), "/nonexistent", "the X display " + silent.name() + " " + no_answer},
      {"a byte at a time", trickling.name(), "/nonexistent",
       "the X display " + trickling.name() + " " + no_answer},
      {"cookies from /dev/zero", x.display(), "/dev/zero",
       "the X display " + x.display() +
           " kept velk waiting: X reads the display's cookie from /dev/zero, which "
           "is a character device, " +
           cookie},
      {"cookies from a pipe no one writes", x.display(), fifo.string(),
       "the X display " + x.display() + " kept velk waiting: X reads the display's cookie from " +
           fifo.string() + ", which is a named pipe, " + cookie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
        dir_,
        "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null env -u SDL_VIDEODRIVER -u WAYLAND_DISPLAY DISPLAY=" +
            c.display + " XAUTHORITY='" + c.xauthority + "'",
        60, "--project-dir '" + dir_.string() + "' 2>&1 >/dev/null"));
    EXPECT_EQ(run.status, 1) << run.out;
    const std::size_t error = run.out.find("Error: ");
    ASSERT_NE(error, std::string::npos) << run.out;
    const std::string line = run.out.substr(error, run.out.find('\n', error) - error);
    EXPECT_EQ(line, "Error: no display: " + c.line +
                        " (scripts/play.sh plays velk's bundled demo without a display)");
    EXPECT_EQ(run.out.substr(error + line.size()), "\n") << "one line: " << run.out;
  }
  stop = true;
  server.join();
}

// A server that refuses every client with 256 KiB of escape sequences (an
// Authenticate reply of the largest length): neither libxcb, which writes a
// refusing server's words to standard error, nor velk's own line puts them on
// the terminal as they came or whole.
TEST_F(FirstRunMessages, AHostileServersWordsArePrintableAndShort) {
  auto script = hcbasm::assemble_to_file(
      ".title \"Hostile\"\n.syscall ExitMode 1\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\n  ret\n",
      dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  LoopbackDisplay hostile;
  if (!hostile.ok()) GTEST_SKIP() << "no free loopback port";
  std::string words;
  while (words.size() < 0xFFFF * 4) words += "\x1b[31mEVIL\x07";
  words.resize(0xFFFF * 4);
  const std::string reply = std::string("\x02\0\0\0\0\0\xFF\xFF", 8) + words;
  std::atomic<bool> stop = false;
  std::thread server([&] {
    while (!stop) {
      pollfd p{hostile.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(hostile.fd(), nullptr, nullptr);
      if (fd < 0) continue;
      std::array<char, 512> request{};
      ::recv(fd, request.data(), request.size(), 0);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  const RunResult run = velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
      dir_,
      "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null XAUTHORITY=/nonexistent env -u SDL_VIDEODRIVER -u "
      "WAYLAND_DISPLAY DISPLAY=" +
          hostile.name(),
      60, "--project-dir '" + dir_.string() + "' 2>&1"));
  stop = true;
  server.join();
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("Error: no display: the X display " + hostile.name() +
                         " refused the connection: \"\\x1b[31mEVIL\\x07"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  std::size_t longest = 0;
  for (std::size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
    longest = std::max(longest, end - at);
  EXPECT_LT(longest, 1000u);
}

// An X server with no client left resets itself and turns away whoever
// connects meanwhile: velk's own check of the display, beside SDL's
// connection, must not be that last client. xvfb-run's server resets so
// (play.sh's and the other tests' do not); velk is its only client, three
// times over.
TEST_F(FirstRunMessages, ADisplayThatResetsWhenItsLastClientLeavesStillOpens) {
  if (std::system("command -v xvfb-run >/dev/null && command -v xauth >/dev/null") != 0)
    GTEST_SKIP() << "xvfb-run or xauth not installed";
  auto script = hcbasm::assemble_to_file(
      ".title \"Reset\"\n.syscall ExitMode 1\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\n  ret\n",
      dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  const std::string velk =
      "env -u SDL_VIDEODRIVER -u WAYLAND_DISPLAY SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null "
      "XDG_RUNTIME_DIR=/tmp timeout 60 '" +
      velk_binary().string() + "' --project-dir '" + dir_.string() + "'";
  const RunResult run = velk::process_test::run_shell(
      "cd '" + dir_.string() +
      "' && xvfb-run -a -s '-screen 0 800x600x24 -nolisten tcp' sh -c \"for i in 1 2 3; "
      "do " +
      velk + " || exit \\$?; done\" 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("no display"), std::string::npos) << run.out;
}

// A pack cut in half mounts with one warning that names it and how many entries
// are cut; the game runs on, an entry it holds whole loads, and the cut one
// gives the entry error with the pack's path. The log, written to a pipe,
// carries no colour codes.
TEST_F(FirstRunMessages, PackCutInHalfIsNamedAtMount) {
  velk::packtool::PackWriter pack;
  const std::vector<std::uint8_t> image = small_image(200);
  pack.add("whole", std::string(image.begin(), image.end()));
  pack.add("cut", std::string(4000, 'b'));
  std::vector<std::uint8_t> bytes = pack.build();
  bytes.resize(bytes.size() / 2 + 100);  // "whole" stays whole, "cut" loses its end
  {
    std::ofstream out(dir_ / "data.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto script = hcbasm::assemble_to_file(R"(
.title "Cut pack"
.syscall ExitMode 1
.syscall GraphLoad 2
main:
  push_i8 1
  push_string "data/whole"
  syscall GraphLoad
  push_i8 2
  push_string "data/cut"
  syscall GraphLoad
  push_i8 3
  syscall ExitMode
  ret
)",
                                         dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  RunResult run = run_velk("--project-dir '" + dir_.string() + "'", false);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string pack_path = (dir_ / "data.bin").string();
  const std::string warning = "pack " + pack_path + " is cut short: 1 of its 2 entries run past its end (" +
                              std::to_string(bytes.size()) + " bytes)";
  const auto first = run.out.find(warning);
  EXPECT_NE(first, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(warning, first + 1), std::string::npos) << "one warning per pack: " << run.out;
  EXPECT_NE(run.out.find("pack entry out of range: data/cut "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(in " + pack_path + ")"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("pack entry out of range: data/whole"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\x1b["), std::string::npos) << "colour codes in a piped log";
  // The entry that failed, named with its pack; the pack reported damaged once.
  EXPECT_NE(run.out.find("syscall error: load image cut from pack " + pack_path), std::string::npos)
      << run.out;
  EXPECT_EQ(occurrences(run.out, kDamaged), 1u) << run.out;
}

// Flipped bits in a pack's images, or an image cut short (a bad copy): the game
// runs on; every image
// that fails names itself and the pack file, and the first failure says once
// that the pack is damaged and what to do, with the decoder's reason.
TEST_F(FirstRunMessages, PackWithFlippedBitsIsReportedDamagedOnce) {
  std::vector<std::uint8_t> bad_header = small_image(10), bad_data = small_image(20);
  constexpr std::size_t kPayload = 12 + 32;  // the zlib stream after the HZC1 and NVSG headers
  bad_header[kPayload] ^= 0xFF;
  bad_data.resize(kPayload + 6);  // the image's own bytes cut short
  velk::packtool::PackWriter pack;
  for (const auto& [name, bytes] :
       {std::pair{"good", small_image(30)}, std::pair{"Title", bad_header}, std::pair{"button", bad_data}}) {
    pack.add(name, std::string(bytes.begin(), bytes.end()));
  }
  write("graph.bin", pack.build());
  auto script = hcbasm::assemble_to_file(R"(
.title "Flipped bits"
.syscall ExitMode 1
.syscall GraphLoad 2
.syscall Debmess 2
main:
  push_i8 1
  push_string "graph/good"
  syscall GraphLoad
  push_i8 2
  push_string "graph/title"
  syscall GraphLoad
  push_i8 3
  push_string "graph/button"
  syscall GraphLoad
  push_i8 4
  push_string "graph/title"
  syscall GraphLoad
  push_string "loaded"
  push_i8 4
  syscall Debmess
  push_i8 3
  syscall ExitMode
  ret
)",
                                         dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  RunResult run = run_velk("--project-dir '" + dir_.string() + "'", false);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("DEBUG => loaded: Int(4)"), std::string::npos) << run.out;
  const std::string pack_path = (dir_ / "graph.bin").string();
  const std::string title = "load image title from pack " + pack_path;
  const std::string button = "load image button from pack " + pack_path;
  EXPECT_EQ(occurrences(run.out, kDamaged), 1u) << run.out;
  // The report comes at the first failure, in one line with its reason.
  const auto damaged = run.out.find(kDamaged);
  const auto line = run.out.rfind('\n', damaged) + 1;
  const std::string report = run.out.substr(line, damaged - line);
  EXPECT_NE(report.find(title + ": "), std::string::npos) << run.out;
  EXPECT_NE(report.find("incorrect header check"), std::string::npos) << run.out;
  EXPECT_LT(damaged, run.out.find("syscall error: " + button)) << run.out;
  EXPECT_EQ(occurrences(run.out, "syscall error: " + title), 2u) << run.out;
  EXPECT_EQ(occurrences(run.out, "syscall error: " + button), 1u) << run.out;
  EXPECT_EQ(occurrences(run.out, "syscall error:"), 3u) << run.out;
}

// A pack whose header bytes are flipped (its entry count): its index cannot be
// read, so it is skipped. One line says that it is damaged and what to do; each
// image the script then asks of its folder says that the pack was skipped as
// damaged, never that there is no pack for the folder.
TEST_F(FirstRunMessages, PackWithFlippedHeaderIsReportedDamagedOnce) {
  velk::packtool::PackWriter pack;
  for (const char* name : {"title", "button", "rule"}) {
    const std::vector<std::uint8_t> image = small_image(50);
    pack.add(name, std::string(image.begin(), image.end()));
  }
  std::vector<std::uint8_t> bytes = pack.build();
  for (std::size_t i = 0; i < 4; ++i) bytes[i] ^= 0xFF;
  write("graph.bin", bytes);
  auto script = hcbasm::assemble_to_file(R"(
.title "Flipped header"
.syscall ExitMode 1
.syscall GraphLoad 2
main:
  push_i8 1
  push_string "graph/title"
  syscall GraphLoad
  push_i8 2
  push_string "graph/button"
  syscall GraphLoad
  push_i8 3
  push_string "graph/rule"
  syscall GraphLoad
  push_i8 3
  syscall ExitMode
  ret
)",
                                         dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  RunResult run = run_velk("--project-dir '" + dir_.string() + "'", false);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string pack_path = (dir_ / "graph.bin").string();
  const std::string damaged =
      "pack " + pack_path + " is damaged: its index cannot be read (unexpected end of pack";
  const std::string advice = "copy it again from the game's original files";
  EXPECT_EQ(occurrences(run.out, advice), 1u) << run.out;
  const auto said = run.out.find(damaged);
  ASSERT_NE(said, std::string::npos) << run.out;
  const std::string line = run.out.substr(said, run.out.find('\n', said) - said);
  EXPECT_NE(line.find(advice), std::string::npos) << "the advice on the same line: " << run.out;
  EXPECT_EQ(run.out.find("pack not found"), std::string::npos) << run.out;
  for (const char* name : {"title", "button", "rule"}) {
    const std::string lookup =
        "syscall error: graph/" + std::string(name) + ": pack " + pack_path + " was skipped as damaged\n";
    EXPECT_EQ(occurrences(run.out, lookup), 1u) << run.out;
    EXPECT_LT(said, run.out.find(lookup)) << run.out;
  }
}

// A sound stored in the images' pack and loaded as an image: the pack is whole,
// so the message says that the entry is not an image velk reads, and what it
// is, not that the pack is damaged. An image of the same pack with flipped bits
// still reports the pack damaged, once.
TEST_F(FirstRunMessages, ASoundLoadedAsAnImageIsNotCalledDamage) {
  std::string wav = "RIFF";
  wav +=
      std::string("\x24\x00\x00\x00", 4) + "WAVEfmt " + std::string(28, '\0') + "data" + std::string(4, '\0');
  std::vector<std::uint8_t> flipped = small_image(10);
  flipped[12 + 32] ^= 0xFF;  // the zlib stream after the HZC1 and NVSG headers
  velk::packtool::PackWriter pack;
  pack.add("sound", wav);
  pack.add("title", std::string(flipped.begin(), flipped.end()));
  write("graph.bin", pack.build());
  auto script = hcbasm::assemble_to_file(R"(
.title "Wrong kind"
.syscall ExitMode 1
.syscall GraphLoad 2
main:
  push_i8 1
  push_string "graph/Sound"
  syscall GraphLoad
  push_i8 2
  push_string "graph/title"
  syscall GraphLoad
  push_i8 3
  syscall ExitMode
  ret
)",
                                         dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  RunResult run = run_velk("--project-dir '" + dir_.string() + "'", false);
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string pack_path = (dir_ / "graph.bin").string();
  EXPECT_EQ(occurrences(run.out, "syscall error: graph/Sound in pack " + pack_path +
                                     " is not an image velk reads: it is a WAV sound, not an HZC1 image\n"),
            1u)
      << run.out;
  EXPECT_EQ(occurrences(run.out, kDamaged), 1u) << run.out;
  const auto damaged = run.out.find(kDamaged);
  const std::string line =
      run.out.substr(run.out.rfind('\n', damaged) + 1, damaged - run.out.rfind('\n', damaged));
  EXPECT_NE(line.find("load image title from pack " + pack_path), std::string::npos) << run.out;
}

// A diagnostic switch set to a value velk does not know is not dropped in
// silence: one warning for each, naming the values it takes; the words it
// knows still count.
TEST_F(FirstRunMessages, UnknownLogAndTraceValuesWarnOnce) {
  auto script = hcbasm::assemble_to_file(
      ".title \"Switches\"\n.syscall ExitMode 1\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\n  ret\n",
      dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  const std::string log_warning =
      "VELK_LOG=\"bogus\" is not a log level; it takes off, error, warn, info, debug or trace (in any letter "
      "case), so velk's own lines stay at info";
  const std::string trace_warning =
      "VELK_TRACE: the words \"prims\", \"Bogus\" name no area, so they are ignored; it takes vm, sc or "
      "syscall, prim, tree or prim_tree, motion, render, all";
  struct Case {
    const char* name;
    std::string env;
    std::size_t log_warnings, trace_warnings;
  };
  auto run_with = [&](const std::string& env) {
    return velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
        dir_, "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null env -u VELK_LOG -u VELK_TRACE " + env, 60,
        "--project-dir '" + dir_.string() + "' 2>&1"));
  };
  const std::vector<Case> cases = {
      {"both unknown", "VELK_LOG=bogus VELK_TRACE='vm, prims;Bogus'", 1, 1},
      {"both known", "VELK_LOG=DEBUG VELK_TRACE=render", 0, 0},
      {"empty", "VELK_LOG= VELK_TRACE=", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = run_with(c.env);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(occurrences(run.out, log_warning), c.log_warnings) << run.out;
    EXPECT_EQ(occurrences(run.out, trace_warning), c.trace_warnings) << run.out;
    EXPECT_EQ(occurrences(run.out, "is not a log level"), c.log_warnings) << run.out;
    EXPECT_EQ(occurrences(run.out, "VELK_TRACE:"), c.trace_warnings) << run.out;
  }
  // An unknown word beside "vm" leaves the VM's tracing on.
  RunResult traced = run_with("VELK_TRACE='vm, prims;Bogus'");
  EXPECT_NE(traced.out.find("velk::trace"), std::string::npos) << traced.out;
  // Escape sequences and a word of 5000 letters: the warnings show them
  // printable and short (the log, written to a pipe, has no colour codes).
  RunResult hostile = run_with(
      "VELK_LOG=\"$(printf '\\033]0;title\\007')\" VELK_TRACE=\"$(printf "
      "'\\033[2J, red\\033[31m ')" +
      std::string(5000, 'w') + "\"");
  EXPECT_EQ(hostile.status, 0) << hostile.out;
  EXPECT_EQ(hostile.out.find('\x1b'), std::string::npos) << hostile.out;
  EXPECT_NE(hostile.out.find("VELK_LOG=\"\\x1b]0;title\\x07\" is not a log level"), std::string::npos)
      << hostile.out;
  EXPECT_NE(hostile.out.find("the words \"\\x1b[2J\", \"red\\x1b[31m\", \"www"), std::string::npos)
      << hostile.out;
  EXPECT_NE(hostile.out.find("(5000 bytes in all)"), std::string::npos) << hostile.out;
  std::size_t longest = 0;
  for (std::size_t at = 0, end; (end = hostile.out.find('\n', at)) != std::string::npos; at = end + 1)
    longest = std::max(longest, end - at);
  EXPECT_LT(longest, 1000u) << hostile.out;
}

}  // namespace
