// Fixtures of the movie tests: movies made by the ffmpeg command from its test
// pattern and a sine, their reference pictures, a log recorder and a World that
// plays them from a pack.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// A movie made once per build tree by ffmpeg with `arguments` (its inputs
// and codecs).
inline fs::path make_movie_from(const std::string& name, const std::string& arguments) {
  fs::path dir = fs::path(VELK_BINARY_DIR) / "movie_fixtures";
  fs::create_directories(dir);
  fs::path out = dir / name;
  if (fs::exists(out)) return out;
  // Test processes run side by side: each writes its own temporary file and
  // the rename puts a complete movie in place.
  fs::path tmp = dir / ("tmp_" + std::to_string(::getpid()) + "_" + name);
  std::string cmd = "ffmpeg -v error -y " + arguments + " '" + tmp.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  fs::rename(tmp, out);
  return out;
}

// A 2 s, 320x240, 25 fps movie of testsrc2 with a 440 Hz sine, made once per
// build tree. `codecs` are the ffmpeg arguments after the inputs.
inline fs::path make_movie(const std::string& name, const std::string& codecs) {
  return make_movie_from(name,
                         "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i "
                         "sine=frequency=440:duration=2:sample_rate=44100 " +
                             codecs);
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

// The offsets of the 5-byte PTS of every packet of stream ids `first_id` to
// `last_id` that has one, in stream order: in an MPEG-1 system stream, an
// MPEG-2 program stream, or a transport stream of 188-byte packets or
// 192-byte ones (the first such PID's).
inline std::vector<std::size_t> pes_pts_offsets(const std::vector<std::uint8_t>& ps, std::uint8_t first_id,
                                                std::uint8_t last_id) {
  std::vector<std::size_t> out;
  const bool ts = ps.size() >= 376 && ps[0] == 0x47 && ps[188] == 0x47;
  const bool m2ts = ps.size() >= 384 && ps[4] == 0x47 && ps[196] == 0x47;
  if (ts || m2ts) {
    std::optional<unsigned> first_pid;
    for (std::size_t at = ts ? 0 : 4; at + 188 <= ps.size(); at += ts ? 188 : 192) {
      const std::uint8_t* p = &ps[at];
      if (p[0] != 0x47 || (p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) continue;
      const std::size_t offset = (p[3] & 0x20) != 0 ? 5 + std::size_t{p[4]} : 4;
      if (offset + 14 > 188 || p[offset] != 0 || p[offset + 1] != 0 || p[offset + 2] != 1) continue;
      const unsigned pid = (p[1] & 0x1Fu) << 8 | p[2];
      if (!first_pid && p[offset + 3] >= first_id && p[offset + 3] <= last_id) first_pid = pid;
      if (pid == first_pid && (p[offset + 7] & 0x80) != 0) out.push_back(at + offset + 9);
    }
    return out;
  }
  std::size_t at = 0;
  auto have = [&](std::size_t n) { return at + n <= ps.size(); };
  while (have(4)) {
    if (ps[at] != 0 || ps[at + 1] != 0 || ps[at + 2] != 1) {
      at += 1;
      continue;
    }
    const std::uint8_t id = ps[at + 3];
    if (id == 0xBA) {  // pack header: MPEG-2 ('01' first) or MPEG-1
      if (!have(14)) return out;
      at += (ps[at + 4] >> 6) == 1 ? 14 + (ps[at + 13] & 7) : 12;
      continue;
    }
    if (id < 0xBB || !have(6)) {
      at += 4;
      continue;
    }
    const std::size_t end = at + 6 + (std::size_t{ps[at + 4]} << 8 | ps[at + 5]);
    if (id >= first_id && id <= last_id) {
      std::size_t h = at + 6;
      if (h < end && end <= ps.size() && (ps[h] >> 6) == 2) {  // MPEG-2 PES header
        if (h + 8 <= end && (ps[h + 1] & 0x80) != 0) out.push_back(h + 3);
      } else {
        while (h < end && end <= ps.size() && ps[h] == 0xFF) ++h;  // MPEG-1: stuffing, buffer size
        if (h < end && end <= ps.size() && (ps[h] >> 6) == 1) h += 2;
        if (h + 5 <= end && end <= ps.size() && ((ps[h] >> 4) == 2 || (ps[h] >> 4) == 3)) out.push_back(h);
      }
    }
    at = end;
  }
  return out;
}

inline std::vector<std::size_t> video_pts_offsets(const std::vector<std::uint8_t>& ps) {
  return pes_pts_offsets(ps, 0xE0, 0xEF);
}
inline std::vector<std::size_t> audio_pts_offsets(const std::vector<std::uint8_t>& ps) {
  return pes_pts_offsets(ps, 0xC0, 0xDF);
}

// The offset of the 5-byte PTS of the `nth` (from 1) video packet that has
// one (see video_pts_offsets); none when the stream has fewer.
inline std::optional<std::size_t> video_pts_offset(const std::vector<std::uint8_t>& ps, int nth) {
  const std::vector<std::size_t> all = video_pts_offsets(ps);
  if (nth < 1 || static_cast<std::size_t>(nth) > all.size()) return std::nullopt;
  return all[static_cast<std::size_t>(nth) - 1];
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

// The video stamps of an MPEG stream (see video_pts_offsets) in
// milliseconds, as the decoder gives picture times, in stream order.
inline std::vector<std::int64_t> video_stamps_ms(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int64_t> out;
  for (std::size_t at : video_pts_offsets(bytes)) {
    const std::int64_t pts = std::int64_t{bytes[at] >> 1 & 7} << 30 | std::int64_t{bytes[at + 1]} << 22 |
                             std::int64_t{bytes[at + 2] >> 1} << 15 | std::int64_t{bytes[at + 3]} << 7 |
                             bytes[at + 4] >> 1;
    out.push_back(pts * 1000 / 90000);
  }
  return out;
}

// A 4 s, 160x120, 25 fps movie of testsrc2 with a 440 Hz sine, made once per
// build tree with `codecs` (ffmpeg's arguments after the inputs).
inline fs::path make_times_clip(const std::string& name, const std::string& codecs) {
  return make_movie_from(
      name,
      "-f lavfi -i testsrc2=size=160x120:rate=25:duration=4 -f lavfi -i sine=frequency=440:duration=4 " +
          codecs);
}

// 1 s of motion, its last picture held 10 s, 1 s more (the last picture 11.96 s
// after the first), 160x120; `sound_seconds` of a 440 Hz sine (0: no sound).
inline fs::path make_still_clip(const std::string& name, int sound_seconds, const std::string& codecs) {
  const std::string sound =
      sound_seconds > 0 ? " -f lavfi -i sine=frequency=440:duration=" + std::to_string(sound_seconds) : "";
  return make_movie_from(name,
                         "-f lavfi -i \"testsrc2=size=160x120:rate=25:duration=2,"
                         "setpts='if(gte(N\\,25)\\,PTS+10/TB\\,PTS)'\"" +
                             sound + " -fps_mode passthrough " + codecs + (sound_seconds > 0 ? "" : " -an"));
}

// The offsets of every 5-byte time stamp of an MPEG-1 system stream: the
// system clock reference of each pack and the PTS and DTS of each audio and
// video packet, in stream order.
inline std::vector<std::size_t> mpeg1_stamp_offsets(const std::vector<std::uint8_t>& ps) {
  std::vector<std::size_t> out;
  std::size_t at = 0;
  while (at + 6 <= ps.size()) {
    if (ps[at] != 0 || ps[at + 1] != 0 || ps[at + 2] != 1) {
      at += 1;
      continue;
    }
    const std::uint8_t id = ps[at + 3];
    if (id == 0xBA) {
      if (at + 12 > ps.size() || (ps[at + 4] >> 4) != 2) return out;  // not an MPEG-1 pack
      out.push_back(at + 4);
      at += 12;
      continue;
    }
    if (id < 0xBB) {
      at += 4;
      continue;
    }
    const std::size_t end = at + 6 + (std::size_t{ps[at + 4]} << 8 | ps[at + 5]);
    if (id >= 0xC0 && id <= 0xEF && end <= ps.size()) {
      std::size_t h = at + 6;
      while (h < end && ps[h] == 0xFF) ++h;
      if (h < end && (ps[h] >> 6) == 1) h += 2;
      if (h + 5 <= end && ((ps[h] >> 4) == 2 || (ps[h] >> 4) == 3)) out.push_back(h);
      if (h + 10 <= end && (ps[h] >> 4) == 3) out.push_back(h + 5);
    }
    at = end;
  }
  return out;
}

// [SECTION] ASF times

inline std::uint32_t get_u32le(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
inline void put_u32le(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Where an ASF file keeps its 32-bit millisecond times: each data packet's
// send time, and each payload's presentation time (in its replicated data;
// the times count from the preroll).
struct AsfTimes {
  std::uint32_t preroll_ms = 0;
  std::uint8_t video_stream = 0;
  std::vector<std::size_t> send_times;
  struct Payload {
    std::size_t at;
    std::uint8_t stream;
    std::uint32_t object;
  };
  std::vector<Payload> presentation_times;
};

// Reads the places of the times of an ASF file as ffmpeg's muxer writes it
// (fixed-size packets, payloads with 8 bytes of replicated data); none when
// the file is laid out otherwise.
inline std::optional<AsfTimes> asf_times(const std::vector<std::uint8_t>& f) {
  using Guid = std::array<std::uint8_t, 16>;
  auto guid_is = [&](std::size_t at, const Guid& g) {
    return at + 16 <= f.size() && std::equal(g.begin(), g.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
  };
  constexpr Guid kFileProps = {0xa1, 0xdc, 0xab, 0x8c, 0x47, 0xa9, 0xcf, 0x11,
                               0x8e, 0xe4, 0x00, 0xc0, 0x0c, 0x20, 0x53, 0x65};
  constexpr Guid kStreamProps = {0x91, 0x07, 0xdc, 0xb7, 0xb7, 0xa9, 0xcf, 0x11,
                                 0x8e, 0xe6, 0x00, 0xc0, 0x0c, 0x20, 0x53, 0x65};
  constexpr Guid kVideo = {0xc0, 0xef, 0x19, 0xbc, 0x4d, 0x5b, 0xcf, 0x11,
                           0xa8, 0xfd, 0x00, 0x80, 0x5f, 0x5c, 0x44, 0x2b};
  if (f.size() < 30) return std::nullopt;
  const std::size_t header_end = get_u32le(f, 16);
  AsfTimes t;
  std::uint32_t packet_size = 0;
  for (std::size_t at = 30; at + 24 <= header_end && header_end <= f.size();) {
    const std::size_t size = get_u32le(f, at + 16);
    if (size < 24) return std::nullopt;
    if (guid_is(at, kFileProps)) {
      t.preroll_ms = get_u32le(f, at + 80);
      packet_size = get_u32le(f, at + 92);
    } else if (guid_is(at, kStreamProps) && guid_is(at + 24, kVideo)) {
      t.video_stream = f[at + 72] & 0x7F;
    }
    at += size;
  }
  if (packet_size == 0 || t.video_stream == 0) return std::nullopt;
  auto field = [](unsigned type) { return type == 3 ? 4u : type; };
  for (std::size_t packet = header_end + 50; packet + packet_size <= f.size(); packet += packet_size) {
    std::size_t at = packet;
    if (f[at] & 0x80) at += 1 + (f[at] & 0x0F);
    const std::uint8_t flags = f[at], props = f[at + 1];
    at += 2 + field(flags >> 5 & 3) + field(flags >> 1 & 3) + field(flags >> 3 & 3);
    t.send_times.push_back(at);
    at += 6;
    int count = 1;
    unsigned length_type = 0;
    if (flags & 1) {
      count = f[at] & 0x3F;
      length_type = f[at] >> 6;
      at += 1;
    }
    for (int i = 0; i < count; ++i) {
      if (at + 16 > packet + packet_size) return std::nullopt;
      const std::uint8_t stream = f[at] & 0x7F;
      at += 1;
      std::uint32_t object = 0;
      for (unsigned b = 0; b < field(props >> 4 & 3); ++b) object |= std::uint32_t(f[at + b]) << (8 * b);
      at += field(props >> 4 & 3) + field(props >> 2 & 3);
      std::uint32_t replicated = 0;
      for (unsigned b = 0; b < field(props & 3); ++b) replicated |= std::uint32_t(f[at + b]) << (8 * b);
      at += field(props & 3);
      if (replicated < 8) return std::nullopt;
      t.presentation_times.push_back({at + 4, stream, object});
      at += replicated;
      std::uint32_t length = static_cast<std::uint32_t>(packet + packet_size - at);
      if (flags & 1) {
        length = 0;
        for (unsigned b = 0; b < field(length_type); ++b) length |= std::uint32_t(f[at + b]) << (8 * b);
        at += field(length_type);
      }
      at += length;
      if (at > packet + packet_size) return std::nullopt;
    }
  }
  return t;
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
inline double crossings_per_second(const std::vector<std::uint8_t>& wav, std::uint16_t channel = 0) {
  auto u16 = [&](std::size_t at) { return std::uint16_t(wav[at] | wav[at + 1] << 8); };
  std::uint16_t channels = u16(22);
  std::uint32_t rate = std::uint32_t(u16(24)) | std::uint32_t(u16(26)) << 16;
  std::size_t frames = (wav.size() - 44) / 2 / channels;
  // With hysteresis, so that coding noise near zero counts no extra crossings.
  int crossings = 0;
  int side = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    auto s = static_cast<std::int16_t>(u16(44 + (i * channels + channel) * 2));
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
