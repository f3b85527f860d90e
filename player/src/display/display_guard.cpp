#include "display/display_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "display/video_driver.hpp"
#include "utils/logger.hpp"
#include "utils/printable.hpp"
#include "utils/std_streams.hpp"

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;

// How often a display that answered is asked again while the start runs.
constexpr std::chrono::milliseconds kAskAgain{500};
// How long the end's own writes (held log records, its line) may take before
// velk ends without them: standard output or error may be a full pipe.
constexpr std::chrono::milliseconds kEndWrites{2000};

// Which driver SDL_Init started.
enum SdlDriver : int { kSdlRuns = 0, kSdlX11, kSdlWayland, kSdlOther };

void signal_pipe(int fd) {
  if (fd < 0) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

// Waits until `fd` is readable (true) or `until` has come (false).
bool readable_by(int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, int(std::clamp<long long>(left, 0, 60'000)));
    if (n > 0) return true;
    if ((n == 0 && left <= 0) || (n < 0 && errno != EINTR)) return false;
  }
}

bool readable(int fd) { return readable_by(fd, Clock::now()); }

// Writes `line` to the file of `fd` without holding the caller: on a thread
// and a descriptor of its own, which a full pipe may keep for ever.
void write_aside(int fd, std::string line) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;
  try {
    std::thread([own, line = std::move(line)] {
      write_all(own, line);
      ::close(own);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the line goes out only when it fits at once (a
    // pipe takes up to PIPE_BUF bytes whole once it has room).
    pollfd p{own, POLLOUT, 0};
    if (line.size() <= PIPE_BUF && ::poll(&p, 1, 0) > 0) write_all(own, line);
    ::close(own);
  }
}

}  // namespace

DisplayGuard::DisplayGuard(std::string_view asked, const char* display, const char* wayland_display,
                           const char* runtime_dir) {
  const bool x11 = may_use_x11(asked), wayland = may_use_wayland(asked);
  if (!x11 && !wayland) return;
  // Standard error as the process was given it: open for writing and kept
  // across exec. A number that is velk's own file (a font a thread is
  // reading) must not be swapped.
  const int descriptor_flags = ::fcntl(STDERR_FILENO, F_GETFD);
  const int file_flags = ::fcntl(STDERR_FILENO, F_GETFL);
  const bool error_open = descriptor_flags >= 0 && (descriptor_flags & FD_CLOEXEC) == 0 && file_flags >= 0 &&
                          (file_flags & O_ACCMODE) != O_RDONLY;
  if (::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(returned_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (error_open) error_fd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (error_fd_ >= 0) capture_error_output();
  std::optional<std::string> x_target, wayland_target;
  if (x11 && display != nullptr && *display != '\0') x_target = display;
  if (wayland) wayland_target = wayland_display_name(wayland_display);
  try {
    thread_ = std::thread(&DisplayGuard::watch, this, std::move(x_target), std::move(wayland_target),
                          std::string(runtime_dir != nullptr ? runtime_dir : ""));
  } catch (const std::system_error&) {
    // No thread to spare: SDL connects unguarded.
  }
}

// [SECTION] Standard error while SDL_Init runs

void DisplayGuard::capture_error_output() {
  if (::pipe2(error_pipe_, O_CLOEXEC) != 0) return;
  std::fflush(stderr);
  if (::dup2(error_pipe_[1], STDERR_FILENO) < 0) {
    restore_error_output();
    return;
  }
  capturing_ = true;
  ::close(error_pipe_[1]);  // standard error is the pipe's only way in
  error_pipe_[1] = -1;
  ::fcntl(error_pipe_[0], F_SETFL, O_NONBLOCK);
  try {
    error_reader_ = std::thread(&DisplayGuard::keep_error_output, this);
  } catch (const std::system_error&) {
    restore_error_output();
  }
}

// Reads the pipe until SDL_Init has returned, then what is left in it.
void DisplayGuard::keep_error_output() {
  constexpr std::size_t kKept = 16 * 1024;
  std::array<char, 4096> buffer{};
  for (;;) {
    std::array<pollfd, 2> p{{{error_pipe_[0], POLLIN, 0}, {returned_[0], POLLIN, 0}}};
    if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) break;
    const bool returned = p[1].revents != 0;
    ssize_t n = 0;
    while ((n = ::read(error_pipe_[0], buffer.data(), buffer.size())) > 0) {
      const std::lock_guard lock(mutex_);
      error_bytes_ += std::size_t(n);
      if (error_text_.size() < kKept)
        error_text_.append(buffer.data(), std::min(std::size_t(n), kKept - error_text_.size()));
    }
    if (returned || n == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
}

// Standard error is its own again, and the pipe's reader has taken all.
void DisplayGuard::restore_error_output() {
  {
    const std::lock_guard lock(mutex_);
    if (capturing_) {
      std::fflush(stderr);
      ::dup2(error_fd_, STDERR_FILENO);
      capturing_ = false;
    }
  }
  if (error_reader_.joinable()) {
    signal_pipe(returned_[1]);
    error_reader_.join();
  }
  for (int& fd : error_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// One printable line for each line written.
void DisplayGuard::pass_on_error_output() {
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

void DisplayGuard::drop_error_output() {
  if (error_bytes_ > 0)
    VELK_DEBUG("velk::display", "the window library's start-up wrote ({} bytes): {}", error_bytes_,
               printable_text(error_text_, 4 * kPrintableChars));
  error_text_.clear();
  error_bytes_ = 0;
}

// [SECTION] The guard's life

DisplayGuard::~DisplayGuard() {
  done();
  pass_on_error_output();
  for (int fd : {stop_[0], stop_[1], returned_[0], returned_[1], error_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void DisplayGuard::sdl_returned(std::string_view driver) {
  sdl_driver_ = driver == "x11" ? kSdlX11 : driver == "wayland" ? kSdlWayland : kSdlOther;
  signal_pipe(returned_[1]);
  restore_error_output();
}

void DisplayGuard::done() {
  {
    const std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
  }
  signal_pipe(returned_[1]);
  signal_pipe(stop_[1]);
  if (thread_.joinable()) thread_.join();
  restore_error_output();
  // The start is over: the server may see the guard's connection go.
  if (link_.fd >= 0) ::close(link_.fd);
  link_.fd = -1;
}

std::optional<DisplayProbe> DisplayGuard::x_answer() {
  const std::lock_guard lock(mutex_);
  if (!x_answer_ || x_answer_->answer == DisplayAnswer::Silent ||
      x_answer_->answer == DisplayAnswer::ConnectUnanswered || x_answer_->answer == DisplayAnswer::Unknown)
    return std::nullopt;
  return x_answer_;
}

std::optional<DisplayProbe> DisplayGuard::wayland_answer() {
  const std::lock_guard lock(mutex_);
  if (!wayland_answer_ || wayland_answer_->answer == DisplayAnswer::Silent ||
      wayland_answer_->answer == DisplayAnswer::ConnectUnanswered ||
      wayland_answer_->answer == DisplayAnswer::Unknown)
    return std::nullopt;
  return wayland_answer_;
}

// [SECTION] Watching

void DisplayGuard::say_waiting(std::string_view display, bool wayland, bool connected) {
  {
    const std::lock_guard lock(mutex_);
    if (done_) return;
  }
  if (said_.exchange(true)) return;
  write_aside(error_fd_ >= 0 ? error_fd_ : STDERR_FILENO,
              waiting_for_display_line(display, wayland, connected) + "\n");
}

bool DisplayGuard::end_unless_done(const std::string& line) {
  // Held until the end: the main thread, back from SDL, waits here.
  std::unique_lock lock(mutex_);
  if (done_) return false;
  // The writes below may meet a full pipe: velk ends in any case.
  try {
    std::thread([] {
      std::this_thread::sleep_for(kEndWrites);
      _exit(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the writes go as they can.
  }
  if (capturing_) ::dup2(error_fd_, STDERR_FILENO);
  // As where no display answers at all: the warnings held since the start.
  finish_log_output(false);
  print_error_line("Error: " + line);
  std::fflush(nullptr);
  // The main thread may be inside Xlib: nothing it holds may be let go.
  _exit(1);
}

void DisplayGuard::watch(std::optional<std::string> x, std::optional<std::string> wayland,
                         std::string runtime_dir) {
  const auto start = Clock::now();
  std::string name;
  if (x) {
    const std::string xauthority = default_xauthority();
    const std::optional<std::string> blocks = xauthority_blocks(xauthority);
    // Xlib reads a cookie file that never ends for ever, whatever the server
    // does: the short wait, and nothing said meanwhile.
    const std::chrono::milliseconds wait = blocks ? kProbeWait : kDisplayWait;
    const ProbeWaitNotice notice{kProbeWait, [&](bool connected) { say_waiting(*x, false, connected); }};
    const DisplayProbe probe =
        probe_x_display(*x, xauthority, wait, stop_[0], &link_, blocks ? nullptr : &notice);
    {
      const std::lock_guard lock(mutex_);
      x_answer_ = probe;
    }
    if (readable(stop_[0])) return;
    if (blocks) {
      if (!readable_by(returned_[0], start + kProbeWait) &&
          !end_unless_done(stalled_display_line(probe, xauthority, blocks)))
        return;
    } else if (probe.answer == DisplayAnswer::Silent || probe.answer == DisplayAnswer::ConnectUnanswered) {
      end_unless_done(stalled_display_line(probe, xauthority, blocks));
      return;
    }
    name = *x;
  }
  // SDL goes on to Wayland when X cannot be used.
  if (link_.fd < 0 && wayland && sdl_driver_ != kSdlX11) {
    const ProbeWaitNotice notice{kProbeWait, [&](bool connected) { say_waiting(*wayland, true, connected); }};
    const DisplayProbe probe =
        probe_wayland_display(*wayland, runtime_dir.c_str(), kDisplayWait, stop_[0], &link_, &notice);
    {
      const std::lock_guard lock(mutex_);
      wayland_answer_ = probe;
    }
    if (readable(stop_[0])) return;
    if (probe.answer == DisplayAnswer::Silent || probe.answer == DisplayAnswer::ConnectUnanswered) {
      end_unless_done(stalled_display_line(probe, {}, std::nullopt));
      return;
    }
    name = *wayland;
  }
  if (link_.fd >= 0) keep_asking(name);
}

// The display answered: it is asked again until the start is over, or SDL
// went to another one.
void DisplayGuard::keep_asking(const std::string& name) {
  const bool wayland = link_.wayland;
  const ProbeWaitNotice notice{kProbeWait, [&](bool) { say_waiting(name, wayland, true); }};
  for (;;) {
    if (readable_by(stop_[0], Clock::now() + kAskAgain)) return;
    const int driver = sdl_driver_;
    if (driver != kSdlRuns && driver != (wayland ? kSdlWayland : kSdlX11)) return;
    switch (ping_display(link_, kDisplayWait, stop_[0], &notice)) {
      case PingAnswer::Answers:
        continue;
      case PingAnswer::Silent:
        end_unless_done(stalled_display_line(
            DisplayProbe{name, wayland, DisplayAnswer::Silent, {}, kDisplayWait}, {}, std::nullopt));
        return;
      case PingAnswer::Closed:
      case PingAnswer::Stopped:
        return;
    }
  }
}

}  // namespace velk
