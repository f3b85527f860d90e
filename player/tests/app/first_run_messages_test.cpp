// What a new user meets first, through the real program: the messages for a
// missing or misplaced game directory, a file that only looks like a script, a
// script cut short, no display (none, one that does not run, one that refuses
// velk, one that never answers whole), a display that answers late, a pack
// file cut short or with flipped bits (in its images or its
// header), a sound loaded as an image, unknown diagnostic switches, and a log
// written to a file (no colour codes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "display/listeners.hpp"
#include "hcbasm/assembler.hpp"
#include "hzc1_writer.hpp"
#include "packtool/pack_writer.hpp"
#include "xlib_calls.hpp"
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
// would play unseen for ever: velk ends at once with status 1 and one line on
// standard error that says what to do, unless that driver was asked for. A
// display that is named is asked why it could not be used, and the line gives
// its server's answer: no X server on display :999, an Xvfb that refuses
// clients without its cookie, or both an X and a Wayland display that cannot
// be used; the window libraries' own words (Xlib's, the Wayland library's)
// would only repeat it and are not shown. The largest display number a server
// can have is asked as any other; a larger one is no display's. The sound
// device is opened only once there is a display: the sound libraries (OpenAL
// Soft's ALSA lines, velk's no-device warning) never speak before the
// message, and here not at all.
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
  const std::string play_sh = " (scripts/play.sh plays velk's bundled demo without a display)";
  const std::string no_name =
      "Error: no display: set DISPLAY, or run scripts/play.sh for a headless run with frames and sound "
      "recorded";
  const std::string authorization = "\"Authorization required, but no authorization protocol specified\"";
  const std::string cookie_advice =
      "velk may not use it without its cookie: run velk as the user who started that display, or point "
      "XAUTHORITY at the display's cookie file";
  struct Case {
    const char* name;
    std::string env;  // after SDL_VIDEODRIVER, DISPLAY and WAYLAND_DISPLAY are removed
    int status;
    std::string expected;  // standard error, whole
  };
  const std::vector<Case> cases = {
      // Without XDG_RUNTIME_DIR too, as a bare session starts: the Wayland
      // library's complaint about it is not shown.
      {"no DISPLAY", "-u XDG_RUNTIME_DIR", 1, no_name},
      // Named back, with what the system said; setting DISPLAY would not help.
      {"a DISPLAY no server answers", "DISPLAY=:999", 1,
       "Error: no display: no server answers at the X display :999 (/tmp/.X11-unix/X999: No such file or "
       "directory); is its server running?" +
           play_sh},
      {"the largest display number", "DISPLAY=:2147483647", 1,
       "Error: no display: no server answers at the X display :2147483647 (/tmp/.X11-unix/X2147483647: No "
       "such file or directory); is its server running?" +
           play_sh},
      {"a display number no server can have", "DISPLAY=:2147483648", 1,
       "Error: no display: SDL could not open the X display :2147483648: X takes "
       "[protocol/][host]:number[.screen] with numbers up to 2147483647, or a socket's path" +
           play_sh},
      {"a DISPLAY that refuses velk", "-u XDG_RUNTIME_DIR DISPLAY=" + refused, 1,
       "Error: no display: the X display " + refused + " refused the connection: " + authorization + "; " +
           cookie_advice + play_sh},
      {"two displays", "DISPLAY=" + refused + " WAYLAND_DISPLAY=wayland-velk-none", 1,
       "Error: no display: neither display can be used: the X display " + refused +
           " refused the connection: " + authorization +
           "; and no server answers at the Wayland display wayland-velk-none (/tmp/wayland-velk-none: No "
           "such file or directory). For " +
           refused + ", " + cookie_advice + "; for wayland-velk-none, is its server running?" + play_sh},
      {"an empty DISPLAY", "DISPLAY=", 1, no_name},
      // X11 asked for and not to be had: the same line as without asking.
      {"X11 asked for, no DISPLAY", "SDL_VIDEODRIVER=x11", 1, no_name},
      {"X11 asked for, a DISPLAY no server answers", "SDL_VIDEODRIVER=x11 DISPLAY=:999", 1,
       "Error: no display: no server answers at the X display :999 (/tmp/.X11-unix/X999: No such file or "
       "directory); is its server running?" +
           play_sh},
      {"X11 asked for, a DISPLAY that refuses velk", "SDL_VIDEODRIVER=x11 DISPLAY=" + refused, 1,
       "Error: no display: the X display " + refused + " refused the connection: " + authorization + "; " +
           cookie_advice + play_sh},
      {"a driver SDL does not have", "SDL_VIDEODRIVER=bogus DISPLAY=" + refused, 1,
       "Error: no display: SDL_VIDEODRIVER asks for \"bogus\", which SDL could not start (bogus not "
       "available)" +
           play_sh},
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
        60, "--project-dir '" + dir_.string() + "' 2>&1 >/dev/null"));
    EXPECT_EQ(run.status, c.status) << run.out;
    if (c.expected.empty()) continue;
    EXPECT_EQ(run.out, c.expected + "\n");
    for (const char* sound : {"ALSA lib", "AL lib", "audio output", "velk_audio"})
      EXPECT_EQ(run.out.find(sound), std::string::npos) << sound << "\n" << run.out;
  }
  // Both outputs on a terminal show the one line too: the start-up's
  // ordinary records are not written when there is no display. Standard
  // error on a full disk: the line is lost with its write, the status is not.
  const auto refused_run = [&](const std::string& redirections) {
    return velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
        dir_,
        "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null XAUTHORITY=/nonexistent env -u SDL_VIDEODRIVER -u "
        "WAYLAND_DISPLAY DISPLAY=" +
            refused,
        60, "--project-dir '" + dir_.string() + "' " + redirections + "; echo status $?"));
  };
  EXPECT_EQ(refused_run("2>&1").out, cases[4].expected + "\nstatus 1\n");
  EXPECT_EQ(refused_run(">/dev/null 2>/dev/full").out, "status 1\n");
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

