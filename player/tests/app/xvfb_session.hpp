// XvfbSession: the velk program on its own Xvfb display, for process tests that
// need real X windows (screenshots with ImageMagick's import, keys and window
// focus with xdotool, the window manager's close request). Every wait polls
// for what it needs with one generous deadline (kWaitSeconds: machines may be
// busy); nothing waits for a fixed time or a number of frames. FrameDumps takes
// the dumped frames in order, so that a state shown for a single frame is seen
// however slowly the test polls.
//
//   XvfbSession x(work_dir);
//   if (!x.available()) GTEST_SKIP() << x.why();
//   x.start_velk(game_dir, {"JXT_TEST=1"});
//   auto window = x.find_window("^Title$", false);
//   x.wait_log("DEBUG => ready");  // the script's own line for the state the key needs
//   x.key(*window, "F2");
//   ...
//   auto status = x.wait_exit();
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velk::process_test {

namespace fs = std::filesystem;

inline fs::path velk_binary() { return fs::path(VELK_BINARY_DIR) / "player" / "velk"; }

// The deadline of one wait for something the test needs (a window, a dumped
// frame, a log line, a file, the program's end). Reached only when the thing
// never comes; the test's own time limit (ctest's TIMEOUT) bounds the whole.
inline constexpr double kWaitSeconds = 60;
// The `timeout` of a whole run of the program (offscreen_velk_command).
inline constexpr int kRunSeconds = 180;

// A fresh, empty folder under the temporary directory (a test's game folder).
inline fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The frame dump's file name for a frame (VELK_DUMP_FRAMES).
inline std::string dump_name(int frame) {
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "frame_%05d.png", frame);
  return name.data();
}

// VELK_DUMP_FRAMES's list of every `step`-th frame from `first` to `last`.
inline std::string dump_list(int first, int last, int step = 1) {
  std::string list;
  for (int i = first; i <= last; i += step) list += (list.empty() ? "" : ",") + std::to_string(i);
  return list;
}

// The shell command that runs velk in `cwd` with SDL's offscreen video driver,
// the extra variables `env` ("NAME=value ..."), killed after `timeout` seconds,
// with `args`. The caller adds the redirections.
inline std::string offscreen_velk_command(const fs::path& cwd, const std::string& env, int timeout,
                                          const std::string& args) {
  return "cd '" + cwd.string() + "' && XDG_RUNTIME_DIR=/tmp SDL_VIDEODRIVER=offscreen " + env + " timeout " +
         std::to_string(timeout) + " '" + velk_binary().string() + "' " + args;
}

struct RunResult {
  int status = -1;  // -1 when the command did not exit normally
  std::string out;
};

// Runs a shell command; its standard output and exit status. When `on_line`
// is given, each line of the output (with its newline) goes to it as it comes.
inline RunResult run_shell(const std::string& command,
                           const std::function<void(const std::string&)>& on_line = {}) {
  RunResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  // read(), not fread(): a line is handed on as soon as it is written, not
  // once a whole buffer is full.
  std::array<char, 4096> buffer;
  std::size_t line_start = 0;
  for (;;) {
    const ssize_t n = ::read(fileno(pipe), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buffer.data(), static_cast<std::size_t>(n));
    if (!on_line) continue;
    for (std::size_t end; (end = run.out.find('\n', line_start)) != std::string::npos; line_start = end + 1)
      on_line(run.out.substr(line_start, end + 1 - line_start));
  }
  if (on_line && line_start < run.out.size()) on_line(run.out.substr(line_start));
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// Polls `predicate` every 50 ms until it holds or `seconds` have passed.
inline bool wait_until(double seconds, const std::function<bool()>& predicate) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An RGBA8 picture read from a PNG file (a frame dump or a screenshot).
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;

  static std::optional<Picture> load(const fs::path& path) {
    int w = 0, h = 0, n = 0;
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (data == nullptr) return std::nullopt;  // missing or still being written
    Picture p{w, h, std::vector<std::uint8_t>(data, data + std::size_t(w) * h * 4)};
    stbi_image_free(data);
    return p;
  }
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
  bool near(int x, int y, std::array<int, 3> want, int tolerance = 3) const {
    const auto got = at(x, y);
    for (int c = 0; c < 3; ++c) {
      if (std::abs(got[c] - want[c]) > tolerance) return false;
    }
    return true;
  }
  // Pixels within `tolerance` of `want`.
  std::size_t count(std::array<int, 3> want, int tolerance = 3) const {
    std::size_t n = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) n += near(x, y, want, tolerance) ? 1 : 0;
    }
    return n;
  }
};

