// PcmConverter: one sound's samples (any FFmpeg sample format, rate and
// channel count) to the engine's interleaved float stereo at kEngineRate.
// Mono goes to both sides unchanged; more than two channels are mixed down;
// damaged samples (not finite, or far beyond full scale) become silence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "utils/error.hpp"

extern "C" {
struct SwrContext;
}

namespace velk {

// Converted samples beyond this level (+24 dB over full scale) are damage,
// not sound: a float file's 1e30, inf or NaN. They become silence, so that
// one broken file cannot drive the whole mix to full scale (or NaN).
inline constexpr float kMaxSampleLevel = 16.0f;

// Sets every sample that is not finite or beyond kMaxSampleLevel to 0.
void silence_damaged(std::span<float> samples);

class PcmConverter {
 public:
  // `sample_format` is an AVSampleFormat.
  static Result<PcmConverter> create(int sample_format, std::uint32_t sample_rate, std::uint32_t channels);
  PcmConverter(PcmConverter&& other) noexcept;
  PcmConverter& operator=(PcmConverter&& other) noexcept;
  PcmConverter(const PcmConverter&) = delete;
  PcmConverter& operator=(const PcmConverter&) = delete;
  ~PcmConverter();

  // Converts `frames` frames given as one pointer per plane (packed formats:
  // one), appending to out. Null planes with 0 frames drain the resampler.
  Result<void> convert(const std::uint8_t* const* planes, int frames, std::vector<float>& out);
  // Forgets buffered resampler state (after a rewind).
  Result<void> reset();

 private:
  PcmConverter() = default;
  Result<void> init();

  SwrContext* swr_ = nullptr;
  int format_ = 0;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
};

}  // namespace velk