// A server that takes every connection and answers each with `reply`: its
// first `at_once` bytes at once, then a byte every `gap`, until `stop`.
void trickle(int listener, const std::string& reply, std::size_t at_once, std::chrono::milliseconds gap,
             const std::atomic<bool>& stop) {
  struct Client {
    int fd;
    std::size_t sent;
    std::chrono::steady_clock::time_point next;
  };
  std::vector<Client> clients;
  while (!stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) clients.push_back({fd, 0, std::chrono::steady_clock::now()});
    }
    const auto now = std::chrono::steady_clock::now();
    for (Client& c : clients) {
      if (c.sent >= reply.size() || now < c.next) continue;
      const std::size_t n = c.sent < at_once ? at_once - c.sent : 1;
      const ssize_t sent = ::send(c.fd, reply.data() + c.sent, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) c.sent += std::size_t(sent);
      c.next = now + gap;
    }
  }
  for (const Client& c : clients) ::close(c.fd);
}

constexpr const char* kPlaySh = " (scripts/play.sh plays velk's bundled demo without a display)";

// The line velk says once while it waits for a display.
std::string waiting_line(const std::string& display) {
  return "velk waits for the X display " + display +
         ": it took the connection but has not answered in 3 s (a busy server, or a program holding it); "
         "velk gives up after 20 s";
}

