// Display probes over POSIX sockets: the X connection set-up (X Window System
// Protocol, "Connection Setup"), the Xauthority file format (libXau), and the
// Wayland wire format (a wl_display.sync round trip).
#include "display/display_probe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "utils/printable.hpp"

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// [SECTION] DISPLAY's form

// Digits only, up to kMaxXDisplayNumber: a longer number is no display's,
// however many digits it has.
std::optional<std::uint32_t> decimal(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > kMaxXDisplayNumber)
    return std::nullopt;
  return std::uint32_t(value);
}

// The path form: the name of an existing socket file, or of one followed by
// ".screen".
std::optional<XDisplayAddress> parse_socket_path(std::string_view display) {
  constexpr std::size_t kPathMax = 4096;
  if (display.size() >= kPathMax) return std::nullopt;
  XDisplayAddress address;
  address.protocol = "unix";
  address.socket_path = true;
  address.host = std::string(display);
  struct stat info {};
  if (::stat(address.host.c_str(), &info) == 0) return address;
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  const std::size_t dot = display.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= display.size() || display[dot + 1] < '1' ||
      display[dot + 1] > '9')
    return std::nullopt;
  const std::optional<std::uint32_t> screen = decimal(display.substr(dot + 1));
  if (!screen) return std::nullopt;
  address.host = std::string(display.substr(0, dot));
  if (::stat(address.host.c_str(), &info) != 0) return std::nullopt;
  address.screen = *screen;
  return address;
}

}  // namespace

std::optional<XDisplayAddress> parse_x_display(std::string_view display) {
  if (display.empty()) return std::nullopt;
  if (display[0] == '/') return parse_socket_path(display);
  XDisplayAddress address;
  if (const std::size_t slash = display.rfind('/'); slash != std::string_view::npos) {
    address.protocol = std::string(display.substr(0, slash));
    display.remove_prefix(slash + 1);
  }
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  address.host = std::string(display.substr(0, colon));
  std::string_view rest = display.substr(colon + 1);
  const std::size_t dot = rest.find('.');
  const std::optional<std::uint32_t> number = decimal(rest.substr(0, dot));
  if (!number) return std::nullopt;
  address.number = *number;
  if (dot != std::string_view::npos) {
    const std::optional<std::uint32_t> screen = decimal(rest.substr(dot + 1));
    if (!screen) return std::nullopt;
    address.screen = *screen;
  }
  return address;
}

namespace {

// [SECTION] Connecting

// How long the probe may take, the descriptor that stops it early, and what
// it says once when it still waits at the notice's time (and whether the
// display had taken the connection by then).
struct Until {
  Clock::time_point deadline;
  int stop_fd = -1;
  const ProbeWaitNotice* notice = nullptr;
  Clock::time_point notice_at{};
  mutable bool noticed = false;
  mutable bool connected = false;
};

// Says the notice once its time has come; the time a wait must wake at.
Clock::time_point wake_time(const Until& until, Clock::time_point now) {
  if (until.notice == nullptr || until.noticed) return until.deadline;
  if (now < until.notice_at) return std::min(until.deadline, until.notice_at);
  until.noticed = true;
  if (until.notice->say) until.notice->say(until.connected);
  return until.deadline;
}

int poll_ms(Clock::time_point wake, Clock::time_point now) {
  return int(
      std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 60'000));
}

// Waits for the socket to be ready for `events` until the deadline; false on
// time-out, error or a stop.
bool wait_ready(int fd, short events, const Until& until) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= until.deadline) return false;
    const auto wake = wake_time(until, now);
    std::array<pollfd, 2> p{{{fd, events, 0}, {until.stop_fd, POLLIN, 0}}};
    const int n = ::poll(p.data(), until.stop_fd >= 0 ? 2 : 1, poll_ms(wake, now));
    if (n > 0) return p[1].revents == 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sleeps `slice`; false when the deadline or a stop comes first.
bool sleep_within(const Until& until, std::chrono::milliseconds slice) {
  const auto end = Clock::now() + slice;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until.deadline) return false;
    if (now >= end) return true;
    const auto wake = std::min(wake_time(until, now), end);
    pollfd p{until.stop_fd, POLLIN, 0};
    if (::poll(&p, until.stop_fd >= 0 ? 1 : 0, poll_ms(wake, now)) > 0) return false;
  }
}

