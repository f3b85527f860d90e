// The audio output on a busy machine: 32 looping sounds play through the
// OpenAL output while busy-loop processes (one per core, started here) keep
// every core busy, and a short effect starts every 500 ms. Counts the output's
// underruns; with --capture, reads OpenAL Soft's wave-driver capture back and
// reports the gaps of digital silence in the loops and the latency of each
// effect from its play call to where it sounds in the capture.
//
//   audio_underrun_bench [--seconds 20] [--busy N] [--capture out.wav]
//   audio_underrun_bench --analyze capture.wav
//
// The loops are panned full left and the effects full right, so the left
// channel must never fall silent and the right one sounds only for effects.
// An effect's latency is measured on the device's clock (ALC_SOFT_device_clock,
// the position in the capture): read at its play call, found in the capture.
// Without --capture the output is OpenAL Soft's null driver, which consumes
// sound at the pace of a clock as the wave driver does. OpenAL Soft reads its
// driver and configuration when it loads, so the program runs itself again
// with ALSOFT_DRIVERS and ALSOFT_CONF set.
//
// --analyze reports the holes in any capture (the demo's, say): the gaps of
// digital silence that cut a sound which goes on after them, not the silences
// between two sounds that a script plays (see analyze()).
//
// Exit status: 0 with no underrun and no gap (--analyze: no hole), 1 with
// some, 2 when it could not run.
#include <AL/alc.h>
#include <AL/alext.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/wave_capture.hpp"
#include "subsystem/resources/vfs.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildMark = "VELK_UNDERRUN_BENCH_CHILD";
constexpr std::uint32_t kLoops = 32;
constexpr std::uint32_t kEffectSlots = 8;
constexpr auto kEffectEvery = std::chrono::milliseconds(500);
constexpr auto kWarmUp = std::chrono::seconds(1);
// A sample within this of zero is digital silence (OpenAL Soft dithers
// silence by one step of 16 bits).
constexpr float kSilence = 3.0f / 32768.0f;
// A gap shorter than this is not counted (a sum of sines never stays this
// close to zero for so long).
constexpr double kMinGapMs = 1.0;

double seconds_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// [SECTION] Test sounds

std::shared_ptr<const std::vector<std::uint8_t>> encode(const std::string& expr, double seconds,
                                                        std::uint32_t rate, const std::string& codec,
                                                        const std::string& ext) {
  const fs::path out = fs::temp_directory_path() / ("velk-underrun-" + std::to_string(::getpid()) + ext);
  const std::string cmd = "ffmpeg -v error -y -nostdin -f lavfi -i 'aevalsrc=" + expr + "|" + expr +
                          ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds) + "' -c:a " + codec +
                          " '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return nullptr;
  std::ifstream in(out, std::ios::binary);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                 std::istreambuf_iterator<char>());
  fs::remove(out);
  return bytes->empty() ? nullptr : bytes;
}

std::string sine(double amplitude, double frequency) {
  return std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(frequency) + "*t)";
}

// The output device's clock: the time of sound it has produced so far, which
// for the wave driver is the position in its capture. Null without the
// extension.
class DeviceClock {
 public:
  DeviceClock() {
    ALCcontext* context = alcGetCurrentContext();
    device_ = context != nullptr ? alcGetContextsDevice(context) : nullptr;
    if (device_ != nullptr && alcIsExtensionPresent(device_, "ALC_SOFT_device_clock") == ALC_TRUE) {
      get_ = reinterpret_cast<LPALCGETINTEGER64VSOFT>(alcGetProcAddress(device_, "alcGetInteger64vSOFT"));
    }
  }
  std::optional<double> seconds() const {
    if (get_ == nullptr) return std::nullopt;
    ALCint64SOFT ns = 0;
    get_(device_, ALC_DEVICE_CLOCK_SOFT, 1, &ns);
    return static_cast<double>(ns) * 1e-9;
  }
  // The clock moves in steps of the device's update (about 21 ms): this waits
  // for the next step and answers the clock just after it, which is then
  // behind real time by no more than the driver's own wake-up delay.
  double at_next_step() const {
    const double first = *seconds();
    const auto give_up = Clock::now() + std::chrono::milliseconds(100);
    double now = first;
    while (now == first && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      now = *seconds();
    }
    return now;
  }

