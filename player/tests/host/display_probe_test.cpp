// The display probe against small X servers of the test's own on a loopback
// TCP port (display "127.0.0.1:N" is port 6000 + N): one that lets in only the
// cookie of an Xauthority file, one that takes the connection and never
// answers, and a port nothing listens on; and the no-display message built
// from such answers.
#include "display_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "video_driver.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCookie = "0123456789abcdef";

// A listening socket on 127.0.0.1 at a free port of 6000 and above.
class Listener {
 public:
  Listener() {
    for (int number = 400; number < 900 && fd_ < 0; ++number) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(std::uint16_t(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 4) == 0) {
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
  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }

 private:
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

TEST(DisplayProbe, AnXServerLetsInTheCookieOfTheXauthorityFileAndRefusesWithoutIt) {
  Listener listener;
  if (!listener.ok()) GTEST_SKIP() << "no free loopback port";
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
  const DisplayProbe wayland = probe_wayland_display("wayland-none", "/nonexistent");
  EXPECT_EQ(wayland.answer, DisplayAnswer::NoServer);
  EXPECT_EQ(wayland.reason, "/nonexistent/wayland-none: No such file or directory");
  EXPECT_TRUE(wayland.wayland);
}

// The first line of the error for each kind of answer, and for two displays.
TEST(DisplayProbe, TheMessageSaysWhatEachServerSaidAndWhatToDo) {
  const std::string tail = " (scripts/play.sh plays velk's bundled demo without a display)";
  const DisplayProbe silent{":5", false, DisplayAnswer::Silent, ""};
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
    EXPECT_EQ(error.message(), c.first_line);
    EXPECT_EQ(error.kind(), ErrorKind::Unsupported);
  }
}

}  // namespace
}  // namespace velk