// A display number past the largest a server can have never reaches Xlib,
// which reads it modulo 2^32 (4294967296 + N is display N) or crashes on it
// (a screen number): velk ends at once with status 1 and the one line, on a
// working server and on a silent one, whether X11 was asked for or not.
TEST_F(FirstRunMessages, ADisplayNumberNoServerCanHaveNeverReachesXlib) {
  auto script = hcbasm::assemble_to_file(
      ".title \"Numbers\"\n.syscall ExitMode 1\n.syscall ThreadNext 0\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\nforever:\n  syscall ThreadNext\n  jmp forever\n",
      dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  velk::process_test::XvfbSession working(dir_);
  if (!working.available()) GTEST_SKIP() << working.why();
  LoopbackDisplay silent;
  if (!silent.ok()) GTEST_SKIP() << "no free loopback port";
  const std::uint64_t wrap = std::uint64_t(1) << 32;
  const std::string working_number = working.display().substr(1);
  const std::string silent_number = silent.name().substr(silent.name().find(':') + 1);
  const std::vector<std::string> displays = {
      ":" + working_number + ".2147483648",
      ":" + std::to_string(wrap + std::stoull(working_number)),
      silent.name() + ".2147483648",
      "127.0.0.1:" + std::to_string(wrap + std::stoull(silent_number)),
  };
  for (const std::string& display : displays) {
    for (const std::string driver : {"", "SDL_VIDEODRIVER=x11"}) {
      SCOPED_TRACE(display + " " + driver);
      const RunResult run = velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
          dir_,
          "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null XAUTHORITY=/nonexistent env -u SDL_VIDEODRIVER -u "
          "WAYLAND_DISPLAY " +
              driver + " DISPLAY=" + display,
          60, "--project-dir '" + dir_.string() + "' 2>&1 >/dev/null"));
      // Status 1: not a signal, not a window that plays on (ended by
      // `timeout`, 124).
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(run.out,
                "Error: no display: SDL could not open the X display " + display +
                    ": X takes [protocol/][host]:number[.screen] with numbers up to 2147483647, or a "
                    "socket's path" +
                    kPlaySh + "\n");
    }
  }
}

// Xlib waits without end inside SDL's start-up for a cookie file that never
// ends (/dev/zero) or that no one writes (a named pipe), whatever the server
// does: velk ends within a few seconds, with status 1 and one line that names
// the display.
TEST_F(FirstRunMessages, ACookieFileXlibWouldReadForEverEndsVelkWithinSeconds) {
  auto script = hcbasm::assemble_to_file(
      ".title \"Silent\"\n.syscall ExitMode 1\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\n  ret\n",
      dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  velk::process_test::XvfbSession x(dir_);
  if (!x.available()) GTEST_SKIP() << x.why();
  const fs::path fifo = dir_ / "cookies";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cookie = "not a file of cookies; point XAUTHORITY at the display's cookie file";
  struct Case {
    const char* name;
    std::string xauthority, line;
  };
  const std::vector<Case> cases = {
      {"cookies from /dev/zero", "/dev/zero",
       "the X display " + x.display() +
           " kept velk waiting: X reads the display's cookie from /dev/zero, which "
           "is a character device, " +
           cookie},
      {"cookies from a pipe no one writes", fifo.string(),
       "the X display " + x.display() + " kept velk waiting: X reads the display's cookie from " +
           fifo.string() + ", which is a named pipe, " + cookie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
        dir_,
        "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null env -u SDL_VIDEODRIVER -u WAYLAND_DISPLAY DISPLAY=" +
            x.display() + " XAUTHORITY='" + c.xauthority + "'",
        60, "--project-dir '" + dir_.string() + "' 2>&1 >/dev/null"));
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out, "Error: no display: " + c.line + kPlaySh + "\n");
  }
}

// A TCP display ("127.0.0.1:N") in front of a real X server's socket that
// holds what the server sends on each connection for its first `hold`: a
// server slow to let a client in. `on_first_answer`, when given, is called
// (on the proxy's thread) once the server's first bytes have been passed on.
class SlowProxy {
 public:
  SlowProxy(std::string socket, std::chrono::milliseconds hold, std::function<void()> on_first_answer = {})
      : socket_(std::move(socket)), hold_(hold), on_first_answer_(std::move(on_first_answer)) {
    if (listener_.ok()) thread_ = std::thread([this] { run(); });
  }
  ~SlowProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  SlowProxy(const SlowProxy&) = delete;
  SlowProxy& operator=(const SlowProxy&) = delete;
  bool ok() const { return listener_.ok(); }
  std::string name() const { return listener_.name(); }

