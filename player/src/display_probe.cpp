// Display probes over POSIX sockets: the X connection set-up (X Window System
// Protocol, "Connection Setup") and the Xauthority file format (libXau).
#include "display_probe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it when it goes out of scope, so each early return in
// probe_x_display after the connection is made releases it. Copying is deleted because two owners
// would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// [SECTION] DISPLAY's form

struct XAddress {
  std::string host;  // empty: this machine's local socket
  int number = 0;
  std::string number_text;
};

// Splits at the last colon, so a host that contains colons itself stays whole: "::1:0" gives host
// "::1" and number 0. "localhost:10.0" gives host "localhost" and number 10, the screen after the
// dot being dropped.
std::optional<XAddress> parse_display(std::string_view display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  XAddress address;
  address.host = std::string(display.substr(0, colon));
  // "unix:0" and ":0" both mean the local socket, which connect_x recognises by the empty host.
  if (address.host == "unix") address.host.clear();
  if (address.host.starts_with("tcp/")) address.host.erase(0, 4);
  std::string_view rest = display.substr(colon + 1);
  rest = rest.substr(0, rest.find('.'));
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), address.number);
  // The end check refuses trailing characters such as "0x", and the sign check is needed because
  // from_chars accepts "-1" for an int. The upper bound is 65535 - 6000.
  if (error != std::errc() || end != rest.data() + rest.size() || rest.empty() || address.number < 0 ||
      address.number > 59535)  // the TCP port 6000 + number must fit
    return std::nullopt;
  // The digits are kept as typed, because the socket path and the comparison with the cookie
  // file's entries both use text.
  address.number_text = std::string(rest);
  return address;
}

// [SECTION] Connecting

