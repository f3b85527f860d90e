// What OpenAL Soft's wave driver captured of a run of velk: the file read
// back, and the level of one tone in it (so that two tones playing at once are
// told apart).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace velk::process_test {

struct WaveCapture {
  std::uint32_t rate = 0;
  std::vector<float> left, right;

  std::size_t at(double ms) const { return static_cast<std::size_t>(std::max(0.0, ms) * rate / 1000.0); }
  double ms_of(std::size_t frame) const { return static_cast<double>(frame) * 1000.0 / rate; }
  double length_ms() const { return ms_of(left.size()); }

  // The amplitude of the `hz` sine in the left channel over [from_ms, to_ms):
  // the window's DFT at that frequency, so a tone of another frequency whose
  // periods fit the window whole adds nothing.
  double tone(double hz, double from_ms, double to_ms) const {
    const std::size_t a = std::min(at(from_ms), left.size());
    const std::size_t b = std::min(at(to_ms), left.size());
    if (b <= a) return 0.0;
    double re = 0.0, im = 0.0;
    for (std::size_t i = a; i < b; ++i) {
      const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
      re += left[i] * std::cos(phase);
      im += left[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(b - a);
  }

  // The first 50 ms window from `from_ms` on (in steps of 5 ms) where the
  // `hz` tone passes `level`; nothing when none does.
  std::optional<double> tone_onset(double hz, double level, double from_ms = 0.0) const {
    for (double t = from_ms; t + 50.0 <= length_ms(); t += 5.0) {
      if (tone(hz, t, t + 50.0) > level) return t;
    }
    return std::nullopt;
  }
};

// The wave driver's file: WAVE_FORMAT_EXTENSIBLE with 16-bit integer or
// 32-bit float samples; sizes are filled in only when the device closes.
inline std::optional<WaveCapture> read_wave_capture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> b(std::istreambuf_iterator<char>(in), {});
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0) return std::nullopt;
  auto u16 = [&](std::size_t o) { return static_cast<std::uint16_t>(b[o] | b[o + 1] << 8); };
  auto u32 = [&](std::size_t o) {
    return static_cast<std::uint32_t>(u16(o) | std::uint32_t{u16(o + 2)} << 16);
  };
  WaveCapture c;
  std::uint16_t channels = 0, bits = 0, format = 0;
  for (std::size_t pos = 12; pos + 8 <= b.size();) {
    const std::uint32_t size = u32(pos + 4);
    const std::size_t body = pos + 8;
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && body + 16 <= b.size()) {
      format = u16(body);
      channels = u16(body + 2);
      c.rate = u32(body + 4);
      bits = u16(body + 14);
      if (format == 0xFFFE && body + 26 <= b.size()) format = u16(body + 24);  // the sub-format's tag
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      const std::size_t end = (size == 0 || body + size > b.size()) ? b.size() : body + size;
      const std::size_t frame = std::size_t{channels} * bits / 8;
      if (channels < 2 || frame == 0 || c.rate == 0) return std::nullopt;
      for (std::size_t f = body; f + frame <= end; f += frame) {
        for (int ch = 0; ch < 2; ++ch) {
          float v = 0.0f;
          if (format == 3 && bits == 32) {
            std::memcpy(&v, b.data() + f + ch * 4, 4);
          } else if (bits == 16) {
            v = static_cast<float>(static_cast<std::int16_t>(u16(f + ch * 2))) / 32768.0f;
          }
          (ch == 0 ? c.left : c.right).push_back(v);
        }
      }
      return c;
    }
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

// The variables that have OpenAL Soft's wave driver capture a run's sound
// into `wav` at 48 kHz (its configuration written into `dir`).
inline std::string wave_capture_env(const std::filesystem::path& dir, const std::filesystem::path& wav) {
  const std::filesystem::path conf = dir / "alsoft.conf";
  std::ofstream out(conf);
  out << "[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\n[wave]\nfile = " << wav.string()
      << "\n";
  return "ALSOFT_DRIVERS=wave ALSOFT_CONF='" + conf.string() + "'";
}

}  // namespace velk::process_test
