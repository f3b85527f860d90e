#include "display/x_connect_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "display/display_probe.hpp"
#include "display/video_driver.hpp"

namespace velk {

XConnectGuard::XConnectGuard(std::string_view asked, const char* display) {
  if (display == nullptr || *display == '\0' || !may_use_x11(asked)) return;
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  try {
    thread_ = std::thread(&XConnectGuard::watch, this, std::string(display));
  } catch (const std::system_error&) {
    // No thread to spare: SDL connects unguarded.
  }
}

XConnectGuard::~XConnectGuard() {
  done();
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void XConnectGuard::done() {
  {
    const std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
  }
  if (stop_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  // SDL's own connection is in (or failed): the server may see the probe go.
  if (kept_ >= 0) ::close(kept_);
  kept_ = -1;
}

void XConnectGuard::watch(std::string display) {
  const auto deadline = std::chrono::steady_clock::now() + kProbeWait;
  const std::string xauthority = default_xauthority();
  const std::optional<std::string> blocks = xauthority_blocks(xauthority);
  const DisplayProbe probe = probe_x_display(display, xauthority, kProbeWait, stop_[0], &kept_);
  if (probe.answer != DisplayAnswer::Silent && !blocks) return;
  // Xlib is given the same time as the probe.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stop_[0], POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) > 0) return;
  }
  const std::lock_guard lock(mutex_);
  if (done_) return;
  fmt::print(stderr, "Error: {}\n", stalled_x_display_line(probe, xauthority, blocks));
  std::fflush(nullptr);
  // The main thread is inside Xlib: nothing it holds may be let go.
  _exit(1);
}

}  // namespace velk