 private:
  ALCdevice* device_ = nullptr;
  LPALCGETINTEGER64VSOFT get_ = nullptr;
};

// [SECTION] Busy loops

class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  std::size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// [SECTION] The output thread, as the kernel sees it

struct ThreadTimes {
  double run_s = 0.0;   // on a CPU
  double wait_s = 0.0;  // runnable, waiting for a CPU
  std::uint64_t slices = 0;
};

std::optional<ThreadTimes> output_thread_times() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "velk-audio-out") continue;
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t run_ns = 0, wait_ns = 0, slices = 0;
    if (!(stat >> run_ns >> wait_ns >> slices)) return std::nullopt;
    return ThreadTimes{run_ns * 1e-9, wait_ns * 1e-9, slices};
  }
  return std::nullopt;
}

// [SECTION] Reading a capture

using velk::process_test::read_wave_capture;
using velk::process_test::WaveCapture;

struct Gaps {
  std::size_t count = 0;
  double longest_ms = 0.0;
  double total_ms = 0.0;
  std::vector<double> at_ms;      // where each one starts
  std::vector<double> length_ms;  // and how long it is
};

// Runs of digital silence of at least kMinGapMs in frames [from, to) where
// `silent(i)` holds.
template <typename Silent>
Gaps find_gaps(std::size_t from, std::size_t to, std::uint32_t rate, Silent silent) {
  Gaps g;
  const std::size_t min_run = static_cast<std::size_t>(kMinGapMs * rate / 1000.0);
  std::size_t run = 0;
  for (std::size_t i = from; i <= to; ++i) {
    if (i < to && silent(i)) {
      ++run;
      continue;
    }
    if (run >= min_run && run > 0) {
      const double ms = 1000.0 * static_cast<double>(run) / rate;
      ++g.count;
      g.longest_ms = std::max(g.longest_ms, ms);
      g.total_ms += ms;
      g.at_ms.push_back(1000.0 * static_cast<double>(i - run) / rate);
      g.length_ms.push_back(ms);
    }
    run = 0;
  }
  return g;
}

void print_gaps(const Gaps& g) {
  std::printf("gaps of digital silence: %zu (longest %.1f ms, %.1f ms in all)\n", g.count, g.longest_ms,
              g.total_ms);
  for (std::size_t i = 0; i < g.at_ms.size() && i < 10; ++i)
    std::printf("  gap at %.3f s\n", g.at_ms[i] / 1000);
}

// --analyze: the holes in the sound between its first and its last sample.
// A run of digital silence in both channels is a hole when it cuts a sound
// that goes on after it: the sound before it is loud up to its first silent
// sample (an underrun or a late decoder stops the output mid-wave), and the
// sound after it is like the one before, as loud within a factor of two and
// of the same pitch within a third (zero crossings counted over 20 ms on
// either side). Any other run is a silence between two sounds: velk ramps a
// stopped sound down and fades a faded one, so the sound before ends quiet;
// or a new sound of another pitch or level begins after it. Those are listed
// apart and do not fail the check.
struct Surround {
  double level = 0.0;    // peak over the 20 ms before (or after)
  double edge = 0.0;     // peak over the 0.5 ms next to the silence
  double crossings = 0;  // zero crossings over the 20 ms
};

Surround surround(const WaveCapture& c, std::size_t from, std::size_t to, bool edge_at_end) {
  Surround s;
  const std::size_t edge = std::max<std::size_t>(1, c.rate / 2000);
  auto mixed = [&](std::size_t i) { return c.left[i] + c.right[i]; };
  for (std::size_t i = from; i < to; ++i) {
    const double peak = std::max(std::abs(c.left[i]), std::abs(c.right[i]));
    s.level = std::max(s.level, peak);
    const bool near = edge_at_end ? i + edge >= to : i < from + edge;
    if (near) s.edge = std::max(s.edge, peak);
    if (i > from && (mixed(i - 1) < 0) != (mixed(i) < 0)) ++s.crossings;
  }
  return s;
}

