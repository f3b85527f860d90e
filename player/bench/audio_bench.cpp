// Audio engine benchmark: 32 looping sounds (16 Ogg Vorbis, 16 WAV, 44.1 kHz
// stereo, so every one is resampled) play at once while their volumes and
// pans ramp without pause (a new 100 ms ramp every 100 ms). The figures are
// CPU seconds of the whole process (decode threads and mixer) per second of
// audio produced, and the part of them spent on the decode threads.
//
//   RealTime  the engine's own output thread mixes at the pace of a clock (no
//             device): what a game costs while it plays (target below 0.02)
//   Offline   the benchmark pulls frames as fast as the decoders allow; the
//             mixer and the decoders then hand over constantly, so this
//             measures the hand-over as well as the work
//
// Counters: cpu_per_audio_s, decode_share.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "subsystem/resources/vfs.hpp"
#include "velk_audio/audio_engine.hpp"
#include "velk_audio/audio_engine_backend.hpp"

namespace {

namespace fs = std::filesystem;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Five seconds of a sine, encoded by ffmpeg; nothing when it cannot.
std::shared_ptr<const std::vector<std::uint8_t>> encode(double frequency, const std::string& codec,
                                                        const std::string& ext) {
  fs::path out = fs::temp_directory_path() / ("velk-audio-bench-" + std::to_string(::getpid()) + ext);
  std::string cmd = "ffmpeg -v error -y -f lavfi -i 'aevalsrc=0.3*sin(2*PI*" + std::to_string(frequency) +
                    "*t)|0.3*sin(2*PI*" + std::to_string(frequency * 1.5) + "*t):s=44100:d=5' -c:a " + codec +
                    " '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return nullptr;
  std::ifstream in(out, std::ios::binary);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                 std::istreambuf_iterator<char>());
  fs::remove(out);
  return bytes;
}

struct Sounds {
  std::shared_ptr<const std::vector<std::uint8_t>> ogg = encode(330, "libvorbis", ".ogg");
  std::shared_ptr<const std::vector<std::uint8_t>> wav = encode(550, "pcm_s16le", ".wav");
};

constexpr std::uint32_t kSounds = 32;

// Starts the 32 looping sounds; false when one fails.
bool start_sounds(velk::AudioBackend& backend, const Sounds& sounds, const velk::Vfs& vfs) {
  for (std::uint32_t i = 0; i < kSounds; ++i) {
    auto data = i % 2 == 0 ? sounds.ogg : sounds.wav;
    if (!backend.load(4096 + i, velk::SoundSource::bytes(data), vfs)) return false;
    if (!backend.play(4096 + i, {0.5f, 0.0f, true}, std::chrono::milliseconds(200), vfs)) return false;
  }
  return true;
}

void ramp_all(velk::AudioBackend& backend, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (std::uint32_t i = 0; i < kSounds; ++i) {
    backend.set_volume_pan(4096 + i, {0.1f + 0.4f * unit(rng), unit(rng) * 2.0f - 1.0f, true},
                           std::chrono::milliseconds(100));
  }
}

void BM_ThirtyTwoSoundsWithRamps(benchmark::State& state, velk::AudioOutputKind output) {
  static const Sounds sounds;
  if (!sounds.ogg || !sounds.wav) {
    state.SkipWithError("ffmpeg could not make the sounds");
    return;
  }
  constexpr std::size_t kStep = 4800;  // 100 ms between ramp commands
  constexpr std::size_t kSteps = 50;   // 5 s of audio per iteration
  std::mt19937 rng(7);
  std::vector<float> out(kStep * 2);
  double cpu = 0.0, decode = 0.0, audio = 0.0;
  velk::Vfs vfs;
  for (auto _ : state) {
    state.PauseTiming();
    auto backend = velk::AudioEngineBackend::create({output});
    velk::AudioEngine& engine = *velk::AudioEngineBackend::engine_of(*backend);
    if (!start_sounds(*backend, sounds, vfs)) {
      state.SkipWithError("a sound did not start");
      return;
    }
    const auto before = engine.stats();
    const double cpu_before = process_cpu_seconds();
    state.ResumeTiming();
    for (std::size_t step = 0; step < kSteps; ++step) {
      ramp_all(*backend, rng);
      if (output == velk::AudioOutputKind::Manual) {
        engine.render(out);
        benchmark::DoNotOptimize(out.data());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    state.PauseTiming();
    const auto after = engine.stats();
    cpu += process_cpu_seconds() - cpu_before;
    decode += after.decode_cpu_seconds - before.decode_cpu_seconds;
    audio += static_cast<double>(after.frames_rendered - before.frames_rendered) / velk::kEngineRate;
    backend.reset();
    state.ResumeTiming();
  }
  state.counters["cpu_per_audio_s"] = cpu / audio;
  state.counters["decode_share"] = cpu > 0.0 ? decode / cpu : 0.0;
}

BENCHMARK_CAPTURE(BM_ThirtyTwoSoundsWithRamps, RealTime, velk::AudioOutputKind::Silent)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_ThirtyTwoSoundsWithRamps, Offline, velk::AudioOutputKind::Manual)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