// Waits for the socket to be ready for `events` until `deadline`; false on
// time-out or error.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded down to whole milliseconds, so less than one millisecond left already counts as a
    // time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the cast to int in range for a distant deadline. A slice that runs out gives 0
    // and the loop goes round again, as it does after an interrupting signal.
    const int n = ::poll(&p, 1, int(std::min<long long>(left, 60'000)));
    // poll also reports errors and hang-ups this way, so true means that the next call on the
    // socket will not block, not that it will succeed.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A non-blocking connect completed within the deadline: 0, or the errno.
int connect_within(int fd, const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN) return errno;
  if (!wait_ready(fd, POLLOUT, deadline)) return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof(error);
  // Becoming writable only says that the attempt has ended. SO_ERROR holds its result: 0 when
  // connected, else the errno, such as ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// Connects to a Unix socket by file path or abstract name and returns 0 or an errno. fd_out is
// written only on success, and the caller then owns the descriptor.
int local_socket_connect(const std::string& path, bool abstract, Clock::time_point deadline, int& fd_out) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts with a NUL byte, which the zeroed structure already holds, so the path
  // is copied one byte further in.
  const std::size_t offset = abstract ? 1 : 0;
  // The >= leaves room for the terminating NUL of a file path.
  if (path.size() + offset >= sizeof(address.sun_path)) return ENAMETOOLONG;
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  // Every counted byte is part of an abstract name, so no terminator is added there, while a file
  // path counts its own. "/tmp/.X11-unix/X0" has 17 characters, and both forms come to 18 bytes
  // after the family field.
  const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int error = connect_within(fd, reinterpret_cast<const sockaddr*>(&address), length, deadline);
  if (error != 0) {
    ::close(fd);
    return error;
  }
  fd_out = fd;
  return 0;
}

// The result of connect_x. `fd` is a plain number that the receiver must close; when it is
// negative, `failure` says why.
struct Connected {
  int fd = -1;
  bool loopback = true;               // local socket or a loopback address
  std::vector<std::uint8_t> address;  // the peer's IPv4/IPv6 address otherwise
  int family = 0;                     // Xauthority family of `address`
  std::string failure;                // why no connection was made
};

// All attempts share one deadline, so time spent on one address is lost to those after it.
Connected connect_x(const XAddress& x, Clock::time_point deadline) {
  Connected out;
  if (x.host.empty()) {
    // As libxcb: the abstract socket first, then the file.
    const std::string path = "/tmp/.X11-unix/X" + x.number_text;
    if (local_socket_connect(path, true, deadline, out.fd) == 0) return out;
    // Only this second error is reported, so the message names a path the user can look for.
    const int error = local_socket_connect(path, false, deadline, out.fd);
    if (error == 0) return out;
    out.failure = fmt::format("{}: {}", path, std::strerror(error));
    return out;
  }
  // No family is set, so IPv4 and IPv6 results are both tried, in the resolver's order.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Display 10 listens on TCP port 6010.
  const std::string port = std::to_string(6000 + x.number);
  if (const int error = ::getaddrinfo(x.host.c_str(), port.c_str(), &hints, &found); error != 0) {
    out.failure = fmt::format("{}: {}", x.host, ::gai_strerror(error));
    return out;
  }
  // Reported as it stands when no socket could be created for any of the addresses.
  int last_error = ECONNREFUSED;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    last_error = connect_within(fd, at->ai_addr, at->ai_addrlen, deadline);
    if (last_error != 0) {
      ::close(fd);
      continue;
    }
    out.fd = fd;
    if (at->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      // The address is in network byte order, so the first byte is the leading number: all of
      // 127.x.x.x is loopback. find_cookie then matches by host name instead of by address.
      out.loopback = bytes[0] == 127;
      out.address.assign(bytes, bytes + 4);
      out.family = 0;  // FamilyInternet
    } else if (at->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      out.loopback = IN6_IS_ADDR_LOOPBACK(&in->sin6_addr);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
      out.address.assign(bytes, bytes + 16);
      out.family = 6;  // FamilyInternet6
    }
    break;
  }
  ::freeaddrinfo(found);
  if (out.fd < 0) out.failure = fmt::format("{} port {}: {}", x.host, port, std::strerror(last_error));
  return out;
}

// [SECTION] Xauthority

struct Cookie {
  std::string name;
  std::vector<std::uint8_t> data;
};

// Values of an entry's family field: a local entry carries a host name as its address, and a wild
// one matches whatever its address is.
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::size_t kMaxXauthorityBytes = 1 << 20;  // a file of a few thousand cookies at most

// The first MIT-MAGIC-COOKIE-1 entry for the display, as libXau picks it.
std::optional<Cookie> find_cookie(const std::string& file, const XAddress& x, const Connected& connected) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(kMaxXauthorityBytes);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  // A file shorter than the buffer sets the stream's fail bit, which is expected here; gcount
  // tells how much was read. Entries past the size limit are not seen.
  bytes.resize(std::size_t(in.gcount()));
  // One byte is held back from gethostname, so the zeroed array still ends in a NUL if the name is
  // cut.
  std::array<char, 256> host_name{};
  ::gethostname(host_name.data(), host_name.size() - 1);
  const std::string_view local_host(host_name.data());
  std::size_t at = 0;
  // Reads one counted field: a big-endian 16-bit length, then that many bytes. 00 12 announces 18
  // bytes, the length of "MIT-MAGIC-COOKIE-1". The views point into `bytes`, which must not be
  // resized while they are in use.
  auto field = [&](std::string_view& out) {
    // `at` stays within the size, so this unsigned subtraction cannot wrap. Comparing what is
    // left, not a sum, keeps it that way.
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
    // The order of the calls is the order of the fields in the file. An entry cut short ends the
    // search, as the start of the next one cannot be found.
    if (!field(address) || !field(number) || !field(name) || !field(data)) break;
    bool matches = family == kFamilyWild;
    if (connected.loopback) {
      matches = matches || (family == kFamilyLocal && address == local_host);
    } else {
      matches =
          matches || (family == connected.family &&
                      address == std::string_view(reinterpret_cast<const char*>(connected.address.data()),
                                                  connected.address.size()));
    }
    // An empty number in the entry fits every display. Entries of another authorization type are
    // passed over, so a later cookie can still be found.
    if (!matches || (!number.empty() && number != x.number_text) || name != "MIT-MAGIC-COOKIE-1") continue;
    return Cookie{std::string(name), std::vector<std::uint8_t>(data.begin(), data.end())};
  }
  return std::nullopt;
}

// [SECTION] Connection set-up

void put_u16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(std::uint8_t(value & 0xFF));
  out.push_back(std::uint8_t(value >> 8));
}

// Pads to a multiple of four counted from the start of the request, which works because the fixed
// part is 12 bytes. An 18-byte name ends at 30 and is padded to 32; 16 bytes of data then end at
// 48 and need nothing.
void pad4(std::vector<std::uint8_t>& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a connection the server has dropped an ordinary error; otherwise SIGPIPE
    // would by default end the program.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads exactly `size` bytes; false on time-out, error or the end.
bool receive(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline, bool& closed) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n == 0) {
      // `closed` is set at the end of the stream and on a hard error, but left alone on a
      // time-out. The caller tells NoServer from Silent by it.
      closed = true;
      return false;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_ready(fd, POLLIN, deadline)) return false;
    } else {
      closed = true;
      return false;
    }
  }
  return true;
}

// The server's words, without the padding NULs and line breaks.
std::string reason_text(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ' ');
  for (char& c : text) {
    // Escape sequences lose their control byte here, so the server cannot steer the user's
    // terminal. The unsigned cast keeps bytes of 0x80 and above, which may be negative as char,
    // from being replaced.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

}  // namespace

