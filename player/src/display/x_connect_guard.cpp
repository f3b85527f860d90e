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

#include "display/video_driver.hpp"
#include "utils/logger.hpp"
#include "utils/printable.hpp"
#include "utils/std_streams.hpp"

namespace velk {

XConnectGuard::XConnectGuard(std::string_view asked, const char* display) {
  if (!may_use_x11(asked)) return;
  // Standard error as the process was given it: open for writing and kept
  // across exec. A number that is velk's own file (a font a thread is
  // reading) must not be swapped.
  const int descriptor_flags = ::fcntl(STDERR_FILENO, F_GETFD);
  const int file_flags = ::fcntl(STDERR_FILENO, F_GETFL);
  const bool error_open = descriptor_flags >= 0 && (descriptor_flags & FD_CLOEXEC) == 0 && file_flags >= 0 &&
                          (file_flags & O_ACCMODE) != O_RDONLY;
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (error_open) capture_error_output();
  if (display == nullptr || *display == '\0') return;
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
    restore_error_output();
    return;
  }
  ::close(error_pipe_[1]);  // standard error is the pipe's only way in
  error_pipe_[1] = -1;
  ::fcntl(error_pipe_[0], F_SETFL, O_NONBLOCK);
  try {
    error_reader_ = std::thread(&XConnectGuard::keep_error_output, this);
  } catch (const std::system_error&) {
    restore_error_output();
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

// Standard error is its own again, and the pipe's reader has taken all.
void XConnectGuard::restore_error_output() {
  if (saved_error_ >= 0) {
    std::fflush(stderr);
    ::dup2(saved_error_, STDERR_FILENO);
    ::close(saved_error_);
    saved_error_ = -1;
  }
  if (error_reader_.joinable()) error_reader_.join();
  for (int& fd : error_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// One printable line for each line written.
void XConnectGuard::pass_on_error_output() {
  std::string_view text = error_text_;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    print_error_line(printable_text(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  if (error_bytes_ > error_text_.size())
    print_error_line(fmt::format("(and {} more bytes not shown)", error_bytes_ - error_text_.size()));
  error_text_.clear();
  error_bytes_ = 0;
}

void XConnectGuard::drop_error_output() {
  if (error_bytes_ > 0)
    VELK_DEBUG("velk::display", "the window library's start-up wrote ({} bytes): {}", error_bytes_,
               printable_text(error_text_, 4 * kPrintableChars));
  error_text_.clear();
  error_bytes_ = 0;
}

XConnectGuard::~XConnectGuard() {
  done();
  pass_on_error_output();
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void XConnectGuard::done() {
  {
    const std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    std::fflush(stderr);
    if (saved_error_ >= 0) ::dup2(saved_error_, STDERR_FILENO);
  }
  if (stop_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  restore_error_output();
  // SDL's own connection is in (or failed): the server may see the probe go.
  if (kept_ >= 0) ::close(kept_);
  kept_ = -1;
}

std::optional<DisplayProbe> XConnectGuard::answer() {
  const std::lock_guard lock(mutex_);
  if (!answer_ || answer_->answer == DisplayAnswer::Silent || answer_->answer == DisplayAnswer::Unknown)
    return std::nullopt;
  return answer_;
}

void XConnectGuard::say_waiting(std::string_view display) {
  const std::lock_guard lock(mutex_);
  if (done_) return;
  std::fflush(stderr);
  write_all(saved_error_ >= 0 ? saved_error_ : STDERR_FILENO, waiting_for_x_display_line(display) + "\n");
}

void XConnectGuard::watch(std::string display) {
  const auto start = std::chrono::steady_clock::now();
  const std::string xauthority = default_xauthority();
  const std::optional<std::string> blocks = xauthority_blocks(xauthority);
  // Xlib reads a cookie file that never ends for ever, whatever the server
  // does: the short wait, and nothing said meanwhile.
  const std::chrono::milliseconds wait = blocks ? kProbeWait : kDisplayWait;
  const ProbeWaitNotice notice{kProbeWait, [&] { say_waiting(display); }};
  const DisplayProbe probe =
      probe_x_display(display, xauthority, wait, stop_[0], &kept_, blocks ? nullptr : &notice);
  {
    const std::lock_guard lock(mutex_);
    answer_ = probe;
  }
  if (probe.answer != DisplayAnswer::Silent && !blocks) return;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(start + wait - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{stop_[0], POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) > 0) return;
  }
  const std::lock_guard lock(mutex_);
  if (done_) return;
  if (saved_error_ >= 0) ::dup2(saved_error_, STDERR_FILENO);
  // As where no display answers at all: the warnings held since the start.
  finish_log_output(false);
  print_error_line("Error: " + stalled_x_display_line(probe, xauthority, blocks));
  std::fflush(nullptr);
  // The main thread is inside Xlib: nothing it holds may be let go.
  _exit(1);
}

}  // namespace velk
