// Start-up: the real velk on an empty game (its script asks to exit when it
// ends and ends at once: the window, the GL renderer, the audio device, the
// fonts, the VM thread, one or two frames and shut-down) beside the
// startup_anchor program (an SDL2 window with a GL 3.3 context that draws one
// frame and exits), run in turn as child processes.
//
//   BM_StartupVsAnchor  counters: velk_ms and anchor_ms (wall time from fork
//                       to exit), velk_mib and anchor_mib (peak resident set
//                       of the child, from wait4's rusage), and their ratios
//
// VELK_BENCH_VELK=path runs another velk binary in its place.
// Without a display SDL's offscreen driver is used, and OpenAL's null driver.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ChildRun {
  bool ok = false;
  double ms = 0;
  double mib = 0;  // peak resident set
};

// Runs `argv` with its output discarded and waits for it.
ChildRun run_child(const std::vector<std::string>& argv) {
  ChildRun run;
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// An empty game: a script whose only thread asks for the exit at its end and ends.
bool make_empty_game(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "game.hasm") << ".title \"empty\"\n.mode 0\n.globals 1 0\n.syscall ExitMode 1\n"
                                      "main:\n  push_i8 3\n  syscall ExitMode\n  ret\n";
  const std::string assemble = std::string(VELK_BINARY_DIR) + "/tools/hcbasm/hcbasm " +
                               (dir / "game.hasm").string() + " -o " + (dir / "game.hcb").string();
  return std::system(assemble.c_str()) == 0;
}

void BM_StartupVsAnchor(benchmark::State& state) {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("ALSOFT_DRIVERS", "null", 0);
  const fs::path dir = fs::temp_directory_path() / ("velk-startup-bench-" + std::to_string(getpid()));
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    fs::create_directories(dir / "runtime");
    setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
  }
  if (!make_empty_game(dir / "game")) {
    state.SkipWithError("the empty game could not be assembled");
    return;
  }
  const std::vector<std::string> velk = {std::string(VELK_BINARY_DIR) + "/player/velk", "--project-dir",
                                         (dir / "game").string()};
  // VELK_BENCH_VELK names another velk binary (a build from before a change).
  std::vector<std::string> velk_run = velk;
  if (const char* other = std::getenv("VELK_BENCH_VELK")) velk_run[0] = other;
  const std::vector<std::string> anchor = {std::string(VELK_BINARY_DIR) + "/player/startup_anchor"};
  double velk_ms = 0, anchor_ms = 0, velk_mib = 0, anchor_mib = 0;
  for (auto _ : state) {
    const ChildRun v = run_child(velk_run);
    const ChildRun a = run_child(anchor);
    if (!v.ok || !a.ok) {
      state.SkipWithError(!v.ok ? "velk failed on the empty game" : "the anchor failed");
      break;
    }
    velk_ms += v.ms, anchor_ms += a.ms;
    velk_mib = std::max(velk_mib, v.mib), anchor_mib = std::max(anchor_mib, a.mib);
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["velk_ms"] = velk_ms / n;
  state.counters["anchor_ms"] = anchor_ms / n;
  state.counters["ratio"] = velk_ms / std::max(anchor_ms, 1e-9);
  state.counters["velk_mib"] = velk_mib;
  state.counters["anchor_mib"] = anchor_mib;
  state.counters["mem_ratio"] = velk_mib / std::max(anchor_mib, 1e-9);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_StartupVsAnchor)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