bool cuts_a_sound(const WaveCapture& c, std::size_t gap_start, std::size_t gap_end) {
  const std::size_t window = c.rate / 50;                                   // 20 ms
  if (gap_start < window || gap_end + window > c.left.size()) return true;  // too near an end to tell
  const Surround before = surround(c, gap_start - window, gap_start, true);
  const Surround after = surround(c, gap_end, gap_end + window, false);
  // Below this a sound is at its fade's tail, in the dither.
  constexpr double kAudible = 32.0 / 32768.0;
  if (before.level < kAudible || before.edge < before.level / 4) return false;
  if (after.level > 2 * before.level || 2 * after.level < before.level) return false;
  const double pitch = (after.crossings + 1) / (before.crossings + 1);
  return pitch <= 4.0 / 3.0 && pitch >= 3.0 / 4.0;
}

int analyze(const fs::path& path) {
  const auto capture = read_wave_capture(path);
  if (!capture) {
    std::fprintf(stderr, "no capture in %s\n", path.c_str());
    return 2;
  }
  const WaveCapture& c = *capture;
  auto silent = [&](std::size_t i) {
    return std::abs(c.left[i]) <= kSilence && std::abs(c.right[i]) <= kSilence;
  };
  std::size_t first = 0, last = c.left.size();
  while (first < c.left.size() && silent(first)) ++first;
  while (last > first && silent(last - 1)) --last;
  std::printf("capture: %.2f s at %u Hz, sound from %.3f s to %.3f s\n",
              static_cast<double>(c.left.size()) / c.rate, c.rate, static_cast<double>(first) / c.rate,
              static_cast<double>(last) / c.rate);
  const Gaps all = find_gaps(first, last, c.rate, silent);
  Gaps holes, between;
  for (std::size_t k = 0; k < all.at_ms.size(); ++k) {
    const auto start = static_cast<std::size_t>(all.at_ms[k] * c.rate / 1000.0 + 0.5);
    const double ms = all.length_ms[k];
    const auto end = std::min(last, start + static_cast<std::size_t>(ms * c.rate / 1000.0 + 0.5));
    Gaps& into = cuts_a_sound(c, start, end) ? holes : between;
    ++into.count;
    into.longest_ms = std::max(into.longest_ms, ms);
    into.total_ms += ms;
    into.at_ms.push_back(all.at_ms[k]);
    into.length_ms.push_back(ms);
  }
  std::printf("silences between sounds (a sound ended or faded out, another began): %zu\n", between.count);
  for (std::size_t i = 0; i < between.at_ms.size() && i < 10; ++i)
    std::printf("  %.1f ms at %.3f s\n", between.length_ms[i], between.at_ms[i] / 1000);
  std::printf("holes in a sound: ");
  print_gaps(holes);
  return holes.count == 0 ? 0 : 1;
}

// [SECTION] The run