// The frames velk dumps into a folder (VELK_DUMP_DIR), looked at in frame
// order, each once: wait_for() goes through every dump newer than the last one
// looked at, oldest first, until one passes. A dump is complete once it has its
// name (velk writes it aside and renames it).
class FrameDumps {
 public:
  explicit FrameDumps(fs::path dir) : dir_(std::move(dir)) {}

  // The frame numbers of the dumps after `frame`, in order.
  std::vector<long> after(long frame) const {
    std::vector<long> numbers;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() < 15 || !name.starts_with("frame_") || !name.ends_with(".png")) continue;
      const std::string digits = name.substr(6, name.size() - 10);
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const long n = std::stol(digits);
      if (n > frame) numbers.push_back(n);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }
  // The newest dump's number, or -1.
  long newest() const {
    const auto numbers = after(-1);
    return numbers.empty() ? -1 : numbers.back();
  }

  // The first dump after the last one looked at that passes `check`, waiting
  // up to `seconds` for new dumps; none once the deadline passed, or once
  // `alive` says the program has ended and no dump is left to look at.
  std::optional<long> wait_for(const std::function<bool(const Picture&)>& check,
                               const std::function<bool()>& alive, double seconds = kWaitSeconds) {
    std::optional<long> found;
    wait_until(seconds, [&] {
      const bool was_alive = alive();  // before the listing: a last dump is still looked at
      for (long n : after(looked_)) {
        const auto picture = Picture::load(dir_ / dump_name(int(n)));
        looked_ = n;
        if (picture && check(*picture)) {
          found = n;
          return true;
        }
      }
      return !was_alive;
    });
    return found;
  }

  // The last dump looked at; the next wait starts after it.
  long looked() const { return looked_; }
  // The next wait starts with the dumps after `frame`.
  void skip_to(long frame) { looked_ = std::max(looked_, frame); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  long looked_ = 0;
};

