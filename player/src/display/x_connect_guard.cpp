#include "display/x_connect_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "display/display_probe.hpp"
#include "display/video_driver.hpp"
#include "utils/printable.hpp"

namespace velk {

XConnectGuard::XConnectGuard(std::string_view asked, const char* display) {
  if (display == nullptr || *display == '\0' || !may_use_x11(asked)) return;
  // Standard error as the process was given it: open for writing and kept
  // across exec. When it was closed, its number may now be a file of
  // velk's own (a font a thread is reading), which must not be swapped.
  const int descriptor_flags = ::fcntl(STDERR_FILENO, F_GETFD);
  const int file_flags = ::fcntl(STDERR_FILENO, F_GETFL);
  const bool error_open = descriptor_flags >= 0 && (descriptor_flags & FD_CLOEXEC) == 0 && file_flags >= 0 &&
                          (file_flags & O_ACCMODE) != O_RDONLY;
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (error_open) capture_error_output();
  try {
    thread_ = std::thread(&XConnectGuard::watch, this, std::string(display));
  } catch (const std::system_error&) {
    // No thread to spare: SDL connects unguarded.
  }
}

void XConnectGuard::capture_error_output() {
  if (::pipe2(error_pipe_, O_CLOEXEC) != 0) return;
  std::fflush(stderr);
  saved_error_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_error_ < 0 || ::dup2(error_pipe_[1], STDERR_FILENO) < 0) {
    pass_on_error_output();
    return;
  }
  ::close(error_pipe_[1]);  // standard error is the pipe's only way in
  error_pipe_[1] = -1;
  ::fcntl(error_pipe_[0], F_SETFL, O_NONBLOCK);
  try {
    error_reader_ = std::thread(&XConnectGuard::keep_error_output, this);
  } catch (const std::system_error&) {
    pass_on_error_output();
  }
}

// Reads the pipe until the guard is done, then what is left in it.
void XConnectGuard::keep_error_output() {
  constexpr std::size_t kKept = 16 * 1024;
  std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 2> p{{{error_pipe_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
    const bool stopping = p[1].revents != 0;
    ssize_t n = 0;
    while ((n = ::read(error_pipe_[0], buffer.data(), buffer.size())) > 0) {
      const std::lock_guard lock(mutex_);
      error_bytes_ += std::size_t(n);
      if (error_text_.size() < kKept)
        error_text_.append(buffer.data(), std::min(std::size_t(n), kKept - error_text_.size()));
    }
    if (stopping || n == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
}

// Standard error is its own again; what SDL_Init wrote goes to it, one
// printable line for each line written.
void XConnectGuard::pass_on_error_output() {
  if (saved_error_ >= 0) {
    ::dup2(saved_error_, STDERR_FILENO);
    ::close(saved_error_);
    saved_error_ = -1;
  }
  if (error_reader_.joinable()) error_reader_.join();
  for (int& fd : error_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string_view text = error_text_;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    fmt::print(stderr, "{}\n", printable_text(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  if (error_bytes_ > error_text_.size())
    fmt::print(stderr, "(and {} more bytes not shown)\n", error_bytes_ - error_text_.size());
  error_text_.clear();
  error_bytes_ = 0;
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
  std::fflush(stderr);
  if (saved_error_ >= 0) ::dup2(saved_error_, STDERR_FILENO);
  if (stop_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  pass_on_error_output();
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
  if (saved_error_ >= 0) ::dup2(saved_error_, STDERR_FILENO);
  fmt::print(stderr, "Error: {}\n", stalled_x_display_line(probe, xauthority, blocks));
  std::fflush(nullptr);
  // The main thread is inside Xlib: nothing it holds may be let go.
  _exit(1);
}

}  // namespace velk
