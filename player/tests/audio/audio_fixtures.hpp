// Sound material for the audio tests: sines made here, written as WAV bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "velk_audio/pcm_stream.hpp"

namespace velk::audio_test {

// Interleaved 16-bit samples of a sine on every channel.
inline std::vector<std::int16_t> sine(double frequency, std::size_t frames, std::uint32_t rate = 48000,
                                      std::uint16_t channels = 2, double amplitude = 0.5) {
  std::vector<std::int16_t> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    double v = amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(f) / rate);
    for (std::uint16_t c = 0; c < channels; ++c)
      out[f * channels + c] = static_cast<std::int16_t>(std::lround(v * 32767));
  }
  return out;
}

// A complete WAV file with the samples; header sizes as given (or exact).
inline std::vector<std::uint8_t> wav_bytes(const std::vector<std::int16_t>& samples,
                                           std::uint32_t rate = 48000, std::uint16_t channels = 2) {
  auto header = PcmStream::wav_header(rate, channels);
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  const std::uint32_t riff_size = 36 + data_size;
  std::memcpy(header.data() + 4, &riff_size, 4);
  std::memcpy(header.data() + 40, &data_size, 4);
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.resize(out.size() + data_size);
  std::memcpy(out.data() + header.size(), samples.data(), data_size);
  return out;
}

// A stereo 48 kHz WAV file of a sine `seconds` long.
inline std::vector<std::uint8_t> tone_wav(double frequency, double seconds, double amplitude) {
  return wav_bytes(sine(frequency, static_cast<std::size_t>(seconds * 48000), 48000, 2, amplitude));
}

inline std::shared_ptr<const std::vector<std::uint8_t>> shared_bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// What the engine makes of a 16-bit sample.
inline float as_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }

}  // namespace velk::audio_test
