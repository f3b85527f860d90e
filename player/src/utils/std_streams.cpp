/*
 * Fills standard descriptors that are closed and writes text straight to a descriptor, past
 * stdio's buffers; a failed write shows up only as a return value.
 */
#include "utils/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

namespace velk {

void prepare_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // errno counts only after fcntl has failed; a descriptor failing with anything but EBADF is
    // left alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number: this one, as those below are open.
    const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(std::size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of 0 bytes ends here too, so the loop cannot spin without progress.
      return false;
    }
  }
  return true;
}

void print_error_line(std::string_view text) {
  std::fflush(stderr);
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

}  // namespace velk