 private:
  struct Link {
    int client, server;
    std::chrono::steady_clock::time_point opened;
    std::string held;  // from the server, not yet passed on
    bool closed = false;
  };

  int connect_server() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Passes `n` bytes on whole (the reader is the test's X server or velk).
  static bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= std::size_t(sent);
    }
    return true;
  }

  void run() {
    std::vector<Link> links;
    std::array<char, 65536> buffer{};
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (const Link& link : links) {
        fds.push_back({link.client, POLLIN, 0});
        fds.push_back({link.server, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 20);
      if (fds[0].revents != 0) {
        const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 ? connect_server() : -1;
        if (server >= 0) {
          links.push_back({client, server, std::chrono::steady_clock::now(), {}});
        } else if (client >= 0) {
          ::close(client);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i + 1 < fds.size(); i += 2) {
        Link& link = links[i / 2];
        if (fds[i + 1].revents != 0) {
          const ssize_t n = ::recv(link.client, buffer.data(), buffer.size(), 0);
          link.closed = n <= 0 || !send_all(link.server, buffer.data(), std::size_t(n));
        }
        if (fds[i + 2].revents != 0) {
          const ssize_t n = ::recv(link.server, buffer.data(), buffer.size(), 0);
          if (n <= 0)
            link.closed = true;
          else
            link.held.append(buffer.data(), std::size_t(n));
        }
        if (now - link.opened >= hold_ && !link.held.empty()) {
          link.closed = link.closed || !send_all(link.client, link.held.data(), link.held.size());
          link.held.clear();
          if (on_first_answer_) std::exchange(on_first_answer_, {})();
        }
      }
      std::erase_if(links, [](const Link& link) {
        if (!link.closed) return false;
        ::close(link.client);
        ::close(link.server);
        return true;
      });
    }
    for (const Link& link : links) {
      ::close(link.client);
      ::close(link.server);
    }
  }

  LoopbackDisplay listener_;
  std::string socket_;
  std::chrono::milliseconds hold_;
  std::function<void()> on_first_answer_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A display that answers nothing whole, silent or a byte now and then, a
// refusal included (Xlib takes a refusal only whole, and waits for its rest);
// one that never takes the connection; a Wayland compositor that takes it
// and never answers; and a real X server held by another client (a grab)
// from just after its first answer to velk, so that velk's guard is let in
// and SDL is not, or SDL's start-up stops half-way: velk says once after
// 3 s what it waits for, and ends after 20 s with status 1 and one line that
// names the display; with standard error on a full disk, with status 1 all
// the same. The runs go side by side, so that the test waits the 20 s once.
TEST_F(FirstRunMessages, ADisplayThatNeverAnswersWholeEndsVelkAfterItsBound) {
  auto script = hcbasm::assemble_to_file(
      ".title \"Silent\"\n.syscall ExitMode 1\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\n  ret\n",
      dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  LoopbackDisplay silent, trickling;
  velk::test::FullListener unaccepting;
  if (!silent.ok() || !trickling.ok() || !unaccepting.ok()) GTEST_SKIP() << "no free loopback port";
  const fs::path compositor = dir_ / "wayland-silent";
  const int compositor_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(compositor.string().size(), sizeof(address.sun_path));
    compositor.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(compositor_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(compositor_fd, 8), 0);
  }
  velk::process_test::XvfbSession x(dir_);
  if (!x.available()) GTEST_SKIP() << x.why();
  _XDisplay* holder = XOpenDisplay(x.display().c_str());
  ASSERT_NE(holder, nullptr);
  SlowProxy grabbed("/tmp/.X11-unix/X" + x.display().substr(1), std::chrono::milliseconds(0), [&] {
    XGrabServer(holder);
    XSync(holder, 0);
  });
  if (!grabbed.ok()) GTEST_SKIP() << "no free loopback port";
  // A Failed reply whose reason (the longest there is) comes a byte every
  // 200 ms after its header.
  const std::string refusal = std::string("\x00\xFF\x0B\0\0\0\xFF\xFF", 8) + std::string(0xFFFF * 4, 'r');
  std::atomic<bool> stop = false;
  std::thread server([&] { trickle(trickling.fd(), refusal, 8, std::chrono::milliseconds(200), stop); });
  auto run = [&](const std::string& displays, const std::string& redirections) {
    const auto start = std::chrono::steady_clock::now();
    RunResult result = velk::process_test::run_shell(velk::process_test::offscreen_velk_command(
        dir_,
        "SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null XAUTHORITY=/nonexistent env -u SDL_VIDEODRIVER -u "
        "WAYLAND_DISPLAY -u DISPLAY " +
            displays,
        120, "--project-dir '" + dir_.string() + "' " + redirections));
    return std::pair{result, std::chrono::steady_clock::now() - start};
  };
  const std::string took = " took the connection but gave no answer in 20 s; is its server running?";
  struct Case {
    std::string displays, expected;
  };
  const std::vector<Case> cases = {
      {"DISPLAY=" + silent.name(),
       waiting_line(silent.name()) + "\nError: no display: the X display " + silent.name() + took},
      {"DISPLAY=" + trickling.name(),
       waiting_line(trickling.name()) + "\nError: no display: the X display " + trickling.name() + took},
      {"DISPLAY=" + grabbed.name(),
       waiting_line(grabbed.name()) + "\nError: no display: the X display " + grabbed.name() + took},
      {"DISPLAY=" + unaccepting.display(),
       "velk waits for the X display " + unaccepting.display() +
           ": it has not answered the connection in 3 s (a host or a server slow to take it, or a firewall "
           "that drops it); velk gives up after 20 s\nError: no display: the X display " +
           unaccepting.display() + " has not answered the connection in 20 s; is its server running?"},
      {"WAYLAND_DISPLAY='" + compositor.string() + "'",
       "velk waits for the Wayland display " + compositor.string() +
           ": it took the connection but has not answered in 3 s (a busy compositor, or a program holding "
           "it); velk gives up after 20 s\nError: no display: the Wayland display " +
           compositor.string() + took},
  };
  std::vector<std::future<std::pair<RunResult, std::chrono::steady_clock::duration>>> runs;
  for (const Case& c : cases)
    runs.push_back(std::async(std::launch::async, run, c.displays, "2>&1 >/dev/null"));
  auto full_run = std::async(std::launch::async, run, "DISPLAY=" + silent.name(),
                             ">/dev/null 2>/dev/full; echo status $?");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].displays);
    const auto [result, took_time] = runs[i].get();
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(result.out, cases[i].expected + kPlaySh + "\n");
    // Waited for the bound, not given up at the notice; ended by itself
    // (within a minute: a connect never taken would have kept Xlib for
    // minutes), not by `timeout` (status 124).
    EXPECT_GE(took_time, std::chrono::seconds(20));
    EXPECT_LT(took_time, std::chrono::seconds(60));
  }
  EXPECT_EQ(full_run.get().first.out, "status 1\n");
  stop = true;
  server.join();
  ::close(compositor_fd);
  XUngrabServer(holder);
  XCloseDisplay(holder);
}