// A non-blocking connect completed in time: 0, or the errno (ETIMEDOUT when
// the connection was neither taken nor refused in time).
int connect_within(int fd, const sockaddr* address, socklen_t length, const Until& until) {
  for (;;) {
    if (::connect(fd, address, length) == 0) return 0;
    if (errno == EINPROGRESS) break;
    if (errno != EAGAIN) return errno;
    // A local socket whose listener's queue is full: the connection is not
    // begun (a client that blocks waits until there is room), so it is
    // asked again a little later.
    if (!sleep_within(until, std::chrono::milliseconds(50))) return ETIMEDOUT;
  }
  if (!wait_ready(fd, POLLOUT, until)) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

int local_socket_connect(const std::string& path, bool abstract, const Until& until, int& fd_out) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof(address.sun_path)) return ENAMETOOLONG;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int error = connect_within(fd, reinterpret_cast<const sockaddr*>(&address), length, until);
  if (error != 0) {
    ::close(fd);
    return error;
  }
  fd_out = fd;
  return 0;
}

struct Connected {
  int fd = -1;
  // How the Xauthority file names this connection's end: FamilyLocal with
  // this machine's name for a local socket or the loopback address, else the
  // peer's IPv4 or IPv6 address.
  std::uint16_t family = 256;
  std::vector<std::uint8_t> address;
  std::string failure;     // why no connection was made
  bool timed_out = false;  // neither taken nor refused in time
};

constexpr std::uint16_t kFamilyInternet = 0;
constexpr std::uint16_t kFamilyInternet6 = 6;
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;

// The peer's address as libxcb picks the cookie for it: 127.0.0.1 and ::1
// count as this machine, an IPv4 address mapped into IPv6 as IPv4.
void name_peer(const addrinfo& at, Connected& out) {
  const std::uint8_t* bytes = nullptr;
  if (at.ai_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(at.ai_addr);
    bytes = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
    if (!IN6_IS_ADDR_V4MAPPED(&in->sin6_addr)) {
      if (!IN6_IS_ADDR_LOOPBACK(&in->sin6_addr)) {
        out.family = kFamilyInternet6;
        out.address.assign(bytes, bytes + 16);
      }
      return;
    }
    bytes += 12;
  } else if (at.ai_family == AF_INET) {
    bytes =
        reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(at.ai_addr)->sin_addr);
  } else {
    return;
  }
  if (!(bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1)) {
    out.family = kFamilyInternet;
    out.address.assign(bytes, bytes + 4);
  }
}

Connected connect_tcp(const XDisplayAddress& x, const Until& until) {
  Connected out;
  if (!x.protocol.empty() && x.protocol != "tcp" && x.protocol != "inet" && x.protocol != "inet6") {
    out.failure = fmt::format("\"{}\" is not a way X connects (tcp, inet, inet6 or unix)", x.protocol);
    return out;
  }
  std::string host = x.host.empty() ? "localhost" : x.host;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // An IPv6 address in brackets, as libxcb takes it.
    host = host.substr(1, host.size() - 2);
    hints.ai_flags |= AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
  }
  // libxcb's port: the sum as a 16-bit number.
  const std::string port = std::to_string((6000u + x.number) % 65536u);
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    out.failure = fmt::format("{}: {}", host, ::gai_strerror(error));
    return out;
  }
  int last_error = ECONNREFUSED;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    last_error = connect_within(fd, at->ai_addr, at->ai_addrlen, until);
    if (last_error != 0) {
      ::close(fd);
      continue;
    }
    out.fd = fd;
    name_peer(*at, out);
    break;
  }
  ::freeaddrinfo(found);
  if (out.fd < 0) {
    out.failure = fmt::format("{} port {}: {}", host, port, std::strerror(last_error));
    out.timed_out = last_error == ETIMEDOUT;
  }
  return out;
}

