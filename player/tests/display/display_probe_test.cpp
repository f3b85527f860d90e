// The display probe against small X servers of the test's own on a loopback
// TCP port (display "127.0.0.1:N" is port 6000 + N): one that lets in only the
// cookie of an Xauthority file, one that takes the connection and never
// answers, and a port nothing listens on; and the no-display message built
// from such answers.
#include "display/display_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display/video_driver.hpp"
#include "host/temp_dir.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCookie = "0123456789abcdef";

// A listening socket on 127.0.0.1 (or ::1) at a free port of 6000 and above.
class Listener {
 public:
  explicit Listener(int family = AF_INET) : family_(family) {
    for (int number = 400; number < 900 && fd_ < 0; ++number) {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(std::uint16_t(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_in6 address6{};
      address6.sin6_family = AF_INET6;
      address6.sin6_port = htons(std::uint16_t(6000 + number));
      address6.sin6_addr = in6addr_loopback;
      const bool bound = family == AF_INET6
                             ? ::bind(fd, reinterpret_cast<sockaddr*>(&address6), sizeof(address6)) == 0
                             : ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      if (bound && ::listen(fd, 4) == 0) {
        fd_ = fd;
        number_ = number;
      } else {
        ::close(fd);
      }
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::string display() const {
    return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(number_);
  }

 private:
  int family_;
  int fd_ = -1;
  int number_ = 0;
};

// An X server's answer to one connection set-up: success when the request
// carries kCookie, else a refusal with the server's words.
void answer_one(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::array<std::uint8_t, 12> head{};
  std::vector<std::uint8_t> auth;
  if (::recv(fd, head.data(), head.size(), MSG_WAITALL) == ssize_t(head.size())) {
    const std::size_t name = head[6] | head[7] << 8, data = head[8] | head[9] << 8;
    auth.resize(((name + 3) & ~3u) + ((data + 3) & ~3u));
    if (!auth.empty()) ::recv(fd, auth.data(), auth.size(), MSG_WAITALL);
    const std::string sent(auth.begin() + long((name + 3) & ~3u),
                           auth.begin() + long(((name + 3) & ~3u) + data));
    std::vector<std::uint8_t> reply(8, 0);
    if (sent == kCookie) {
      reply[0] = 1;
    } else {
      const std::string reason = "Invalid MIT-MAGIC-COOKIE-1 key";
      reply[1] = std::uint8_t(reason.size());
      const std::size_t padded = (reason.size() + 3) & ~3u;
      reply[6] = std::uint8_t(padded / 4);
      reply.insert(reply.end(), reason.begin(), reason.end());
      reply.resize(8 + padded, 0);
    }
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

void write_xauthority(const std::filesystem::path& path) {
  std::string entry = "\xFF\xFF";  // FamilyWild
  for (std::string_view field :
       {std::string_view(), std::string_view(), std::string_view("MIT-MAGIC-COOKIE-1"), kCookie}) {
    entry += char(field.size() >> 8);
    entry += char(field.size() & 0xFF);
    entry += field;
  }
  std::ofstream(path, std::ios::binary) << entry;
}

// Over IPv4 and over IPv6, the bracketed form of DISPLAY reaching the server.
TEST(DisplayProbe, AnXServerLetsInTheCookieOfTheXauthorityFileAndRefusesWithoutIt) {
  for (const int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    if (!listener.ok()) continue;  // no such loopback port here (a machine without IPv6)
    SCOPED_TRACE(listener.display());
    test::TempDir dir;
    const std::filesystem::path cookies = dir.path() / "Xauthority";
    write_xauthority(cookies);
    struct Case {
      const char* what;
      std::string xauthority;
      DisplayAnswer answer;
      std::string reason;
    };
    const Case cases[] = {
        {"its cookie", cookies.string(), DisplayAnswer::Answers, ""},
        {"no cookie file", (dir.path() / "none").string(), DisplayAnswer::Refused,
         "Invalid MIT-MAGIC-COOKIE-1 key"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::thread server([&] { answer_one(listener.fd()); });
      const DisplayProbe probe = probe_x_display(listener.display(), c.xauthority, 5s);
      server.join();
      EXPECT_EQ(probe.answer, c.answer);
      EXPECT_EQ(probe.reason, c.reason);
      EXPECT_FALSE(probe.wayland);
    }
  }
}

TEST(DisplayProbe, ASilentServerAndNoServerAreToldApart) {
  std::string display;
  {
    Listener listener;
    if (!listener.ok()) GTEST_SKIP() << "no free loopback port";
    display = listener.display();
    // The kernel takes the connection; nobody reads or answers it.
    const DisplayProbe silent = probe_x_display(display, "", 200ms);
    EXPECT_EQ(silent.answer, DisplayAnswer::Silent);
  }
  // The port closed: nothing listens there any more.
  const DisplayProbe none = probe_x_display(display, "", 2s);
  EXPECT_EQ(none.answer, DisplayAnswer::NoServer);
  EXPECT_NE(none.reason.find("Connection refused"), std::string::npos) << none.reason;
  EXPECT_EQ(probe_x_display("not a display", "", 1s).answer, DisplayAnswer::Unknown);
  // The largest number a server takes is asked for as any other (its TCP
  // port, as libxcb's, the sum's low 16 bits); one past it is no display's.
  EXPECT_EQ(probe_x_display(":2147483647", "", 2s).answer, DisplayAnswer::NoServer);
  const DisplayProbe too_large = probe_x_display(":2147483648", "", 2s);
  EXPECT_EQ(too_large.answer, DisplayAnswer::Unknown);
  EXPECT_NE(too_large.reason.find("numbers up to 2147483647"), std::string::npos) << too_large.reason;
  const DisplayProbe wayland = probe_wayland_display("wayland-none", "/nonexistent");
  EXPECT_EQ(wayland.answer, DisplayAnswer::NoServer);
  EXPECT_EQ(wayland.reason, "/nonexistent/wayland-none: No such file or directory");
  EXPECT_TRUE(wayland.wayland);
}

// DISPLAY's forms, read as libxcb reads them.
TEST(DisplayProbe, DisplayIsReadAsLibxcbReadsIt) {
  test::TempDir dir;
  const std::string socket = (dir.path() / "X0").string();
  std::ofstream(socket) << "";
  struct Case {
    std::string display;
    bool valid;
    XDisplayAddress address;
  };
  const Case cases[] = {
      {":0", true, {"", "", 0, 0, false}},
      {":12.3", true, {"", "", 12, 3, false}},
      {"unix:3", true, {"", "unix", 3, 0, false}},
      {"localhost:10.0", true, {"", "localhost", 10, 0, false}},
      {"tcp/host.example:5", true, {"tcp", "host.example", 5, 0, false}},
      {"[::1]:7", true, {"", "[::1]", 7, 0, false}},
      {"inet6/[fe80::1]:2.1", true, {"inet6", "[fe80::1]", 2, 1, false}},
      {socket, true, {"unix", socket, 0, 0, true}},
      {socket + ".2", true, {"unix", socket, 0, 2, true}},
      {"", false, {}},
      {"nocolon", false, {}},
      {":", false, {}},
      {":x", false, {}},
      {":-1", false, {}},
      {":+1", false, {}},
      {":2147483647.2147483647", true, {"", "", 2147483647, 2147483647, false}},
      {":2147483648", false, {}},
      {":1.2147483648", false, {}},
      {":99999999999999999999999", false, {}},
      {":1.", false, {}},
      {":1.x", false, {}},
      {(dir.path() / "none").string(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const std::optional<XDisplayAddress> address = parse_x_display(c.display);
    ASSERT_EQ(address.has_value(), c.valid);
    if (!address) continue;
    EXPECT_EQ(address->protocol, c.address.protocol);
    EXPECT_EQ(address->host, c.address.host);
    EXPECT_EQ(address->number, c.address.number);
    EXPECT_EQ(address->screen, c.address.screen);
    EXPECT_EQ(address->socket_path, c.address.socket_path);
  }
}

// Sends `reply` after the client's request, then holds the connection until
// the client closes it.
void reply_once(int listener, const std::string& reply, std::chrono::milliseconds gap,
                std::size_t at_once = 0) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::array<char, 512> request{};
  ::recv(fd, request.data(), request.size(), 0);
  for (std::size_t at = 0; at < reply.size();) {
    // The first `at_once` bytes together, then a byte at a time with `gap`
    // between them; all at once without a gap.
    const std::size_t n = gap.count() == 0 ? reply.size() - at : at < at_once ? at_once - at : 1;
    if (::send(fd, reply.data() + at, n, MSG_NOSIGNAL) <= 0) break;
    at += n;
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  std::array<char, 16> rest{};
  while (::recv(fd, rest.data(), rest.size(), 0) > 0) {
  }
  ::close(fd);
}

// A hostile or broken server's set-up reply: what it said comes back on one
// printable line of a few hundred characters at most, and a server that
// answers a byte now and then is as silent as one that never answers, a
// refusal too (Xlib waits for its rest), unless its last byte comes in time.
TEST(DisplayProbe, HostileRepliesAreCutAndShownPrintable) {
  Listener listener;
  if (!listener.ok()) GTEST_SKIP() << "no free loopback port";
  std::string huge;
  while (huge.size() < 0xFFFF * 4) huge += "\x1b[31mEVIL\x07";
  huge.resize(0xFFFF * 4);
  const std::string authenticate = std::string("\x02\0\0\0\0\0\xFF\xFF", 8) + huge;
  const std::string failed_raw =
      std::string("\x00\x08\x0B\x00\x00\x00\x02\x00", 8) + std::string("\x1b]0;\x9b\xff\n\0", 8);
  const std::string success_trickled = std::string("\x01\0\x0B\0\0\0\x40\0", 8) + std::string(256, '\0');
  const std::string refusal = "No protocol specified, and this reason runs on and on and on....";
  const std::string failed_long =
      std::string("\x00\x40\x0B\x00\x00\x00\x10\x00", 8) + refusal;  // 64 bytes of reason
  struct Case {
    const char* what;
    std::string reply;
    std::chrono::milliseconds gap;
    std::size_t at_once;
    std::chrono::milliseconds wait;
    DisplayAnswer answer;
    std::string reason;
  };
  const Case cases[] = {
      {"an Authenticate reply of 256 KiB", authenticate, 0ms, 0, 1s, DisplayAnswer::Refused,
       "\\x1b[31mEVIL\\x07\\x1b[31mEVIL\\x07"},
      {"a refusal in raw bytes", failed_raw, 0ms, 0, 1s, DisplayAnswer::Refused, "\\x1b]0;\\x9b\\xff"},
      {"a success a byte at a time", success_trickled, 50ms, 0, 1s, DisplayAnswer::Silent, ""},
      {"a refusal a byte at a time", failed_long, 50ms, 0, 1s, DisplayAnswer::Silent, ""},
      {"a refusal's header, then its reason a byte at a time", failed_long, 50ms, 8, 1s,
       DisplayAnswer::Silent, ""},
      {"a refusal's reason trickled, its last byte in time", failed_long, 5ms, 8, 20s, DisplayAnswer::Refused,
       refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::thread server([&] { reply_once(listener.fd(), c.reply, c.gap, c.at_once); });
    const auto start = std::chrono::steady_clock::now();
    const DisplayProbe probe = probe_x_display(listener.display(), "", c.wait);
    const auto took = std::chrono::steady_clock::now() - start;
    server.join();
    EXPECT_EQ(probe.answer, c.answer);
    EXPECT_EQ(probe.waited, c.answer == DisplayAnswer::Silent ? c.wait : 0ms);
    EXPECT_EQ(probe.reason.substr(0, c.reason.size()), c.reason);
    EXPECT_LE(probe.reason.size(), 250u) << probe.reason;
    for (char ch : probe.reason) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << probe.reason;
    EXPECT_LT(took, 5s);
  }
}

// A cookie file Xlib would wait on for ever is named for what it is, and the
// probe does not wait on it.
TEST(DisplayProbe, ACookieFileThatIsAPipeOrADeviceIsNotRead) {
  test::TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_xauthority(dir.path() / "Xauthority");
  struct Case {
    std::string file;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {fifo, "a named pipe"},
      {"/dev/zero", "a character device"},
      {(dir.path() / "Xauthority").string(), std::nullopt},
      {dir.path().string(), std::nullopt},
      {(dir.path() / "none").string(), std::nullopt},
  };
  Listener listener;
  if (!listener.ok()) GTEST_SKIP() << "no free loopback port";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(xauthority_blocks(c.file), c.kind);
    // The kernel takes the connection; the probe ends at its time limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_x_display(listener.display(), c.file, 300ms).answer, DisplayAnswer::Silent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

// The descriptor that stops a probe ends its wait at once.
TEST(DisplayProbe, AProbeStopsWhenAsked) {
  Listener listener;
  if (!listener.ok()) GTEST_SKIP() << "no free loopback port";
  std::array<int, 2> stop{};
  ASSERT_EQ(::pipe(stop.data()), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    [[maybe_unused]] const ssize_t n = ::write(stop[1], "x", 1);
  });
  const auto start = std::chrono::steady_clock::now();
  const DisplayProbe probe = probe_x_display(listener.display(), "", 30s, stop[0]);
  stopper.join();
  EXPECT_EQ(probe.answer, DisplayAnswer::Unknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::close(stop[0]);
  ::close(stop[1]);
}

// A probe still waiting for its display at the notice's time says so once;
// one whose display answers before then says nothing.
TEST(DisplayProbe, AProbeThatStillWaitsSaysSoOnce) {
  Listener listener, answering;
  if (!listener.ok() || !answering.ok()) GTEST_SKIP() << "no free loopback port";
  test::TempDir dir;
  write_xauthority(dir.path() / "Xauthority");
  int said = 0;
  const ProbeWaitNotice notice{100ms, [&] { ++said; }};
  EXPECT_EQ(probe_x_display(listener.display(), "", 600ms, -1, nullptr, &notice).answer,
            DisplayAnswer::Silent);
  EXPECT_EQ(said, 1);
  said = 0;
  const ProbeWaitNotice late{5s, [&] { ++said; }};
  std::thread server([&] { answer_one(answering.fd()); });
  const DisplayProbe answered =
      probe_x_display(answering.display(), (dir.path() / "Xauthority").string(), 10s, -1, nullptr, &late);
  server.join();
  EXPECT_EQ(answered.answer, DisplayAnswer::Answers);
  EXPECT_EQ(said, 0);
}

// The error for each kind of answer, and for two displays: one line.
TEST(DisplayProbe, TheMessageSaysWhatEachServerSaidAndWhatToDo) {
  const std::string tail = " (scripts/play.sh plays velk's bundled demo without a display)";
  const DisplayProbe silent{":5", false, DisplayAnswer::Silent, "", 0ms};
  const DisplayProbe waited{":5", false, DisplayAnswer::Silent, "", 20s};
  const DisplayProbe bad_name{":99999999999", false, DisplayAnswer::Unknown,
                              "X takes [protocol/][host]:number[.screen] with numbers up to 2147483647, or a "
                              "socket's path"};
  const DisplayProbe full{":6", false, DisplayAnswer::Refused, "Maximum number of clients reached"};
  const DisplayProbe none_x{":7", false, DisplayAnswer::NoServer, "/tmp/.X11-unix/X7: Connection refused"};
  const DisplayProbe none_w{"w-1", true, DisplayAnswer::NoServer, "/run/w-1: No such file or directory"};
  struct Case {
    std::vector<DisplayProbe> probes;
    std::string first_line;
  };
  const Case cases[] = {
      {{silent},
       "no display: the X display :5 took the connection but gave no answer in 3 s; is its server running?" +
           tail},
      {{waited},
       "no display: the X display :5 took the connection but gave no answer in 20 s; is its server running?" +
           tail},
      {{bad_name},
       "no display: SDL could not open the X display :99999999999: X takes [protocol/][host]:number[.screen] "
       "with numbers up to 2147483647, or a socket's path" +
           tail},
      {{full},
       "no display: the X display :6 refused the connection: \"Maximum number of clients reached\"; its "
       "server said why" +
           tail},
      {{none_x, none_w},
       "no display: neither display can be used: no server answers at the X display :7 (/tmp/.X11-unix/X7: "
       "Connection refused); and no server answers at the Wayland display w-1 (/run/w-1: No such file or "
       "directory). Are their servers running?" +
           tail},
  };
  for (const Case& c : cases) {
    const Error error = no_display_error("offscreen", ":x", nullptr, c.probes);
    EXPECT_EQ(error.debug(), c.first_line);
    EXPECT_EQ(error.kind(), ErrorKind::Unsupported);
  }
}

}  // namespace
}  // namespace velk
