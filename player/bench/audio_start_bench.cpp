// What starting a sound costs the script thread: the time SoundPlay's call
// into the backend (AudioBackend::play of a pack path) and SoundLoad's
// (AudioBackend::load) take on the calling thread, as the VM thread pays them
// inside a script step. The sounds sit in a pack as a game's do: an Ogg Vorbis
// and a WAV effect (1 s, 44.1 kHz stereo, made by ffmpeg) and the shared
// media's WMA Pro file (asf/silence-2.wma, skipped when that folder is absent).
//
//   Play/<kind>        one play, the sound replacing the one before it
//   Load/<kind>        one load of the slot
//   Step32/<kind>      32 plays in one step, on 32 slots (the figure is the step)
//   Start256/<kind>    256 plays in one step, on 256 slots: the figure is the
//                      step; audible_ms is the time from the step's start
//                      until every one of them is heard (some of its frames
//                      mixed), as audible_ms_p50, _p90 and _max, and the
//                      holes the decoders left in them (decoder_gaps).
//                      Target: 150 ms on an idle machine, no holes.
//
// Each runs on an idle machine (busy:0) and beside one busy-loop process per
// core (busy:1). The engine's output is the silent real-time clock, so the
// mixer takes and ends the sounds as it would with a device. Counters, in
// microseconds of the calling thread's wall time: p50_us, p90_us, max_us (per
// call, or per step for Step32), and the sounds left in the engine 100 ms
// after the last call (voices). Target: a play at most 200 us.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_api/native_fs.hpp"
#include "packtool/pack_writer.hpp"
#include "subsystem/resources/vfs.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum Kind : int { kOgg = 0, kWav = 1, kWmaPro = 2 };
constexpr const char* kPaths[] = {"sound/se.ogg", "sound/se.wav", "sound/se.wma"};
constexpr std::uint32_t kFirstId = 4096;
constexpr std::uint32_t kStepStarts = 32;

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One second of a sine encoded by ffmpeg; empty when it cannot.
std::vector<std::uint8_t> encode(const fs::path& dir, const std::string& codec, const std::string& name) {
  const fs::path out = dir / name;
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.3*sin(2*PI*880*t)|0.3*sin(2*PI*1320*t):s=44100:d=1' -c:a " +
      codec + " '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  auto bytes = read_file(out);
  fs::remove(out);
  return bytes;
}

// The game folder with its sound pack, mounted.
struct Game {
  fs::path dir = fs::temp_directory_path() / ("velk-audio-start-bench-" + std::to_string(::getpid()));
  std::optional<velk::Vfs> vfs;
  bool has[3] = {false, false, false};

  Game() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    velk::packtool::PackWriter pack;
    const auto ogg = encode(dir, "libvorbis", "se.ogg");
    const auto wav = encode(dir, "pcm_s16le", "se.wav");
    const auto wma = read_file(fs::path(VELK_SHARED_DIR) / "media/asf/silence-2.wma");
    const std::vector<std::uint8_t>* files[] = {&ogg, &wav, &wma};
    for (int k = 0; k < 3; ++k) {
      if (files[k]->empty()) continue;
      pack.add(fs::path(kPaths[k]).filename().string(), *files[k]);
      has[k] = true;
    }
    if (!pack.write_file(dir / "sound.bin")) return;
    auto mounted = velk::Vfs::load_packs(
        std::make_shared<velk::NativeFs>(dir),
        [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
    if (mounted) vfs.emplace(std::move(*mounted));
  }
  ~Game() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Game& game() {
  static Game g;
  return g;
}

// One busy-loop process per core for as long as it lives; they die with the
// benchmark too.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every loop on a core
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The figures, and the sounds the engine still holds a moment after the
// last call (replaced and stopped sounds do not pile up).
void report(benchmark::State& state, const std::vector<double>& us, velk::AudioBackend& backend) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state.counters["voices"] =
      static_cast<double>(velk::AudioEngineBackend::engine_of(backend)->stats().voices);
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p90_us"] = percentile(us, 0.9);
  state.counters["max_us"] = us.empty() ? 0.0 : *std::max_element(us.begin(), us.end());
}

// The engine and the busy loops of one benchmark run.
struct Run {
  std::optional<BusyLoops> busy;
  std::shared_ptr<velk::AudioBackend> backend =
      velk::AudioEngineBackend::create({velk::AudioOutputKind::Silent});