class XvfbSession {
 public:
  // `extra` goes to Xvfb after its own arguments (e.g. "-auth", FILE).
  explicit XvfbSession(fs::path work, const std::vector<std::string>& extra = {}) : work_(std::move(work)) {
    if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) {
      why_ = "Xvfb or xdotool not installed";
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      why_ = "pipe failed";
      return;
    }
    xvfb_ = fork();
    if (xvfb_ == 0) {
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: without it the server resets whenever its last client
      // leaves (an xdotool poll before velk has connected), and a client
      // connecting during the reset is refused.
      std::vector<std::string> args = {"Xvfb",        "-displayfd", fd,    "-screen", "0",
                                       "1024x768x24", "-nolisten",  "tcp", "-noreset"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    while (poll(&pfd, 1, int(kWaitSeconds * 1000)) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) {
      why_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + number;
  }
  ~XvfbSession() {
    stop(velk_);
    stop(xvfb_);
  }
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  bool available() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Ends the X server under velk, as a closed session or a crashed server would.
  void end_server() { stop(xvfb_); }
  const std::string& why() const { return why_; }
  const fs::path& log_path() const { return log_; }
  std::string log() const { return read_file(log_); }

  // Starts velk on the game directory with extra "NAME=value" variables; its
  // output goes to velk.log in the work directory, and its standard error
  // too unless `error_output` names another file (such as /dev/full).
  void start_velk(const fs::path& game, const std::vector<std::string>& env,
                  const fs::path& error_output = {}) {
    log_ = work_ / "velk.log";
    velk_ = fork();
    if (velk_ == 0) {
      if (chdir(work_.c_str()) != 0) _exit(126);
      setenv("DISPLAY", display_.c_str(), 1);
      unsetenv("WAYLAND_DISPLAY");
      // x11 only: when the display cannot be opened SDL would otherwise fall
      // back to a driver without windows, and velk would run unseen.
      setenv("SDL_VIDEODRIVER", "x11", 1);
      setenv("SDL_AUDIODRIVER", "dummy", 1);
      for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(error_output.empty() ? out : open(error_output.c_str(), O_WRONLY), 2);
      execl(velk_binary().c_str(), "velk", "--project-dir", game.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // Sends `sig` to velk while it runs.
  void signal_velk(int sig) const {
    if (velk_ > 0 && !status_) kill(velk_, sig);
  }

  bool velk_running() {
    if (velk_ <= 0 || status_) return false;
    int raw = 0;
    if (waitpid(velk_, &raw, WNOHANG) == velk_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      velk_ = -1;
      return false;
    }
    return true;
  }
  // The exit status once velk has ended within `seconds`, else none.
  std::optional<int> wait_exit(double seconds = kWaitSeconds) {
    wait_until(seconds, [&] { return !velk_running(); });
    return status_;
  }

  // A shell command on this display; its standard output.
  std::string run(const std::string& command) const {
    return run_shell("DISPLAY=" + display_ + " " + command + " 2>/dev/null").out;
  }
  // The same with its standard error too.
  std::string run_with_errors(const std::string& command) const {
    return run_shell("DISPLAY=" + display_ + " " + command + " 2>&1").out;
  }

  // The first window whose name matches `name_regex` (only mapped ones when
  // `visible`), waiting up to `seconds`. When none is found, why() tells what
  // the display held.
  std::optional<std::string> find_window(const std::string& name_regex, bool visible,
                                         double seconds = kWaitSeconds) {
    std::optional<std::string> found;
    wait_until(seconds, [&] {
      const std::string out = run("xdotool search " + std::string(visible ? "--onlyvisible " : "") +
                                  "--name '" + name_regex + "'");
      const auto end = out.find('\n');
      if (!out.empty() && end != 0) found = out.substr(0, end);
      return found.has_value() || !velk_running();
    });
    if (!found) {
      why_ = "no window named '" + name_regex + "' on " + display_ + (velk_running() ? "" : " (velk ended)") +
             "; its windows:\n" + run_with_errors("xdotool search --name '' getwindowname %@") +
             "\nvisible ones:\n" + run_with_errors("xdotool search --onlyvisible --name '' getwindowname %@");
    }
    return found;
  }

  // Waits until velk's output holds `text` (a Debmess line of the script: "DEBUG
  // => tag: ..."); false when the deadline passed or velk ended without it.
  bool wait_log(const std::string& text, double seconds = kWaitSeconds) {
    return wait_until(seconds,
                      [&] {
                        const bool was_alive = velk_running();
                        return log().find(text) != std::string::npos || !was_alive;
                      }) &&
           log().find(text) != std::string::npos;
  }

  // Focuses the window, then presses the keys (XTEST, as a person types).
  void key(const std::string& window, const std::string& keys) const {
    run("xdotool windowfocus --sync " + window + " key " + keys);
  }

  // WM_DELETE_WINDOW, as a window manager's close button sends it.
  void close_request(const std::string& window) const {
    run("python3 -c \"import ctypes,ctypes.util as u;x=ctypes.CDLL(u.find_library('X11'));"
        "x.XOpenDisplay.restype=ctypes.c_void_p;x.XOpenDisplay.argtypes=[ctypes.c_char_p];"
        "x.XInternAtom.restype=ctypes.c_ulong;x.XInternAtom.argtypes=[ctypes.c_void_p,ctypes.c_char_p,ctypes."
        "c_int];"
        "x.XSendEvent.argtypes=[ctypes.c_void_p,ctypes.c_ulong,ctypes.c_int,ctypes.c_long,ctypes.c_void_p];"
        "x.XFlush.argtypes=[ctypes.c_void_p];x.XCloseDisplay.argtypes=[ctypes.c_void_p];"
        "d=x.XOpenDisplay(None);w=" +
        window +
        ";"
        "e=(ctypes.c_long*24)();e[0]=33;e[4]=w;e[5]=x.XInternAtom(d,b'WM_PROTOCOLS',0);e[6]=32;"
        "e[7]=x.XInternAtom(d,b'WM_DELETE_WINDOW',0);"
        "x.XSendEvent(d,w,0,0,ctypes.byref(e));x.XFlush(d);x.XCloseDisplay(d)\"");
  }

  // A screenshot of one window (ImageMagick's import).
  std::optional<Picture> screenshot(const std::string& window, const std::string& name) const {
    const fs::path path = work_ / name;
    fs::remove(path);
    run("import -window " + window + " png:'" + path.string() + "'");
    return Picture::load(path);
  }

 private:
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!wait_until(5, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  fs::path work_;
  fs::path log_;
  std::string display_;
  std::string why_;
  pid_t xvfb_ = -1;
  pid_t velk_ = -1;
  std::optional<int> status_;
};

}  // namespace velk::process_test