// As libxcb: TCP for a host named (with no protocol or a TCP one); else this
// machine's socket, the abstract one first, then the file, then, with no
// protocol and no host, TCP to localhost.
Connected connect_x(const XDisplayAddress& x, const Until& until) {
  if (x.protocol != "unix" && !x.host.empty() && x.host != "unix") return connect_tcp(x, until);
  Connected out;
  const std::string path = x.socket_path ? x.host : "/tmp/.X11-unix/X" + std::to_string(x.number);
  int error = local_socket_connect(path, true, until, out.fd);
  if (error == 0) return out;
  if (error == ENOENT || error == ECONNREFUSED) {
    error = local_socket_connect(path, false, until, out.fd);
    if (error == 0) return out;
  }
  if (x.protocol.empty() && x.host.empty() && error != ETIMEDOUT) {
    Connected tcp = connect_tcp(x, until);
    if (tcp.fd >= 0 || tcp.timed_out) return tcp;
  }
  out.failure = fmt::format("{}: {}", path, std::strerror(error));
  out.timed_out = error == ETIMEDOUT;
  return out;
}

// [SECTION] Xauthority

struct Cookie {
  std::string name;
  std::vector<std::uint8_t> data;
};

constexpr std::size_t kMaxXauthorityBytes = 1 << 20;  // a file of a few thousand cookies at most

// The file's first bytes (a regular file only: a pipe or a device would keep
// the probe waiting, or reading for ever).
std::vector<std::uint8_t> read_xauthority(const std::string& file) {
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (file.empty() || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return bytes;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return bytes;
  const OwnedFd closer(fd);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return bytes;
  bytes.resize(kMaxXauthorityBytes);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  bytes.resize(done);
  return bytes;
}

// The first MIT-MAGIC-COOKIE-1 entry for the display, as libXau picks it.
std::optional<Cookie> find_cookie(const std::string& file, const XDisplayAddress& x,
                                  const Connected& connected) {
  const std::vector<std::uint8_t> bytes = read_xauthority(file);
  std::array<char, 256> host_name{};
  ::gethostname(host_name.data(), host_name.size() - 1);
  const std::string_view address_wanted =
      connected.family == kFamilyLocal
          ? std::string_view(host_name.data())
          : std::string_view(reinterpret_cast<const char*>(connected.address.data()),
                             connected.address.size());
  const std::string number_wanted = std::to_string(x.socket_path ? 0 : x.number);
  std::size_t at = 0;
  auto field = [&](std::string_view& out) {
    if (bytes.size() - at < 2) return false;
    const std::size_t length = std::size_t(bytes[at]) << 8 | bytes[at + 1];
    at += 2;
    if (bytes.size() - at < length) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes.data() + at), length);
    at += length;
    return true;
  };
  while (bytes.size() - at >= 2) {
    const std::uint16_t family = std::uint16_t(bytes[at] << 8 | bytes[at + 1]);
    at += 2;
    std::string_view address, number, name, data;
    if (!field(address) || !field(number) || !field(name) || !field(data)) break;
    const bool matches = family == kFamilyWild || (family == connected.family && address == address_wanted);
    if (!matches || (!number.empty() && number != number_wanted) || name != "MIT-MAGIC-COOKIE-1") continue;
    return Cookie{std::string(name), std::vector<std::uint8_t>(data.begin(), data.end())};
  }
  return std::nullopt;
}

// [SECTION] Connection set-up

void put_u16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(std::uint8_t(value & 0xFF));
  out.push_back(std::uint8_t(value >> 8));
}