std::string default_xauthority() {
  // A variable that is set but empty counts as unset. With neither variable the result is empty,
  // and find_cookie then returns no cookie.
  if (const char* file = std::getenv("XAUTHORITY"); file != nullptr && *file != '\0') return file;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home) + "/.Xauthority";
  return {};
}

DisplayProbe probe_x_display(std::string_view display, const std::string& xauthority,
                             std::chrono::milliseconds wait) {
  DisplayProbe probe{std::string(display), false, DisplayAnswer::Unknown, {}};
  const std::optional<XAddress> x = parse_display(display);
  // The answer is still Unknown here: a name that cannot be parsed is not tried at all.
  if (!x) return probe;
  const Clock::time_point deadline = Clock::now() + wait;
  const Connected connected = connect_x(*x, deadline);
  if (connected.fd < 0) {
    probe.answer = DisplayAnswer::NoServer;
    probe.reason = connected.failure;
    return probe;
  }
  const Socket socket(connected.fd);
  // The set-up request, little-endian: protocol 11.0 and the cookie.
  std::vector<std::uint8_t> request = {'l', 0};
  put_u16(request, 11);
  put_u16(request, 0);
  const std::optional<Cookie> cookie = find_cookie(xauthority, *x, connected);
  // Without a cookie both lengths are zero and the request is just its 12 fixed bytes, leaving the
  // server to decide whether to let the client in.
  put_u16(request, cookie ? cookie->name.size() : 0);
  put_u16(request, cookie ? cookie->data.size() : 0);
  put_u16(request, 0);
  if (cookie) {
    request.insert(request.end(), cookie->name.begin(), cookie->name.end());
    pad4(request);
    request.insert(request.end(), cookie->data.begin(), cookie->data.end());
    pad4(request);
  }
  bool closed = false;
  std::array<std::uint8_t, 8> head{};
  if (!send_all(socket.get(), request, deadline) ||
      !receive(socket.get(), head.data(), head.size(), deadline, closed)) {
    probe.answer = closed ? DisplayAnswer::NoServer : DisplayAnswer::Silent;
    probe.reason = closed ? "the server closed the connection" : "";
    return probe;
  }
  // The first eight bytes settle the matter. The rest of an accepting reply is left unread, and
  // the connection closes on return.
  if (head[0] == 1) {
    probe.answer = DisplayAnswer::Answers;
    return probe;
  }
  // Failed (0): the reason's length in byte 1; Authenticate (2): a reason of
  // the additional length (in 4-byte units, bytes 6 and 7) either way.
  const std::size_t additional = std::size_t(head[6] | head[7] << 8) * 4;
  std::vector<std::uint8_t> rest(additional);
  // The result is ignored on purpose: the refusal is already known, and a reason that arrives only
  // in part is still worth showing. Bytes that did not come stay zero, and reason_text trims them
  // from the end.
  receive(socket.get(), rest.data(), rest.size(), deadline, closed);
  // A failed set-up with a 26-byte reason sends 7 units, 28 bytes, of which the last two are
  // padding. The minimum keeps a length byte larger than the data from reading past it.
  const std::size_t length = head[0] == 0 ? std::min<std::size_t>(head[1], rest.size()) : rest.size();
  probe.answer = DisplayAnswer::Refused;
  probe.reason = reason_text(rest.data(), length);
  return probe;
}

// Taking the connection is the whole test: nothing is sent, and the descriptor is closed at once.
DisplayProbe probe_wayland_display(std::string_view name, const char* runtime_dir) {
  DisplayProbe probe{std::string(name), true, DisplayAnswer::Unknown, {}};
  std::string path(name);
  if (!name.starts_with('/')) {
    if (runtime_dir == nullptr || *runtime_dir == '\0') {
      probe.answer = DisplayAnswer::NoServer;
      probe.reason = "its socket is looked for in XDG_RUNTIME_DIR, which is not set";
      return probe;
    }
    // "wayland-0" with "/run/user/1000" becomes "/run/user/1000/wayland-0"; an absolute name is
    // used as it is.
    path = std::string(runtime_dir) + "/" + path;
  }
  int fd = -1;
  const int error = local_socket_connect(path, false, Clock::now() + std::chrono::milliseconds(1000), fd);
  if (error == 0) {
    ::close(fd);
    probe.answer = DisplayAnswer::Answers;
    return probe;
  }
  probe.answer = DisplayAnswer::NoServer;
  probe.reason = fmt::format("{}: {}", path, std::strerror(error));
  return probe;
}

}  // namespace velk