  explicit Run(benchmark::State& state) {
    if (state.range(1) != 0) busy.emplace(std::max(1u, std::thread::hardware_concurrency()));
  }
};

bool ready(benchmark::State& state, Kind kind) {
  if (!game().vfs) {
    state.SkipWithError("the sound pack could not be made (ffmpeg?)");
    return false;
  }
  if (!game().has[kind]) {
    state.SkipWithError(kind == kWmaPro ? "no shared media (asf/silence-2.wma)"
                                        : "ffmpeg could not make the sound");
    return false;
  }
  return true;
}

double since_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_Play(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  if (!ready(state, kind)) return;
  Run run(state);
  const velk::Vfs& vfs = *game().vfs;
  if (!run.backend->load(kFirstId, velk::SoundSource::path(kPaths[kind]), vfs)) {
    state.SkipWithError("load failed");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto played = run.backend->play(kFirstId, {1.0f, 0.0f, false}, {}, vfs);
    const double took = since_us(start);
    state.SetIterationTime(took * 1e-6);
    us.push_back(took);
    if (!played) {
      state.SkipWithError("play failed");
      break;
    }
    // About a frame between plays: the mixer takes the sound and ends the one before.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  report(state, us, *run.backend);
}

void BM_Load(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  if (!ready(state, kind)) return;
  Run run(state);
  const velk::Vfs& vfs = *game().vfs;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto loaded = run.backend->load(kFirstId, velk::SoundSource::path(kPaths[kind]), vfs);
    const double took = since_us(start);
    state.SetIterationTime(took * 1e-6);
    us.push_back(took);
    if (!loaded) {
      state.SkipWithError("load failed");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  report(state, us, *run.backend);
}

void BM_Step32(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  if (!ready(state, kind)) return;
  Run run(state);
  const velk::Vfs& vfs = *game().vfs;
  for (std::uint32_t i = 0; i < kStepStarts; ++i) {
    if (!run.backend->load(kFirstId + i, velk::SoundSource::path(kPaths[kind]), vfs)) {
      state.SkipWithError("load failed");
      return;
    }
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool played = true;
    for (std::uint32_t i = 0; i < kStepStarts; ++i) {
      played = run.backend->play(kFirstId + i, {1.0f, 0.0f, false}, {}, vfs).has_value() && played;
    }
    const double took = since_us(start);
    state.SetIterationTime(took * 1e-6);
    us.push_back(took);
    if (!played) {
      state.SkipWithError("play failed");
      break;
    }
    // The next step: the sounds stopped, a frame or two later.
    for (std::uint32_t i = 0; i < kStepStarts; ++i) run.backend->stop(kFirstId + i, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  report(state, us, *run.backend);
}

// A hostile game's frame: 96 plays on 32 slots in one step, a frame (16 ms)
// apart; the sounds the engine holds are reported (they must not pile up to
// its limit of 256).
void BM_Hostile96(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  if (!ready(state, kind)) return;
  Run run(state);
  const velk::Vfs& vfs = *game().vfs;
  for (std::uint32_t i = 0; i < kStepStarts; ++i) {
    if (!run.backend->load(kFirstId + i, velk::SoundSource::path(kPaths[kind]), vfs)) {
      state.SkipWithError("load failed");
      return;
    }
  }
  std::vector<double> us;
  std::size_t most = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < 96; ++i) {
      if (!run.backend->play(kFirstId + i % kStepStarts, {1.0f, 0.0f, false}, {}, vfs)) ++failed;
    }
    const double took = since_us(start);
    state.SetIterationTime(took * 1e-6);
    us.push_back(took);
    most = std::max(most, velk::AudioEngineBackend::engine_of(*run.backend)->stats().voices);
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  report(state, us, *run.backend);
  state.counters["most_voices"] = static_cast<double>(most);
  state.counters["failed"] = static_cast<double>(failed);
}

// A step that starts 256 sounds, one on each slot, and how long until all of
// them are heard; then they are stopped and the engine is let go empty.
void BM_Start256(benchmark::State& state) {
  constexpr std::uint32_t kSlots = 256;
  const Kind kind = static_cast<Kind>(state.range(0));
  if (!ready(state, kind)) return;
  Run run(state);
  velk::AudioEngine& engine = *velk::AudioEngineBackend::engine_of(*run.backend);
  const velk::Vfs& vfs = *game().vfs;
  for (std::uint32_t i = 0; i < kSlots; ++i) {
    if (!run.backend->load(kFirstId + i, velk::SoundSource::path(kPaths[kind]), vfs)) {
      state.SkipWithError("load failed");
      return;
    }
  }
  std::vector<double> us;
  std::vector<double> audible_ms;
  std::size_t never = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < kSlots; ++i) {
      if (!run.backend->play(kFirstId + i, {0.1f, 0.0f, true}, {}, vfs)) {
        state.SkipWithError("play failed");
        return;
      }
    }
    const double took = since_us(start);
    state.SetIterationTime(took * 1e-6);
    us.push_back(took);
    const auto give_up = start + std::chrono::seconds(10);
    while (engine.stats().sounding < kSlots && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (engine.stats().sounding < kSlots) ++never;
    audible_ms.push_back(since_us(start) / 1000.0);
    for (std::uint32_t i = 0; i < kSlots; ++i) run.backend->stop(kFirstId + i, {});
    while (engine.stats().voices > 0 && Clock::now() < give_up + std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  report(state, us, *run.backend);
  state.counters["audible_ms_p50"] = percentile(audible_ms, 0.5);
  state.counters["audible_ms_p90"] = percentile(audible_ms, 0.9);
  state.counters["audible_ms_max"] =
      audible_ms.empty() ? 0.0 : *std::max_element(audible_ms.begin(), audible_ms.end());
  state.counters["never_all"] = static_cast<double>(never);
  // Holes a sound's decoder left in what was heard: a start order that has
  // every sound heard sooner by leaving the first ones to run dry shows here.
  state.counters["decoder_gaps"] = static_cast<double>(engine.stats().decoder_gaps);
}

void kinds(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "busy"});
  for (int busy : {0, 1}) {
    for (int kind : {kOgg, kWmaPro, kWav}) b->Args({kind, busy});
  }
}

BENCHMARK(BM_Play)->Apply(kinds)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_Load)->Apply(kinds)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_Hostile96)->Apply(kinds)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(60);
BENCHMARK(BM_Step32)->Apply(kinds)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_Start256)->Apply(kinds)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