void pad4(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes, const Until& until) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(fd, POLLOUT, until)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads up to `size` bytes into `data` (null: read and drop them); the
// number read, short on time-out, a stop, an error or the end (`closed`).
std::size_t receive(int fd, std::uint8_t* data, std::size_t size, const Until& until, bool& closed) {
  std::array<std::uint8_t, 4096> dropped{};
  std::size_t done = 0;
  while (done < size) {
    const std::size_t want = data != nullptr ? size - done : std::min(size - done, dropped.size());
    const ssize_t n = ::recv(fd, data != nullptr ? data + done : dropped.data(), want, 0);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n == 0) {
      closed = true;
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_ready(fd, POLLIN, until)) break;
    } else {
      closed = true;
      break;
    }
  }
  return done;
}

// The server's words on one line: without the padding NULs, line breaks as
// blanks, only printable text, and a few hundred characters at most.
std::string reason_text(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  return printable_text(text);
}

bool stopped(const Until& until) {
  if (until.stop_fd < 0) return false;
  pollfd p{until.stop_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// [SECTION] Asking again

std::uint32_t get_u32(const std::uint8_t* bytes) {
  return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
         std::uint32_t(bytes[3]) << 24;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(value >> shift));
}

// Why a request or its answer did not go through whole.
PingAnswer cut_short(const Until& until, bool closed) {
  if (stopped(until)) return PingAnswer::Stopped;
  if (closed || Clock::now() < until.deadline) return PingAnswer::Closed;
  return PingAnswer::Silent;
}

// X: a GetInputFocus request (opcode 43, one 4-byte unit), whose reply comes
// in the byte order the set-up asked for (little-endian). What else comes is
// skipped: a reply or an error carries the sequence number of its request,
// an event that of the last request handled; a reply and a GenericEvent (35)
// have 4-byte units after their first 32 bytes.
PingAnswer ask_x(DisplayLink& link, const Until& until) {
  const std::uint16_t sequence = std::uint16_t(++link.sent);
  if (!send_all(link.fd, {43, 0, 1, 0}, until)) return cut_short(until, false);
  for (;;) {
    std::array<std::uint8_t, 32> unit{};
    bool closed = false;
    if (receive(link.fd, unit.data(), unit.size(), until, closed) != unit.size())
      return cut_short(until, closed);
    const std::size_t more = unit[0] == 1 || (unit[0] & 0x7F) == 35 ? std::size_t(get_u32(&unit[4])) * 4 : 0;
    if (more > 0 && receive(link.fd, nullptr, more, until, closed) != more) return cut_short(until, closed);
    if (unit[0] <= 1 && std::uint16_t(unit[2] | unit[3] << 8) == sequence) return PingAnswer::Answers;
  }
}

// Wayland: wl_display.sync (object 1, opcode 0) with a new callback object,
// whose done event (opcode 0) comes once the compositor has handled all
// before it. Each message begins with its sender and, in the high 16 bits of
// its second word, its size (the header's 8 bytes included).
PingAnswer ask_wayland(DisplayLink& link, const Until& until) {
  constexpr std::uint32_t kDisplayObject = 1;
  const std::uint32_t callback = ++link.sent;
  std::vector<std::uint8_t> request;
  put_u32(request, kDisplayObject);
  put_u32(request, 12u << 16);
  put_u32(request, callback);
  if (!send_all(link.fd, request, until)) return cut_short(until, false);
  for (;;) {
    std::array<std::uint8_t, 8> head{};
    bool closed = false;
    if (receive(link.fd, head.data(), head.size(), until, closed) != head.size())
      return cut_short(until, closed);
    const std::uint32_t sender = get_u32(&head[0]), word = get_u32(&head[4]);
    const std::size_t size = word >> 16;
    if (size < head.size() || size % 4 != 0) return PingAnswer::Closed;
    if (receive(link.fd, nullptr, size - head.size(), until, closed) != size - head.size())
      return cut_short(until, closed);
    // The callback's done event; or the display's error event: it answered,
    // and SDL hears the same.
    if ((word & 0xFFFF) == 0 && (sender == callback || sender == kDisplayObject)) return PingAnswer::Answers;
  }
}

PingAnswer ask(DisplayLink& link, const Until& until) {
  return link.wayland ? ask_wayland(link, until) : ask_x(link, until);
}

const char* file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

}  // namespace

