// Test streams made by the ffmpeg CLI at test time into the build tree, ffmpeg's
// reference decode of them, and our YUV decode for comparison.
//
// ffmpeg decodes with -idct simple, the same integer IDCT as ours. Pictures are
// bit-exact except where ffmpeg's IDCT takes its DC-only-row shortcut (8 x c0 instead of
// (W4 x c0 + 1024) >> 11), which differs by one for DC values above 1024 in magnitude and
// so moves a few samples of some MPEG-2 pictures by one: compared by PSNR (>= 50 dB).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mpeg_test_support.hpp"

namespace mpeg_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One stream to generate and check. The name doubles as the file stem and the gtest case name, so
// it has to be unique and made of letters, digits and underscores. Width and height set both the
// test pattern's size and the crop used in the comparison.
struct StreamSpec {
  const char* name;
  const char* ext;
  int width, height;
  const char* pix_fmt;
  // Has to name the muxer with -f, because make_file has ffmpeg write to a name ending in .tmp and
  // a process id, which says nothing of the container.
  const char* args;  // encoder and muxer arguments after the two lavfi inputs
  // True makes compare_with_reference expect picture i at i * 40 ms instead of at ffprobe's time.
  // The chunk test also expects sound when this is false, so a stream listed there has to map 1:a.
  bool elementary;
};

// gtest finds this by argument-dependent lookup and prints the name in place of the struct's raw
// bytes.
inline void PrintTo(const StreamSpec& s, std::ostream* os) { *os << s.name; }

inline const StreamSpec* find_stream(const char* name);

// Each matrix option carries 64 values. The 200x120 entry is not a multiple of 16 either way, so
// its macroblocks overhang the picture and the crop matters.
inline const StreamSpec kStreams[] = {
    {"mpeg1_es", "m1v", 176, 144, "yuv420p", "-map 0:v -c:v mpeg1video -g 12 -bf 2 -f mpeg1video", true},
    {"mpeg2_es", "m2v", 176, 144, "yuv420p", "-map 0:v -c:v mpeg2video -g 6 -bf 1 -f mpeg2video", true},
    {"mpeg2_interlaced_tff", "m2v", 320, 240, "yuv420p",
     "-map 0:v -c:v mpeg2video -g 9 -bf 2 -flags +ildct+ilme -top 1 -alternate_scan 1 -f mpeg2video", true},
    {"mpeg2_interlaced_bff_vob", "vob", 176, 144, "yuv420p",
     "-map 0:v -map 1:a -c:v mpeg2video -g 15 -bf 3 -flags +ildct+ilme -top 0 -c:a mp2 -f vob", false},
    {"mpeg2_ps_audio", "vob", 176, 144, "yuv420p",
     "-map 0:v -map 1:a -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f vob", false},
    {"mpeg2_ts_audio", "ts", 176, 144, "yuv420p",
     "-map 0:v -map 1:a -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f mpegts", false},
    {"mpeg1_system", "mpg", 176, 144, "yuv420p",
     "-map 0:v -map 1:a -c:v mpeg1video -g 12 -bf 2 -c:a mp2 -f mpeg", false},
    {"mpeg2_422_interlaced", "m2v", 176, 144, "yuv422p",
     "-map 0:v -c:v mpeg2video -pix_fmt yuv422p -flags +ildct+ilme -g 12 -bf 2 -f mpeg2video", true},
    {"mpeg2_tools_odd_size", "m2v", 200, 120, "yuv420p",
     "-map 0:v -c:v mpeg2video -g 6 -bf 1 -intra_vlc 1 -non_linear_quant 1 -qmax 28 -dc 10 -f mpeg2video",
     true},
    {"mpeg2_low_delay", "m2v", 176, 144, "yuv420p",
     "-map 0:v -c:v mpeg2video -g 12 -bf 0 -flags +low_delay -f mpeg2video", true},
    {"mpeg2_ts_long_gop", "ts", 176, 144, "yuv420p",
     "-map 0:v -c:v mpeg2video -g 30 -bf 2 -b:v 150k -f mpegts", false},
    // Loaded quantiser matrices (sequence header), MPEG-1 and MPEG-2.
    {"mpeg1_matrices", "m1v", 176, 144, "yuv420p",
     "-map 0:v -c:v mpeg1video -g 6 -bf 2 -intra_matrix "
     "8,15,22,29,36,43,10,17,24,31,38,45,12,19,26,33,40,47,14,21,28,35,42,9,16,23,30,37,44,11,18,25,32,39,46,"
     "13,20,27,34,41,8,15,22,29,36,43,10,17,24,31,38,45,12,19,26,33,40,47,14,21,28,35,42,9 "
     "-inter_matrix "
     "16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,"
     "36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31 -f "
     "mpeg1video",
     true},
    {"mpeg2_matrices", "m2v", 176, 144, "yuv420p",
     "-map 0:v -c:v mpeg2video -g 6 -bf 2 -qscale:v 1 -intra_matrix "
     "8,15,22,29,36,43,10,17,24,31,38,45,12,19,26,33,40,47,14,21,28,35,42,9,16,23,30,37,44,11,18,25,32,39,46,"
     "13,20,27,34,41,8,15,22,29,36,43,10,17,24,31,38,45,12,19,26,33,40,47,14,21,28,35,42,9 "
     "-inter_matrix "
     "16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,"
     "36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31,36,41,16,21,26,31 -f "
     "mpeg2video",
     true},
};