struct Options {
  double seconds = 20.0;
  unsigned busy = std::max(1u, std::thread::hardware_concurrency());
  std::string capture;
  std::string analyze;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t i =
      std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

int run(const Options& options) {
  using velk::kEngineRate;
  // The loops: four tones, 44.1 kHz (resampled by the engine), Ogg Vorbis and WAV.
  const std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> loops = {
      encode(sine(0.05, 330), 5, 44100, "libvorbis", ".ogg"),
      encode(sine(0.05, 415), 5, 44100, "libvorbis", ".ogg"),
      encode(sine(0.05, 550), 5, 44100, "pcm_s16le", ".wav"),
      encode(sine(0.05, 690), 5, 44100, "pcm_s16le", ".wav")};
  const auto effect = encode(sine(0.5, 2000), 0.04, 48000, "pcm_s16le", ".wav");
  for (const auto& l : loops) {
    if (l == nullptr || effect == nullptr) {
      std::fprintf(stderr, "ffmpeg could not make the sounds\n");
      return 2;
    }
  }

  velk::Vfs vfs;
  auto backend = velk::AudioEngineBackend::create({velk::AudioOutputKind::Device});
  velk::AudioEngine& engine = *velk::AudioEngineBackend::engine_of(*backend);
  engine.prepare_output();
  if (!engine.has_device()) {
    std::fprintf(stderr, "no OpenAL device could be opened\n");
    return 2;
  }
  for (std::uint32_t i = 0; i < kLoops; ++i) {
    if (!backend->load(4096 + i, velk::SoundSource::bytes(loops[i % loops.size()]), vfs) ||
        !backend->play(4096 + i, {0.5f, -1.0f, true}, std::chrono::milliseconds(200), vfs)) {
      std::fprintf(stderr, "loop %u did not start\n", i);
      return 2;
    }
  }
  // The device's context (and its clock) is made on a thread of its own once
  // sounds are coming, and the output over it once the first sound's frames
  // are decoded: the clock is there when both are, a moment after the plays.
  std::optional<DeviceClock> found_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (engine.has_device() && Clock::now() < give_up) {
    if (DeviceClock clock; clock.seconds() && engine.stats().frames_rendered > 0) {
      found_clock = clock;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!found_clock) {
    std::fprintf(stderr, "no OpenAL device with a clock could be opened%s\n",
                 engine.has_device() ? " (the device's context did not come within 30 s)" : "");
    return 2;
  }
  const DeviceClock& device_clock = *found_clock;
  for (std::uint32_t i = 0; i < kEffectSlots; ++i) {
    if (!backend->load(4096 + kLoops + i, velk::SoundSource::bytes(effect), vfs)) return 2;
  }

  std::optional<BusyLoops> busy;
  if (options.busy > 0) busy.emplace(options.busy);
  std::this_thread::sleep_for(kWarmUp);

  const auto before = engine.stats();
  const double cpu_before = process_cpu_seconds();
  const auto thread_before = output_thread_times();
  const double clock_start = *device_clock.seconds();
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<double> effect_at;    // on the device's clock
  std::vector<double> play_took_s;  // how long each play call took
  auto next = start;
  for (std::uint32_t n = 0; next < end; ++n, next += kEffectEvery) {
    std::this_thread::sleep_until(next);
    const double now = device_clock.at_next_step();
    const auto called = Clock::now();
    if (backend->play(4096 + kLoops + n % kEffectSlots, {1.0f, 1.0f, false}, {}, vfs)) {
      effect_at.push_back(now);
      play_took_s.push_back(seconds_since(called, Clock::now()));
    }
  }
  std::this_thread::sleep_until(end);
  const auto stop = Clock::now();
  const double clock_stop = *device_clock.seconds();
  const auto after = engine.stats();
  const double cpu = process_cpu_seconds() - cpu_before;
  const auto thread_after = output_thread_times();
  const std::size_t busy_loops = busy ? busy->count() : 0;
  busy.reset();
  const double audio_s = static_cast<double>(after.frames_rendered - before.frames_rendered) / kEngineRate;
  const std::uint64_t underruns = after.output_underruns - before.output_underruns;
  const std::uint64_t decoder_gaps = after.decoder_gaps - before.decoder_gaps;

  std::printf("%u looping sounds and an effect every %lld ms for %.1f s; busy loops: %zu (%u cores)\n",
              kLoops, static_cast<long long>(kEffectEvery.count()), seconds_since(start, stop), busy_loops,
              std::thread::hardware_concurrency());
  std::printf("output queue: %zu frames = %.1f ms\n", after.output_queue_frames,
              1000.0 * static_cast<double>(after.output_queue_frames) / kEngineRate);
  std::printf("underruns: %llu (a decoder behind in %llu)\n", static_cast<unsigned long long>(underruns),
              static_cast<unsigned long long>(decoder_gaps));
  std::printf("cpu: %.4f s per audio second (whole process)\n", audio_s > 0 ? cpu / audio_s : 0.0);
  if (thread_before && thread_after) {
    const double s = seconds_since(start, stop);
    std::printf(
        "output thread: %.2f ms on a CPU per second, %.1f wake-ups per second, %.2f ms per second "
        "waiting for a CPU\n",
        1000.0 * (thread_after->run_s - thread_before->run_s) / s,
        static_cast<double>(thread_after->slices - thread_before->slices) / s,
        1000.0 * (thread_after->wait_s - thread_before->wait_s) / s);
  }
  backend.reset();  // closes the device: the capture is complete

  int status = underruns == 0 ? 0 : 1;
  if (options.capture.empty()) return status;
  const auto capture = read_wave_capture(options.capture);
  if (!capture) {
    std::fprintf(stderr, "no capture in %s\n", options.capture.c_str());
    return 2;
  }
  const WaveCapture& c = *capture;
  auto frame_at = [&](double s) {
    return std::min(c.left.size(), static_cast<std::size_t>(std::max(0.0, s) * c.rate));
  };
  // The loops sound on the left all through the measured time.
  const Gaps gaps = find_gaps(frame_at(clock_start), frame_at(clock_stop), c.rate,
                              [&](std::size_t i) { return std::abs(c.left[i]) <= kSilence; });
  print_gaps(gaps);
  // Each effect's onset on the right, searched from its play call on. The
  // call itself (opening and probing the sound, starting it) runs on the
  // caller's thread, which a busy machine preempts like any other: the
  // latency after its return is the output's share.
  std::vector<double> latency_ms, after_return_ms;
  for (std::size_t k = 0; k < effect_at.size(); ++k) {
    std::size_t i = frame_at(effect_at[k] - 0.02);
    const std::size_t last = frame_at(effect_at[k] + 0.45);
    while (i < last && std::abs(c.right[i]) < 0.02f) ++i;
    if (i == last) continue;
    latency_ms.push_back(1000.0 * (static_cast<double>(i) / c.rate - effect_at[k]));
    after_return_ms.push_back(latency_ms.back() - 1000.0 * play_took_s[k]);
  }
  std::printf("effects found in the capture: %zu of %zu\n", latency_ms.size(), effect_at.size());
  auto report = [](const char* what, const std::vector<double>& v) {
    std::printf("effect latency, %s: median %.1f ms, 95th percentile %.1f ms, max %.1f ms, min %.1f ms\n",
                what, percentile(v, 0.5), percentile(v, 0.95), percentile(v, 1.0), percentile(v, 0.0));
  };
  report("play call to capture", latency_ms);
  report("play call's return to capture", after_return_ms);
  if (gaps.count > 0) status = 1;
  return status;
}

// Sets OpenAL Soft's driver (and the wave driver's file) and runs this program again.
int rerun_with_openal_settings(char** argv, const Options& options) {
  setenv(kChildMark, "1", 1);
  if (options.capture.empty()) {
    setenv("ALSOFT_DRIVERS", "null", 1);
  } else {
    const fs::path conf =
        fs::temp_directory_path() / ("velk-underrun-" + std::to_string(::getpid()) + ".conf");
    for (const std::string& var :
         velk::process_test::wave_capture_vars(conf, fs::absolute(options.capture), "int16")) {
      const auto eq = var.find('=');
      setenv(var.substr(0, eq).c_str(), var.substr(eq + 1).c_str(), 1);
    }
  }
  execv("/proc/self/exe", argv);
  std::perror("execv");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seconds" && has_value) {
      options.seconds = std::max(1.0, std::atof(argv[++i]));
    } else if (arg == "--busy" && has_value) {
      options.busy = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--capture" && has_value) {
      options.capture = argv[++i];
    } else if (arg == "--analyze" && has_value) {
      options.analyze = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--busy N] [--capture out.wav]\n"
                   "       %s --analyze capture.wav\n",
                   argv[0], argv[0]);
      return 2;
    }
  }
  if (!options.analyze.empty()) return analyze(options.analyze);
  if (std::getenv(kChildMark) == nullptr) return rerun_with_openal_settings(argv, options);
  return run(options);
}