std::string default_xauthority() {
  if (const char* file = std::getenv("XAUTHORITY"); file != nullptr && *file != '\0') return file;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home) + "/.Xauthority";
  return {};
}

std::optional<std::string> xauthority_blocks(const std::string& xauthority) {
  struct stat info {};
  if (xauthority.empty() || ::stat(xauthority.c_str(), &info) != 0) return std::nullopt;
  // A socket file cannot be opened as a file: Xlib goes on without a cookie.
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISSOCK(info.st_mode)) return std::nullopt;
  // The memory device "null" (1, 3) ends at once.
  if (S_ISCHR(info.st_mode) && major(info.st_rdev) == 1 && minor(info.st_rdev) == 3) return std::nullopt;
  return file_kind(info.st_mode);
}

std::string wayland_display_name(const char* wayland_display) {
  return wayland_display != nullptr ? std::string(wayland_display) : std::string("wayland-0");
}

DisplayProbe probe_x_display(std::string_view display, const std::string& xauthority,
                             std::chrono::milliseconds wait, int stop_fd, DisplayLink* kept,
                             const ProbeWaitNotice* notice) {
  if (kept != nullptr) *kept = DisplayLink{};
  DisplayProbe probe{std::string(display), false, DisplayAnswer::Unknown, {}};
  const std::optional<XDisplayAddress> x = parse_x_display(display);
  if (!x) {
    probe.reason =
        fmt::format("X takes [protocol/][host]:number[.screen] with numbers up to {}, or a socket's path",
                    kMaxXDisplayNumber);
    return probe;
  }
  const auto start = Clock::now();
  const Until until{start + wait, stop_fd, notice, start + (notice != nullptr ? notice->after : wait)};
  const Connected connected = connect_x(*x, until);
  if (stopped(until)) return probe;
  if (connected.fd < 0) {
    probe.answer = connected.timed_out ? DisplayAnswer::ConnectUnanswered : DisplayAnswer::NoServer;
    probe.reason = printable_text(connected.failure);
    if (connected.timed_out) probe.waited = wait;
    return probe;
  }
  until.connected = true;
  OwnedFd socket(connected.fd);
  // The set-up request, little-endian: protocol 11.0 and the cookie.
  std::vector<std::uint8_t> request = {'l', 0};
  put_u16(request, 11);
  put_u16(request, 0);
  const std::optional<Cookie> cookie = find_cookie(xauthority, *x, connected);
  put_u16(request, cookie ? cookie->name.size() : 0);
  put_u16(request, cookie ? cookie->data.size() : 0);
  put_u16(request, 0);
  if (cookie) {
    request.insert(request.end(), cookie->name.begin(), cookie->name.end());
    pad4(request);
    request.insert(request.end(), cookie->data.begin(), cookie->data.end());
    pad4(request);
  }
  // The reply: 8 bytes, then its additional length (in 4-byte units, bytes 6
  // and 7). A server that answers only in part in time (one byte now and
  // then) is as good as silent: Xlib would wait for the rest for ever.
  bool closed = false;
  std::array<std::uint8_t, 8> head{};
  if (!send_all(socket.get(), request, until) ||
      receive(socket.get(), head.data(), head.size(), until, closed) != head.size()) {
    if (stopped(until)) return probe;
    probe.answer = closed ? DisplayAnswer::NoServer : DisplayAnswer::Silent;
    probe.reason = closed ? "the server closed the connection" : "";
    if (!closed) probe.waited = wait;
    return probe;
  }
  const std::size_t additional = std::size_t(head[6] | head[7] << 8) * 4;
  if (head[0] == 1) {
    if (receive(socket.get(), nullptr, additional, until, closed) == additional) {
      probe.answer = DisplayAnswer::Answers;
      if (kept != nullptr) *kept = DisplayLink{socket.release(), false, 0};
    } else if (!stopped(until)) {
      probe.answer = closed ? DisplayAnswer::NoServer : DisplayAnswer::Silent;
      probe.reason = closed ? "the server closed the connection" : "";
      if (!closed) probe.waited = wait;
    }
    return probe;
  }
  // Failed (0): the reason's length in byte 1; Authenticate (2): a reason of
  // the whole additional length. Xlib takes a refusal only whole: one that
  // has come in part, the connection still open, keeps it waiting.
  std::vector<std::uint8_t> rest(additional);
  rest.resize(receive(socket.get(), rest.data(), rest.size(), until, closed));
  if (stopped(until)) return probe;
  if (rest.size() < additional && !closed) {
    probe.answer = DisplayAnswer::Silent;
    probe.waited = wait;
    return probe;
  }
  const std::size_t length = head[0] == 0 ? std::min<std::size_t>(head[1], rest.size()) : rest.size();
  probe.answer = DisplayAnswer::Refused;
  probe.reason = reason_text(rest.data(), length);
  return probe;
}

