// A live sound stream's start: a movie's soundtrack reaches the engine as a
// PcmStream (a WAV of unknown length, 16-bit samples at the movie's rate),
// and its sound is heard once its decoder is open and has made its first
// 100 ms of the engine's frames. The figure is the time of that open and
// first decode on a stream that holds 2 s of a 44.1 kHz stereo sine, whole
// (a movie's open has decoded a short soundtrack before its first turn).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "velk_audio/pcm_stream.hpp"
#include "velk_audio/sound_decoder.hpp"

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kLeadFrames = 2 * kRate;
constexpr std::size_t kFirstFrames = 4800;  // the engine's 100 ms

std::vector<std::int16_t> sine(std::size_t frames) {
  std::vector<std::int16_t> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2.0 * M_PI * 880.0 * i / kRate)));
    samples[2 * i] = v;
    samples[2 * i + 1] = v;
  }
  return samples;
}

using Open = velk::Result<std::unique_ptr<velk::SoundDecoder>> (*)(std::shared_ptr<velk::AudioByteSource>);

void BM_StreamStart(benchmark::State& state, Open open) {
  const std::vector<std::int16_t> lead = sine(kLeadFrames);
  for (auto _ : state) {
    auto [reader, writer] = velk::PcmStream::create(kRate, 2);
    writer.push_samples(lead);
    writer.end();
    const auto begin = std::chrono::steady_clock::now();
    auto decoder = open(std::make_shared<velk::PcmStreamReader>(std::move(reader)));
    if (!decoder) {
      state.SkipWithError("the stream did not open");
      return;
    }
    std::vector<float> out;
    while (out.size() < kFirstFrames * 2) {
      auto more = (*decoder)->decode(out);
      if (!more || !*more) {
        state.SkipWithError("the stream ended early");
        return;
      }
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
}

BENCHMARK_CAPTURE(BM_StreamStart, chosen, velk::open_sound_decoder)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);
BENCHMARK_CAPTURE(BM_StreamStart, ffmpeg, velk::open_ffmpeg_decoder)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
