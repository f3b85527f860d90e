// Sockets that stand in for a display's server in the start-up tests.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velk::test {

// A local socket listening at `path` with room for `queue` connections not
// yet taken; -1 when it cannot be made.
inline int local_listener(const std::string& path, int queue = 4) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return -1;
  }
  path.copy(address.sun_path, path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, queue) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket that takes no connection: its queue (of one) holds a
// connection of the test's own, so the kernel drops each new one's request
// and its client waits (over TCP for minutes, as behind a firewall that drops
// it; on a local socket for ever). Over TCP on 127.0.0.1 at a free port of
// 6000 and above (`path` empty), or at the local socket `path`.
class FullListener {
 public:
  explicit FullListener(std::string path = {}) : path_(std::move(path)) {
    if (!path_.empty()) {
      fd_ = local_listener(path_, 0);
      for (int i = 0; fd_ >= 0 && i < 4; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, path_.size());
        const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        fillers_.push_back(fd);
        if (!taken) return;  // EAGAIN: full
      }
      return;
    }
    for (int number = 1400; number < 1900 && fd_ < 0; ++number) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(std::uint16_t(6000 + number));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 0) != 0) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      number_ = number;
      for (int i = 0; i < 4; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers_.push_back(filler);
        pollfd p{filler, POLLOUT, 0};
        if (::poll(&p, 1, 1000) == 0) return;  // not taken: the queue is full
      }
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string display() const { return path_.empty() ? "127.0.0.1:" + std::to_string(number_) : path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int number_ = 0;
  std::vector<int> fillers_;
};

}  // namespace velk::test