DisplayProbe probe_wayland_display(std::string_view name, const char* runtime_dir,
                                   std::chrono::milliseconds wait, int stop_fd, DisplayLink* kept,
                                   const ProbeWaitNotice* notice) {
  if (kept != nullptr) *kept = DisplayLink{};
  DisplayProbe probe{std::string(name), true, DisplayAnswer::Unknown, {}};
  std::string path(name);
  if (!name.starts_with('/')) {
    if (runtime_dir == nullptr || *runtime_dir == '\0') {
      probe.answer = DisplayAnswer::NoServer;
      probe.reason = "its socket is looked for in XDG_RUNTIME_DIR, which is not set";
      return probe;
    }
    path = std::string(runtime_dir) + "/" + path;
  }
  const auto start = Clock::now();
  const Until until{start + wait, stop_fd, notice, start + (notice != nullptr ? notice->after : wait)};
  int fd = -1;
  const int error = local_socket_connect(path, false, until, fd);
  OwnedFd socket(fd);
  if (stopped(until)) return probe;
  if (error != 0) {
    probe.answer = error == ETIMEDOUT ? DisplayAnswer::ConnectUnanswered : DisplayAnswer::NoServer;
    probe.reason = printable_text(fmt::format("{}: {}", path, std::strerror(error)));
    if (error == ETIMEDOUT) probe.waited = wait;
    return probe;
  }
  until.connected = true;
  DisplayLink link{fd, true, 1};
  switch (ask(link, until)) {
    case PingAnswer::Answers:
      probe.answer = DisplayAnswer::Answers;
      if (kept != nullptr) {
        *kept = link;
        kept->fd = socket.release();
      }
      break;
    case PingAnswer::Silent:
      probe.answer = DisplayAnswer::Silent;
      probe.waited = wait;
      break;
    case PingAnswer::Closed:
      probe.answer = DisplayAnswer::NoServer;
      probe.reason = "the compositor closed the connection";
      break;
    case PingAnswer::Stopped:
      break;
  }
  return probe;
}

PingAnswer ping_display(DisplayLink& link, std::chrono::milliseconds wait, int stop_fd,
                        const ProbeWaitNotice* notice) {
  const auto start = Clock::now();
  const Until until{start + wait, stop_fd, notice, start + (notice != nullptr ? notice->after : wait)};
  until.connected = true;
  return ask(link, until);
}

}  // namespace velk
