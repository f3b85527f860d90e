// One run of the real program watched through /proc while it runs, for the
// process tests that hold velk to a ceiling under a storm: its threads, its
// resident memory, its open descriptors, and the scheduling class of each of
// its threads. velk runs offscreen with SDL's dummy audio (OpenAL Soft's
// driver is the run's to choose), as an ordinary user (nobody, when the test
// runs as root) so that a raise to real time is refused as it is for a
// player, unless the run asks for the test's own user.
//
// VELK_STORM_BINARY names another build of velk to run instead of this one
// (for figures before and after a change).
//
//   WatchOptions options;
//   options.open_files = 1024;
//   const WatchedRun run = run_watched(dir_, {"ALSOFT_DRIVERS=null"}, options);
//   EXPECT_LT(run.most_fds, 640u);
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "process_log.hpp"
#include "xvfb_session.hpp"

namespace velk::process_test {

// The velk these tests run: VELK_STORM_BINARY when set, else this build's.
inline fs::path velk_under_test() {
  const char* other = std::getenv("VELK_STORM_BINARY");
  return other != nullptr && *other != '\0' ? fs::path(other) : velk_binary();
}

struct WatchOptions {
  // RLIMIT_NOFILE of the run, when set.
  std::optional<rlim_t> open_files;
  // As the test's own user (root may take real time), not as nobody.
  bool own_user = false;
  // How often /proc is read.
  std::chrono::milliseconds period{20};
  // The run is killed after this.
  std::chrono::seconds timeout{kRunSeconds};
  // Files whose sizes are read at every period, to time what the run wrote
  // (the log's lines, a capture's frames).
  std::vector<fs::path> sized;
};

// The sizes of WatchOptions::sized at a moment of the run.
struct SizesAt {
  double ms = 0.0;  // since the run began
  std::vector<std::uintmax_t> bytes;
};

struct WatchedRun {
  int status = -1;
  std::string out;
  std::size_t most_threads = 0;
  std::uint64_t most_rss_kb = 0;
  std::size_t most_fds = 0;
  // By thread name, every scheduling class a thread of that name was seen in.
  std::map<std::string, std::set<int>> policies_seen;
  // By thread name, the class each thread of that name was last seen in (a
  // thread that raises itself is in its creator's class for an instant).
  std::map<std::string, std::set<int>> policies;
  std::vector<SizesAt> sizes;

  // When file `file` (of WatchOptions::sized) first held `bytes`: the first
  // reading that saw it, or nothing.
  std::optional<double> ms_when(std::size_t file, std::uintmax_t bytes) const {
    const auto i = first_reading(file, bytes);
    if (!i) return std::nullopt;
    return sizes[*i].ms;
  }
  // How far ms_when(file, bytes) may be late: the time since the reading
  // before it (a watch kept from the CPU reads seldom); nothing when no
  // reading saw it.
  std::optional<double> ms_uncertain(std::size_t file, std::uintmax_t bytes) const {
    const auto i = first_reading(file, bytes);
    if (!i) return std::nullopt;
    return *i == 0 ? 0.0 : sizes[*i].ms - sizes[*i - 1].ms;
  }
  // The first reading that saw file `file` hold `bytes`.
  std::optional<std::size_t> first_reading(std::size_t file, std::uintmax_t bytes) const {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (file < sizes[i].bytes.size() && sizes[i].bytes[file] >= bytes) return i;
    }
    return std::nullopt;
  }

  bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
  // The game time the Debmess line "DEBUG => tag: Int(ms)" printed, or -1.
  double game_ms(const std::string& tag) const { return debug_int(out, tag); }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // velk's line at exit on the gaps of silence it made, or "no underruns".
  std::string underrun_line() const {
    const auto at = out.find("audio output underruns: ");
    if (at == std::string::npos) return "no underruns";
    return out.substr(at, out.find('\n', at) - at);
  }
};

namespace watch_detail {

// A number field ("Threads", "VmRSS") of /proc/PID/status, or 0.
inline std::uint64_t status_field(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 10);
}

// A file of /proc, or "" once it is gone: a thread or the process may end
// between two reads (ESRCH), which a stream would throw for.
inline std::string read_proc(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The scheduling policy of a thread (field 41 of its stat), or -1.
inline int thread_policy(const fs::path& task) {
  const std::string stat = read_proc(task / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 41; ++i) {
    if (!(fields >> field)) return -1;
  }
  return std::atoi(field.c_str());
}

}  // namespace watch_detail

// velk on `dir` (its project and its HOME, its output in dir/velk.log) with
// `env` ("NAME=value" each) on top of this process's environment, under
// `options`; its threads, memory, descriptors and threads' classes read
// every options.period until it ends.
inline WatchedRun run_watched(const fs::path& dir, const std::vector<std::string>& env,
                              const WatchOptions& options = {}) {
  using Clock = std::chrono::steady_clock;
  WatchedRun run;
  const fs::path log = dir / "velk.log";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return run;
  const std::string binary = velk_under_test().string();
  const std::string project = dir.string();
  // The run's own variables, then this process's environment (the
  // sanitizers' options among it).
  std::vector<std::string> vars = {"XDG_RUNTIME_DIR=/tmp", "SDL_VIDEODRIVER=offscreen",
                                   "SDL_AUDIODRIVER=dummy", "LP_NUM_THREADS=2", "HOME=" + project};
  vars.insert(vars.end(), env.begin(), env.end());
  auto named = [&](std::string_view var) {
    const std::string_view name = var.substr(0, var.find('='));
    return std::any_of(vars.begin(), vars.end(), [&](const std::string& v) {
      return std::string_view(v).substr(0, v.find('=')) == name;
    });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!named(*e)) vars.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::chdir(project.c_str()) != 0) ::_exit(126);
    if (options.open_files) {
      const rlimit files{*options.open_files, *options.open_files};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(124);
    }
    if (::getuid() == 0 && !options.own_user) {
      // An ordinary user: nobody.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
    }
    ::execle(binary.c_str(), "velk", "--project-dir", project.c_str(), static_cast<char*>(nullptr),
             envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return run;
  const Clock::time_point began = Clock::now();
  const auto give_up = began + options.timeout;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::map<std::string, std::pair<std::string, int>> last;  // by thread id: name, class
  int raw = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) break;
    if (Clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      break;
    }
    if (!options.sized.empty()) {
      SizesAt& at = run.sizes.emplace_back();
      at.ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      for (const fs::path& file : options.sized) {
        std::error_code size_ec;
        const std::uintmax_t size = fs::file_size(file, size_ec);
        at.bytes.push_back(size_ec ? 0 : size);
      }
    }
    const std::string status = watch_detail::read_proc(proc / "status");
    run.most_threads = std::max<std::size_t>(run.most_threads, watch_detail::status_field(status, "Threads"));
    run.most_rss_kb = std::max(run.most_rss_kb, watch_detail::status_field(status, "VmRSS"));
    std::error_code ec;
    std::size_t fds = 0;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++fds;
    run.most_fds = std::max(run.most_fds, fds);
    for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string name = watch_detail::read_proc(it->path() / "comm");
      if (const auto end = name.find('\n'); end != std::string::npos) name.resize(end);
      if (const int policy = watch_detail::thread_policy(it->path()); policy >= 0 && !name.empty()) {
        run.policies_seen[name].insert(policy);
        last[it->path().filename().string()] = {name, policy};
      }
    }
    std::this_thread::sleep_for(options.period);
  }
  for (const auto& [tid, seen] : last) run.policies[seen.first].insert(seen.second);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_file(log);
  return run;
}

}  // namespace velk::process_test
