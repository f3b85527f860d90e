// The display probe against small X servers of the test's own on a loopback
// TCP port (display "127.0.0.1:N" is port 6000 + N): one that lets in only the
// cookie of an Xauthority file, one that takes the connection and never
// answers, one that never takes it, and a port nothing listens on; small
// Wayland compositors of the test's own on a local socket; the display asked
// again on the connection it let velk in on; and the lines built from such
// answers.
#include "display/display_probe.hpp"

#include <arpa/inet.h>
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
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display/listeners.hpp"
#include "display/video_driver.hpp"
#include "host/temp_dir.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;
using test::FullListener;
using test::local_listener;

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
  const std::string socket_file = (dir.path() / "socket").string();
  const int socket_fd = local_listener(socket_file);
  ASSERT_GE(socket_fd, 0);
  struct Case {
    std::string file;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {fifo, "a named pipe"},
      {"/dev/zero", "a character device"},
      {"/dev/full", "a character device"},
      // Read as empty; a socket cannot be opened as a file.
      {"/dev/null", std::nullopt},
      {socket_file, std::nullopt},
      {(dir.path() / "Xauthority").string(), std::nullopt},
      {dir.path().string(), std::nullopt},
      {(dir.path() / "none").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(xauthority_blocks(c.file), c.kind);
    // The kernel takes the connection (a listener of its own each time: the
    // connections it never takes fill its queue); the probe ends at its time
    // limit.
    Listener listener;
    if (!listener.ok()) GTEST_SKIP() << "no free loopback port";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_x_display(listener.display(), c.file, 300ms).answer, DisplayAnswer::Silent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  ::close(socket_fd);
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
  const ProbeWaitNotice notice{100ms, [&](bool) { ++said; }};
  EXPECT_EQ(probe_x_display(listener.display(), "", 600ms, -1, nullptr, &notice).answer,
            DisplayAnswer::Silent);
  EXPECT_EQ(said, 1);
  said = 0;
  const ProbeWaitNotice late{5s, [&](bool) { ++said; }};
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

// A connection neither taken nor refused (a firewalled host, a listener whose
// queue is full) is told apart from one taken and not answered: the notice
// says the display has not taken it, and the probe ends at its time limit.
TEST(DisplayProbe, AConnectionNeverTakenIsToldApartFromOneNotAnswered) {
  test::TempDir dir;
  FullListener tcp, local((dir.path() / "X5").string());
  Listener silent;
  if (!tcp.ok() || !local.ok() || !silent.ok()) GTEST_SKIP() << "no free loopback port";
  struct Case {
    std::string display;
    bool wayland;
    DisplayAnswer answer;
  };
  const Case cases[] = {
      {tcp.display(), false, DisplayAnswer::ConnectUnanswered},
      {local.display(), false, DisplayAnswer::ConnectUnanswered},
      {local.display(), true, DisplayAnswer::ConnectUnanswered},
      {silent.display(), false, DisplayAnswer::Silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display + (c.wayland ? " (Wayland)" : " (X)"));
    std::vector<bool> said;
    const ProbeWaitNotice notice{100ms, [&](bool connected) { said.push_back(connected); }};
    const auto start = std::chrono::steady_clock::now();
    const DisplayProbe probe = c.wayland
                                   ? probe_wayland_display(c.display, nullptr, 600ms, -1, nullptr, &notice)
                                   : probe_x_display(c.display, "", 600ms, -1, nullptr, &notice);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(probe.answer, c.answer) << probe.reason;
    EXPECT_EQ(probe.waited, 600ms);
    EXPECT_EQ(said, std::vector<bool>{c.answer == DisplayAnswer::Silent});
  }
}

// What the test's servers do with each request after the first.
enum class Serve { Answer, Silent, Close };

// An X server that lets every client in; then, for each 4-byte request,
// an event and a reply of one 4-byte unit beyond its 32 bytes, nothing, or
// the end of the connection.
void serve_x(int listener, const std::atomic<Serve>& serve) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::array<std::uint8_t, 12> setup{};
  if (::recv(fd, setup.data(), setup.size(), MSG_WAITALL) == ssize_t(setup.size())) {
    const std::array<std::uint8_t, 8> success = {1, 0, 11, 0, 0, 0, 0, 0};
    ::send(fd, success.data(), success.size(), MSG_NOSIGNAL);
    std::uint16_t sequence = 0;
    std::array<std::uint8_t, 4> request{};
    while (::recv(fd, request.data(), request.size(), MSG_WAITALL) == ssize_t(request.size())) {
      ++sequence;
      if (serve == Serve::Close) break;
      if (serve == Serve::Silent) continue;
      std::array<std::uint8_t, 32 + 32 + 4> answer{};
      answer[0] = 34;  // MappingNotify, sent to every client
      answer[2] = std::uint8_t(sequence - 1);
      answer[32] = 1;
      answer[34] = std::uint8_t(sequence & 0xFF);
      answer[35] = std::uint8_t(sequence >> 8);
      answer[36] = 1;
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  ::close(fd);
}

// A Wayland compositor that answers each wl_display.sync with another
// object's event first, then the callback's done event; or not at all; or
// ends the connection.
void serve_wayland(int listener, const std::atomic<Serve>& serve) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::array<std::uint8_t, 12> request{};
  while (::recv(fd, request.data(), request.size(), MSG_WAITALL) == ssize_t(request.size())) {
    if (serve == Serve::Close) break;
    if (serve == Serve::Silent) continue;
    const std::array<std::uint8_t, 24> answer = {
        1,          0,          0,           0,           1, 0, 12, 0, 7, 0, 0, 0,  // wl_display.delete_id(7)
        request[8], request[9], request[10], request[11], 0, 0, 12, 0, 1, 0, 0, 0};  // done(1)
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

// A display that let velk in is asked again on the same connection: it
// answers while it serves velk, and a server that stops answering (held by
// another client) or ends the connection is told apart; a stop ends the wait.
TEST(DisplayProbe, ADisplayThatLetVelkInIsAskedAgainOnItsConnection) {
  test::TempDir dir;
  Listener x_listener;
  if (!x_listener.ok()) GTEST_SKIP() << "no free loopback port";
  const std::string wayland_socket = (dir.path() / "wayland-9").string();
  const int wayland_listener = local_listener(wayland_socket);
  ASSERT_GE(wayland_listener, 0);
  std::array<int, 2> stop{};
  ASSERT_EQ(::pipe(stop.data()), 0);
  for (const bool wayland : {false, true}) {
    SCOPED_TRACE(wayland ? "Wayland" : "X");
    std::atomic<Serve> serve = Serve::Answer;
    std::thread server(
        [&] { wayland ? serve_wayland(wayland_listener, serve) : serve_x(x_listener.fd(), serve); });
    DisplayLink link;
    const DisplayProbe probe = wayland ? probe_wayland_display("wayland-9", dir.path().c_str(), 5s, -1, &link)
                                       : probe_x_display(x_listener.display(), "", 5s, -1, &link);
    ASSERT_EQ(probe.answer, DisplayAnswer::Answers) << probe.reason;
    ASSERT_GE(link.fd, 0);
    EXPECT_EQ(link.wayland, wayland);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ping_display(link, 5s), PingAnswer::Answers) << i;
    serve = Serve::Silent;
    int said = 0;
    const ProbeWaitNotice notice{100ms, [&](bool connected) {
                                   ++said;
                                   EXPECT_TRUE(connected);
                                 }};
    EXPECT_EQ(ping_display(link, 400ms, -1, &notice), PingAnswer::Silent);
    EXPECT_EQ(said, 1);
    [[maybe_unused]] const ssize_t n = ::write(stop[1], "x", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ping_display(link, 30s, stop[0]), PingAnswer::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    char byte = 0;
    [[maybe_unused]] const ssize_t m = ::read(stop[0], &byte, 1);
    serve = Serve::Close;
    EXPECT_EQ(ping_display(link, 5s), PingAnswer::Closed);
    ::close(link.fd);
    server.join();
  }
  ::close(wayland_listener);
  ::close(stop[0]);
  ::close(stop[1]);
}

// A Wayland display is asked for a round trip: one that answers, one that
// takes the connection and never answers, one that closes it, none.
TEST(DisplayProbe, AWaylandDisplayIsAskedForARoundTrip) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::optional<Serve> serve;  // none: no socket
    DisplayAnswer answer;
    std::string reason;
  };
  const Case cases[] = {
      {"answers", Serve::Answer, DisplayAnswer::Answers, ""},
      {"silent", Serve::Silent, DisplayAnswer::Silent, ""},
      {"closes", Serve::Close, DisplayAnswer::NoServer, "the compositor closed the connection"},
      {"none", std::nullopt, DisplayAnswer::NoServer,
       (dir.path() / "wayland-none").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.serve ? std::string("wayland-") + c.what : "wayland-none";
    const int listener = c.serve ? local_listener((dir.path() / name).string()) : -1;
    std::atomic<Serve> serve = c.serve.value_or(Serve::Answer);
    std::thread server([&] {
      if (listener >= 0) serve_wayland(listener, serve);
    });
    DisplayLink link;
    const DisplayProbe probe = probe_wayland_display(name, dir.path().c_str(), 500ms, -1, &link);
    EXPECT_EQ(probe.answer, c.answer);
    EXPECT_EQ(probe.reason, c.reason);
    EXPECT_EQ(probe.waited, c.answer == DisplayAnswer::Silent ? 500ms : 0ms);
    EXPECT_TRUE(probe.wayland);
    EXPECT_EQ(link.fd >= 0, c.answer == DisplayAnswer::Answers);
    if (link.fd >= 0) ::close(link.fd);
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    server.join();
    if (listener >= 0) ::close(listener);
  }
  EXPECT_EQ(wayland_display_name(nullptr), "wayland-0");
  EXPECT_EQ(wayland_display_name("w-1"), "w-1");
}

// The drivers SDL is asked for when DISPLAY names no X display: every
// driver asked for (all SDL has, when none is) but X11, in their order,
// against a plain reference over a grid of hints and names.
TEST(DisplayProbe, ANameThatIsNoXDisplayKeepsSdlFromX11) {
  const std::vector<std::string> drivers = {"x11", "wayland", "KMSDRM", "offscreen", "dummy", "evdev"};
  const std::vector<std::string> hints = {
      "", "x11", "X11", "offscreen", "x11,offscreen", "wayland,x11", "x11,wayland,X11", "bogus"};
  const std::vector<const char*> displays = {nullptr,
                                             "",
                                             ":0",
                                             ":0.2147483647",
                                             ":0.2147483648",
                                             ":4294967296",
                                             ":4294968317",
                                             "127.0.0.1:5.2147483648",
                                             "nocolon"};
  auto split = [](const std::string& list) {
    std::vector<std::string> names;
    std::size_t at = 0;
    for (std::size_t comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1)
      names.push_back(list.substr(at, comma - at));
    names.push_back(list.substr(at));
    return names;
  };
  for (const std::string& hint : hints) {
    for (const char* display : displays) {
      SCOPED_TRACE(hint + " / " + (display != nullptr ? display : "(unset)"));
      const bool x11_asked = hint.empty() || std::ranges::any_of(split(hint), [](const std::string& name) {
                               return name == "x11" || name == "X11";
                             });
      const bool no_x_display = display != nullptr && *display != '\0' && !parse_x_display(display);
      std::optional<std::string> expected;
      if (x11_asked && no_x_display) {
        std::string list;
        for (const std::string& name : hint.empty() ? drivers : split(hint)) {
          if (name != "x11" && name != "X11") list += (list.empty() ? "" : ",") + name;
        }
        expected = list;
      }
      EXPECT_EQ(drivers_without_x11(hint, display, drivers), expected);
    }
  }
}

// The line said while velk waits, for each kind of wait; the line when a
// driver asked for could not start.
TEST(DisplayProbe, TheWaitingLineSaysWhatTheDisplayHasNotDone) {
  struct Case {
    bool wayland, connected;
    std::string line;
  };
  const Case cases[] = {
      {false, true,
       "velk waits for the X display :5: it took the connection but has not answered in 3 s (a busy server, "
       "or "
       "a program holding it); velk gives up after 20 s"},
      {false, false,
       "velk waits for the X display :5: it has not answered the connection in 3 s (a host or a server slow "
       "to "
       "take it, or a firewall that drops it); velk gives up after 20 s"},
      {true, true,
       "velk waits for the Wayland display :5: it took the connection but has not answered in 3 s (a busy "
       "compositor, or a program holding it); velk gives up after 20 s"},
  };
  for (const Case& c : cases) EXPECT_EQ(waiting_for_display_line(":5", c.wayland, c.connected), c.line);
  const std::string tail = " (scripts/play.sh plays velk's bundled demo without a display)";
  const DisplayProbe unanswered{"10.0.0.1:0", false, DisplayAnswer::ConnectUnanswered, "", 20s};
  EXPECT_EQ(stalled_display_line(unanswered, "", std::nullopt),
            "no display: the X display 10.0.0.1:0 has not answered the connection in 20 s; is its server "
            "running?" +
                tail);
  const DisplayProbe silent_wayland{"wayland-1", true, DisplayAnswer::Silent, "", 20s};
  EXPECT_EQ(
      stalled_display_line(silent_wayland, "", std::nullopt),
      "no display: the Wayland display wayland-1 took the connection but gave no answer in 20 s; is its "
      "server running?" +
          tail);
  // A driver asked for that could not start: the displays it would use, or,
  // for a driver of neither, SDL's words.
  const DisplayProbe none{":7", false, DisplayAnswer::NoServer, "/tmp/.X11-unix/X7: Connection refused"};
  EXPECT_EQ(
      no_driver_error("x11", "x11 not available", ":7", nullptr, &none).debug(),
      "no display: no server answers at the X display :7 (/tmp/.X11-unix/X7: Connection refused); is its "
      "server running?" +
          tail);
  EXPECT_EQ(
      no_driver_error("x11", "x11 not available", nullptr, "w-1", nullptr).debug(),
      "no display: set DISPLAY, or run scripts/play.sh for a headless run with frames and sound recorded");
  EXPECT_EQ(
      no_driver_error("bogus", "bogus not available", ":7", nullptr, &none).debug(),
      "no display: SDL_VIDEODRIVER asks for \"bogus\", which SDL could not start (bogus not available)" +
          tail);
}

}  // namespace
}  // namespace velk