// Both tools are needed: ffmpeg makes the streams and reference planes, ffprobe the times. The
// static runs the two commands once per process; tests skip when the result is false.
inline bool have_ffmpeg() {
  static const bool ok = std::system("ffmpeg -version > /dev/null 2>&1") == 0 &&
                         std::system("ffprobe -version > /dev/null 2>&1") == 0;
  return ok;
}

inline fs::path stream_dir() {
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "mpeg_streams";
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened gives an empty vector, not an error; compare_with_reference catches
// that for the reference planes by requiring a size above 0.
inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a shell command writing `target` through a temporary name, so that concurrent
// test processes never see a half-written file.
inline bool make_file(const fs::path& target, const std::string& command_with_out) {
  // An existing target is reused whatever the command says, so a changed entry in kStreams takes
  // effect after the old stream and its .ref files are deleted.
  if (fs::exists(target)) return true;
  // The process id keeps parallel writers apart, and staying beside the target keeps the rename
  // within one file system.
  const fs::path tmp = target.string() + ".tmp" + std::to_string(::getpid());
  std::string cmd = command_with_out;
  // The command has to contain {out}; without it find returns npos and replace throws
  // std::out_of_range. The quotes keep a path with spaces in one shell word.
  cmd.replace(cmd.find("{out}"), 5, "'" + tmp.string() + "'");
  // On failure the target stays absent, so a later call runs the command again.
  if (std::system(cmd.c_str()) != 0) return false;
  fs::rename(tmp, target);
  return true;
}

// 0.6 s at 25 pictures per second gives 15 pictures. The sine input is passed for silent streams
// too, so that 1:a can be mapped by any entry. A failed command is a non-fatal expectation and the
// path is still returned, so a caller has to check that the file exists.
inline fs::path generate(const StreamSpec& s) {
  const fs::path file = stream_dir() / (std::string(s.name) + "." + s.ext);
  std::ostringstream cmd;
  cmd << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" << s.width << "x" << s.height
      << ":rate=25:duration=0.6 -f lavfi -i sine=frequency=440:duration=0.6 " << s.args << " {out}";
  EXPECT_TRUE(make_file(file, cmd.str())) << cmd.str();
  return file;
}

struct Reference {
  Bytes yuv;
  std::vector<std::optional<std::int64_t>> times_ms;  // per frame, none where ffprobe has N/A
};

// Writes its two outputs beside the input, which therefore has to lie in the build tree. The
// results of make_file are not looked at here: a failure shows up later as empty planes or a wrong
// number of times.
inline Reference reference_decode(const fs::path& file, const char* pix_fmt) {
  Reference r;
  const fs::path yuv = file.string() + ".ref.yuv";
  const fs::path times = file.string() + ".ref.times";
  // Passthrough keeps ffmpeg from repeating or dropping pictures to hold a constant rate, which
  // would shift picture i of the reference against ours.
  make_file(yuv, "ffmpeg -nostdin -v error -y -idct simple -i '" + file.string() +
                     "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt " + pix_fmt + " {out}");
  make_file(times,
            "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of "
            "csv=p=0 '" +
                file.string() + "' | grep -v '^$' > {out}");
  r.yuv = read_file(yuv);
  std::ifstream in(times);
  std::string line;
  while (std::getline(in, line)) {
    // A missing time still takes a slot, so that index i stays the time of picture i.
    if (line.empty() || line.find("N/A") != std::string::npos) {
      r.times_ms.push_back(std::nullopt);
    } else {
      // Rounds down like the integer division applied to our time stamps. The small addend repairs
      // products that land just under a whole number: 1.005 * 1000 is 1004.9999999999999 in a
      // double and would floor to 1004.
      r.times_ms.push_back(static_cast<std::int64_t>(std::floor(std::stod(line) * 1000 + 1e-6)));
    }
  }
  return r;
}

// Our decode through the demultiplexer and the video decoder.
inline std::vector<qo_mpeg2::SharedFrame> decode_yuv(const Bytes& data) {
  qo_mpeg2::MpegDemuxer demux;
  qo_mpeg2::MpegVideoDecoder video;
  video.set_log_sink({});
  std::vector<qo_mpeg2::MpegPacket> packets;
  std::vector<qo_mpeg2::SharedFrame> frames;
  demux.push(data, std::nullopt, packets);
  demux.finish(packets);
  for (const auto& p : packets) {
    if (p.kind != qo_mpeg2::kPacketVideo) continue;
    const auto err = video.decode(p.payload, p.pts, frames);
    EXPECT_FALSE(err) << err->display();
  }
  // Display order differs from coding order, so a reference picture can still be held back after
  // the last packet; without the flush the picture count would fall short.
  const auto err = video.flush(frames);
  EXPECT_FALSE(err) << err->display();
  return frames;
}

// Planar Y, Cb, Cr cropped to width x height.
inline Bytes cropped_planes(const qo_mpeg2::MpegFrame& f, int width, int height) {
  Bytes out;
  const int hs = qo_mpeg2::MpegFrame::chroma_shift_x(f.chroma_format_index);
  const int vs = qo_mpeg2::MpegFrame::chroma_shift_y(f.chroma_format_index);
  const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
  // Rows are stride samples apart but w are copied, which drops whatever the decoder stores to the
  // right of the picture.
  for (std::uint64_t y = 0; y < h; ++y) out.insert(out.end(), &f.y[y * f.y_stride], &f.y[y * f.y_stride] + w);
  // Chroma sizes round up, as in ffmpeg's raw output: a width of 5 with shift 1 gives (5 + 2 - 1)
  // >> 1 = 3. With shift 0 the size is unchanged.
  const std::uint64_t cw = (w + (1u << hs) - 1) >> hs, ch = (h + (1u << vs) - 1) >> vs;
  for (const auto* plane : {&f.cb, &f.cr})
    for (std::uint64_t y = 0; y < ch; ++y)
      out.insert(out.end(), &(*plane)[y * f.cb_stride], &(*plane)[y * f.cb_stride] + cw);
  return out;
}

// Identical input gives 99 instead of dividing by zero. If every sample is off by one, the mean
// squared error is 1 and the result about 48.1 dB; the 50 dB limit allows a mean of about 0.65.
inline double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  return se == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// Compares our pictures with ffmpeg's; returns the number of bit-exact frames.
inline int compare_with_reference(const fs::path& file, int width, int height, const char* pix_fmt,
                                  bool elementary, const std::string& label) {
  const Reference ref = reference_decode(file, pix_fmt);
  const auto frames = decode_yuv(read_file(file));
  // For 176x144 in 4:2:0 this is 25344 + 2 * 6336 = 38016 bytes. The 1 avoids a division by zero
  // when nothing was decoded, and the count check below then fails.
  const std::size_t frame_size = frames.empty() ? 1 : cropped_planes(*frames[0], width, height).size();
  EXPECT_GT(ref.yuv.size(), 0u) << label;
  EXPECT_EQ(frames.size(), ref.yuv.size() / frame_size) << label << ": frame count";
  EXPECT_EQ(frames.size(), ref.times_ms.size()) << label << ": ffprobe frame count";
  int exact = 0;
  // Stops at the shorter of the two decodes, so a count mismatch, already reported above, cannot
  // read past the reference.
  for (std::size_t i = 0; i < frames.size() && (i + 1) * frame_size <= ref.yuv.size(); ++i) {
    const Bytes ours = cropped_planes(*frames[i], width, height);
    const std::uint8_t* theirs = ref.yuv.data() + i * frame_size;
    if (std::equal(ours.begin(), ours.end(), theirs)) {
      ++exact;
    } else {
      EXPECT_GE(psnr(ours.data(), theirs, frame_size), 50.0) << label << ": frame " << i;
      int max_diff = 0;
      for (std::size_t k = 0; k < frame_size; ++k)
        max_diff = std::max(max_diff, std::abs(ours[k] - theirs[k]));
      EXPECT_LE(max_diff, 1) << label << ": frame " << i << " (only the IDCT's DC-row rounding may differ)";
    }
    EXPECT_TRUE(frames[i]->pts.has_value()) << label << ": frame " << i;
    // The expectation above does not end the function, so an absent stamp has to be skipped before
    // it is dereferenced.
    if (!frames[i]->pts) continue;
    // Stamps count 90 kHz ticks: 3600 gives 40 ms, and 3003 gives 33 after truncation.
    const std::int64_t ms = *frames[i]->pts * 1000 / 90000;
    if (elementary) {
      // ffmpeg guesses times for bare streams; ours follow the frame rate from 0.
      EXPECT_EQ(ms, static_cast<std::int64_t>(i) * 40) << label << ": frame " << i;
    } else if (i < ref.times_ms.size() && ref.times_ms[i]) {
      EXPECT_EQ(ms, *ref.times_ms[i]) << label << ": time of frame " << i;
    }
  }
  return exact;
}

// Compares text, not pointers. The result points into kStreams and stays valid for the whole run;
// an unknown name gives null.
inline const StreamSpec* find_stream(const char* name) {
  for (const auto& s : kStreams) {
    if (std::string(s.name) == name) return &s;
  }
  return nullptr;
}

}  // namespace mpeg_test
