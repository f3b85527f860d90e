// Fixtures of the movie tests: movies made by the ffmpeg command from its test
// pattern and a sine, their reference pictures, a log recorder and a World that
// plays them from a pack.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/logger.hpp"

namespace velk::movie_test {

namespace fs = std::filesystem;

inline bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

inline std::vector<std::uint8_t> command_output(const std::string& cmd) {
  std::vector<std::uint8_t> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A 2 s, 320x240, 25 fps movie of testsrc2 with a 440 Hz sine, made once per
// build tree. `codecs` are the ffmpeg arguments after the inputs.
inline fs::path make_movie(const std::string& name, const std::string& codecs) {
  fs::path dir = fs::path(VELK_BINARY_DIR) / "movie_fixtures";
  fs::create_directories(dir);
  fs::path out = dir / name;
  if (fs::exists(out)) return out;
  // Test processes run side by side: each writes its own temporary file and
  // the rename puts a complete movie in place.
  fs::path tmp = dir / ("tmp_" + std::to_string(::getpid()) + "_" + name);
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i "
      "sine=frequency=440:duration=2:sample_rate=44100 " +
      codecs + " '" + tmp.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  fs::rename(tmp, out);
  return out;
}

inline fs::path make_wmv() { return make_movie("op.wmv", "-c:v wmv2 -b:v 3M -c:a wmav2 -b:a 128k -f asf"); }
inline fs::path make_mpeg1() {
  return make_movie("op.mpg", "-c:v mpeg1video -q:v 2 -c:a mp2 -b:a 192k -f mpeg");
}

inline fs::path make_mp4() {
  return make_movie("op.mp4",
                    "-c:v libx264 -preset veryfast -crf 12 -pix_fmt yuv420p -c:a aac -b:a 128k "
                    "-movflags +faststart -f mp4");
}

// The offset of the 5-byte PTS of the `nth` (from 1) video packet that has
// one, in an MPEG-1 system stream or MPEG-2 program stream; none when the
// stream has fewer.
inline std::optional<std::size_t> video_pts_offset(const std::vector<std::uint8_t>& ps, int nth) {
  std::size_t at = 0;
  auto have = [&](std::size_t n) { return at + n <= ps.size(); };
  while (have(4)) {
    if (ps[at] != 0 || ps[at + 1] != 0 || ps[at + 2] != 1) {
      at += 1;
      continue;
    }
    const std::uint8_t id = ps[at + 3];
    if (id == 0xBA) {  // pack header: MPEG-2 ('01' first) or MPEG-1
      if (!have(14)) return std::nullopt;
      at += (ps[at + 4] >> 6) == 1 ? 14 + (ps[at + 13] & 7) : 12;
      continue;
    }
    if (id < 0xBB || !have(6)) {
      at += 4;
      continue;
    }
    const std::size_t end = at + 6 + (std::size_t{ps[at + 4]} << 8 | ps[at + 5]);
    if (id >= 0xE0 && id <= 0xEF) {
      std::size_t h = at + 6;
      std::optional<std::size_t> pts;
      if (h < end && end <= ps.size() && (ps[h] >> 6) == 2) {  // MPEG-2 PES header
        if (h + 8 <= end && (ps[h + 1] & 0x80) != 0) pts = h + 3;
      } else {
        while (h < end && end <= ps.size() && ps[h] == 0xFF) ++h;  // MPEG-1: stuffing, buffer size
        if (h < end && end <= ps.size() && (ps[h] >> 6) == 1) h += 2;
        if (h + 5 <= end && end <= ps.size() && ((ps[h] >> 4) == 2 || (ps[h] >> 4) == 3)) pts = h;
      }
      if (pts && --nth == 0) return pts;
    }
    at = end;
  }
  return std::nullopt;
}

// The 33-bit PTS at `five` moved `ticks` (90 kHz) on, its marker bits kept.
inline void move_pts(std::uint8_t* five, std::int64_t ticks) {
  std::int64_t pts = std::int64_t{five[0] >> 1 & 7} << 30 | std::int64_t{five[1]} << 22 |
                     std::int64_t{five[2] >> 1} << 15 | std::int64_t{five[3]} << 7 | five[4] >> 1;
  pts = (pts + ticks) & ((std::int64_t{1} << 33) - 1);
  five[0] = static_cast<std::uint8_t>((five[0] & 0xF1) | (pts >> 29 & 0x0E));
  five[1] = static_cast<std::uint8_t>(pts >> 22);
  five[2] = static_cast<std::uint8_t>((pts >> 14 & 0xFE) | 1);
  five[3] = static_cast<std::uint8_t>(pts >> 7);
  five[4] = static_cast<std::uint8_t>((pts << 1 & 0xFE) | 1);
}

// Threads of this process alive now.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// ffmpeg's own decode of the movie as RGBA pictures of w x h.
inline std::vector<std::vector<std::uint8_t>> reference_frames(const fs::path& movie, std::uint32_t w,
                                                               std::uint32_t h) {
  std::vector<std::uint8_t> all =
      command_output("ffmpeg -v error -i '" + movie.string() + "' -f rawvideo -pix_fmt rgba -s " +
                     std::to_string(w) + "x" + std::to_string(h) + " -");
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t size = std::size_t{w} * h * 4;
  for (std::size_t at = 0; at + size <= all.size(); at += size)
    frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + size));
  return frames;
}

// The smallest mean absolute difference between `picture` and any reference.
inline double closest_reference(const std::vector<std::uint8_t>& picture,
                                const std::vector<std::vector<std::uint8_t>>& references) {
  double best = 1e9;
  for (const auto& ref : references) {
    if (ref.size() != picture.size()) continue;
    double sum = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) sum += std::abs(int(ref[i]) - int(picture[i]));
    best = std::min(best, sum / double(ref.size()));
  }
  return best;
}

// Zero crossings per second of one channel of 16-bit PCM: about twice the
// frequency of a sine.
inline double crossings_per_second(const std::vector<std::uint8_t>& wav) {
  auto u16 = [&](std::size_t at) { return std::uint16_t(wav[at] | wav[at + 1] << 8); };
  std::uint16_t channels = u16(22);
  std::uint32_t rate = std::uint32_t(u16(24)) | std::uint32_t(u16(26)) << 16;
  std::size_t frames = (wav.size() - 44) / 2 / channels;
  // With hysteresis, so that coding noise near zero counts no extra crossings.
  int crossings = 0;
  int side = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    auto s = static_cast<std::int16_t>(u16(44 + i * 2 * channels));
    int now = s > 1000 ? 1 : s < -1000 ? -1 : side;
    if (side != 0 && now != side) ++crossings;
    side = now;
  }
  return crossings * double(rate) / double(frames);
}

struct LogLine {
  LogLevel level;
  std::string target;
  std::string message;
};

class LogRecorder {
 public:
  LogRecorder()
      : capture_([this](LogLevel level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, std::string(target), std::string(message)});
        }) {}
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines())
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  ScopedLogCapture capture_;
};

}  // namespace velk::movie_test