// A working display that answers late: a proxy that holds a real X server's
// answer for 5 s, and another client that holds the server to itself (as a
// screen grabber does) until velk has said that it waits, at 3 s: the
// display answers just past the notice, however slowly velk came to
// connect. velk says once that it waits, and opens its window as soon as the
// display answers; so too with XAUTHORITY=/dev/null (Xlib reads it as
// empty), and with standard error a pipe no one reads, already full (the
// line cannot be written, and holds no one), under a grab of 6 s.
TEST_F(FirstRunMessages, ADisplayThatAnswersLateIsWaitedFor) {
  auto script = hcbasm::assemble_to_file(
      ".title \"Late\"\n.syscall ExitMode 1\n.syscall ThreadNext 0\nmain:\n  push_i8 3\n  syscall "
      "ExitMode\nforever:\n  syscall ThreadNext\n  jmp forever\n",
      dir_ / "game.hcb");
  ASSERT_TRUE(script) << script.error().alternate();
  enum class Hold { Proxy, Grab };
  struct Case {
    const char* name;
    Hold hold;
    int grab_seconds;  // at least; and until velk has said that it waits, unless `full_pipe`
    std::string xauthority;
    bool full_pipe;  // standard error
  };
  const Case cases[] = {
      {"a proxy that holds the answer 5 s", Hold::Proxy, 0, "/nonexistent", false},
      {"a server grab", Hold::Grab, 0, "/nonexistent", false},
      {"a 6 s server grab, XAUTHORITY=/dev/null", Hold::Grab, 6, "/dev/null", false},
      {"a 6 s server grab, standard error a full pipe", Hold::Grab, 6, "/nonexistent", true},
  };
  int case_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = dir_ / std::to_string(case_number++);
    fs::create_directories(work);
    velk::process_test::XvfbSession x(work);
    if (!x.available()) GTEST_SKIP() << x.why();
    SlowProxy proxy("/tmp/.X11-unix/X" + x.display().substr(1), std::chrono::milliseconds(5000));
    if (!proxy.ok()) GTEST_SKIP() << "no free loopback port";
    const std::string display = c.hold == Hold::Proxy ? proxy.name() : x.display();
    _XDisplay* holder = nullptr;
    if (c.hold != Hold::Proxy) {
      holder = XOpenDisplay(x.display().c_str());
      ASSERT_NE(holder, nullptr);
      XGrabServer(holder);
      XSync(holder, 0);
    }
    // A named pipe that the test holds open, filled, and never reads.
    int pipe_fd = -1;
    const fs::path pipe = work / "stderr";
    if (c.full_pipe) {
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      pipe_fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(pipe_fd, 0);
      const std::string block(4096, 'x');
      while (::write(pipe_fd, block.data(), block.size()) > 0) {
      }
    }
    const auto started = std::chrono::steady_clock::now();
    x.start_velk(dir_, {"DISPLAY=" + display, "XAUTHORITY=" + c.xauthority, "ALSOFT_DRIVERS=null"},
                 c.full_pipe ? pipe : fs::path());
    if (holder != nullptr) {
      // The notice comes 3 s after velk connects, however long its start.
      const auto deadline = started + std::chrono::seconds(60);
      const auto held_enough = [&] {
        return std::chrono::steady_clock::now() >= started + std::chrono::seconds(c.grab_seconds) &&
               (c.full_pipe || x.log().find(waiting_line(display)) != std::string::npos);
      };
      while (!held_enough() && x.velk_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      XUngrabServer(holder);
      XSync(holder, 0);
    }
    const auto window = x.find_window("^Late$", false);
    if (holder != nullptr) XCloseDisplay(holder);
    if (pipe_fd >= 0) ::close(pipe_fd);
    ASSERT_TRUE(window.has_value()) << x.why() << "\n" << x.log();
    EXPECT_TRUE(x.velk_running()) << x.log();
    const std::string log = x.log();
    EXPECT_EQ(log.find("no display"), std::string::npos) << log;
    if (c.full_pipe) continue;
    const std::size_t said = log.find(waiting_line(display));
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find("velk waits", said + 1), std::string::npos) << "said once: " << log;
  }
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
