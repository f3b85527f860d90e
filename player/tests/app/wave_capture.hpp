// What OpenAL Soft's wave driver captured of a run: the variables and the
// configuration that have it capture, the file read back, and the measures
// taken of it (a side's level, the left side's pitch, the level of one
// tone, so that two tones playing at once are told apart, and the holes in
// a steady sound). Used by the process tests and by audio_underrun_bench, so
// it needs no test framework.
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
#include <string_view>
#include <vector>

namespace velk::process_test {

struct WaveCapture {
  std::uint32_t rate = 0;
  bool floats = false;  // 32-bit float samples (else 16-bit integers)
  std::vector<float> left, right;

  std::size_t at(double ms) const { return static_cast<std::size_t>(std::max(0.0, ms) * rate / 1000.0); }
  double ms_of(std::size_t frame) const { return static_cast<double>(frame) * 1000.0 / rate; }
  double length_ms() const { return ms_of(left.size()); }

  // The RMS level of one side (`left` or `right`) over [from_ms, to_ms).
  double rms(const std::vector<float>& side, double from_ms, double to_ms) const {
    const std::size_t a = std::min(at(from_ms), side.size());
    const std::size_t b = std::min(at(to_ms), side.size());
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(side[i]) * side[i];
    return b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0.0;
  }

  // The left side's upward crossings per second over [from_ms, to_ms).
  double frequency(double from_ms, double to_ms) const {
    const std::size_t a = at(from_ms);
    const std::size_t b = std::min(at(to_ms), left.size());
    std::vector<std::size_t> ups;
    bool low = false;
    for (std::size_t i = a; i < b; ++i) {
      if (left[i] < -0.05f) low = true;
      if (low && left[i] > 0.05f) {
        ups.push_back(i);
        low = false;
      }
    }
    return ups.size() < 2
               ? 0.0
               : static_cast<double>(ups.size() - 1) * rate / static_cast<double>(ups.back() - ups.front());
  }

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

  // How long the `hz` tone passes `level` from `from_ms` on, counted in whole
  // 50 ms windows.
  double tone_heard_ms(double hz, double level, double from_ms) const {
    double heard = 0.0;
    for (double t = from_ms; t + 50.0 <= length_ms(); t += 50.0)
      heard += tone(hz, t, t + 50.0) > level ? 50.0 : 0.0;
    return heard;
  }
};

// A steady sound's run from `start_ms` for `length_ms` as heard: how many ms
// of it were silent and the longest hole, in 1 ms windows whose left side
// stays under `level`. Past the end of the capture (the device stopped
// short) is silent too.
struct Holes {
  double silent_ms = 0.0;
  double longest_ms = 0.0;
};
inline Holes holes_in(const WaveCapture& c, double start_ms, double length_ms, float level) {
  const std::size_t window = c.rate / 1000;
  const auto at_ms = [&](double ms) { return static_cast<std::size_t>(ms * c.rate / 1000.0); };
  Holes h;
  double hole = 0.0;
  const std::size_t end = std::min(c.left.size(), at_ms(start_ms + length_ms));
  for (std::size_t at = at_ms(start_ms); at + window <= end; at += window) {
    float peak = 0.0f;
    for (std::size_t i = at; i < at + window; ++i) peak = std::max(peak, std::abs(c.left[i]));
    hole = peak < level ? hole + 1.0 : 0.0;
    h.silent_ms += peak < level ? 1.0 : 0.0;
    h.longest_ms = std::max(h.longest_ms, hole);
  }
  const std::size_t past = std::max(c.left.size(), at_ms(start_ms));
  if (at_ms(start_ms + length_ms) > past) h.silent_ms += c.ms_of(at_ms(start_ms + length_ms) - past);
  return h;
}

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
      c.floats = format == 3 && bits == 32;
      for (std::size_t f = body; f + frame <= end; f += frame) {
        for (int ch = 0; ch < 2; ++ch) {
          float v = 0.0f;
          if (c.floats) {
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

// The variables ("NAME=value") that have OpenAL Soft's wave driver capture a
// run's sound into `wav`, stereo at 48 kHz, with its configuration written
// into the file `conf`. `sample_type` ("int16": the dither is one step;
// "float32") sets the samples, else the driver's own default.
inline std::vector<std::string> wave_capture_vars(const std::filesystem::path& conf,
                                                  const std::filesystem::path& wav,
                                                  std::string_view sample_type = {}) {
  std::ofstream out(conf);
  out << "[general]\ndrivers = wave\nfrequency = 48000\nchannels = stereo\n";
  if (!sample_type.empty()) out << "sample-type = " << sample_type << "\n";
  out << "[wave]\nfile = " << wav.string() << "\n";
  return {"ALSOFT_DRIVERS=wave", "ALSOFT_CONF=" + conf.string()};
}

// The same for a shell command ("ALSOFT_DRIVERS=wave ALSOFT_CONF='...'"), the
// configuration written into `dir`.
inline std::string wave_capture_env(const std::filesystem::path& dir, const std::filesystem::path& wav,
                                    std::string_view sample_type = {}) {
  const std::filesystem::path conf = dir / "alsoft.conf";
  wave_capture_vars(conf, wav, sample_type);
  return "ALSOFT_DRIVERS=wave ALSOFT_CONF='" + conf.string() + "'";
}

}  // namespace velk::process_test
