// mpeg2dec: decodes an MPEG-1/2 file (transport, program or elementary stream) with
// qo_mpeg2_decoder and writes its pictures as raw frames, printing one line per picture.
//
//   mpeg2dec [options] INPUT
//     --format yuv|rgba   yuv: planar Y, Cb, Cr cropped to the sequence size (default);
//                         rgba: the front end's RGBA8 pictures at the decoded size
//     --out FILE          write the frames there (default: decode only)
//     --chunk N           push the file in chunks of N bytes (default 65536; 0 = whole file)
//     --quiet             no per-picture lines, only the summary
//
// Per-picture line: "frame <index> pts_ms <ms> <width>x<height> <microseconds since the
// previous picture>". Summary: "frames <n> seconds <s> fps <f>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "demux/mod.hpp"
#include "mpeg_decoder.hpp"
#include "video/decoder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Loads the whole input into memory, then feeds it in steps to one of two decode paths that report
// and write pictures through a shared Sink. main fills Options from the command line, opens the
// output and picks the path. run_yuv drives the demultiplexer and video decoder itself, while
// run_rgba takes finished pictures from the library front end through a callback. In both, a
// decode error is printed and makes the exit status 1, but the remaining input is still pushed and
// the final flush still runs.
struct Options {
  std::string input, output, format = "yuv";
  std::size_t chunk = 65536;
  bool quiet = false;
};

// The 2 tells a bad command line apart from the 1 used for file and decode errors.
int usage() {
  std::fprintf(stderr, "usage: mpeg2dec [--format yuv|rgba] [--out FILE] [--chunk N] [--quiet] INPUT\n");
  return 2;
}

struct Sink {
  // Borrowed: main opens and closes it. Null means decode only, which write() turns into a no-op.
  std::FILE* file = nullptr;
  bool quiet = false;
  std::size_t count = 0;
  Clock::time_point last = Clock::now();

  void line(std::int64_t pts_ms, std::uint64_t w, std::uint64_t h) {
    const auto now = Clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
    // The time is taken before printing and writing, so the output cost of this picture counts
    // towards the interval of the next one.
    last = now;
    if (!quiet) {
      std::printf("frame %zu pts_ms %lld %llux%llu %lld\n", count, static_cast<long long>(pts_ms),
                  static_cast<unsigned long long>(w), static_cast<unsigned long long>(h),
                  static_cast<long long>(us));
    }
    // Counts in quiet mode too, because the summary and its fps figure rely on it.
    ++count;
  }
  void write(const std::uint8_t* p, std::size_t n) {
    if (file) std::fwrite(p, 1, n, file);
  }
};

// YUV path: demultiplexer + video decoder, planes cropped to the sequence size.
int run_yuv(const std::vector<std::uint8_t>& data, const Options& o, Sink& sink) {
  qo_mpeg2::MpegDemuxer demux;
  qo_mpeg2::MpegVideoDecoder video;
  std::vector<qo_mpeg2::MpegPacket> packets;
  std::vector<qo_mpeg2::SharedFrame> frames;
  int status = 0;
  auto emit = [&] {
    for (const auto& f : frames) {
      // The smaller of the two sizes keeps the row reads inside the decoded plane: a 1080-line
      // sequence decoded into 1088 lines gives h = 1080.
      const std::uint64_t w = std::min<std::uint64_t>(video.horizontal_size(), f->width);
      const std::uint64_t h = std::min<std::uint64_t>(video.vertical_size(), f->height);
      // Converts 90 kHz ticks to milliseconds, multiplying first to keep precision: 3003 * 1000 /
      // 90000 = 33. A picture without a timestamp prints 0.
      sink.line(f->pts ? *f->pts * 1000 / 90000 : 0, w, h);
      if (sink.file) {
        const int hs = qo_mpeg2::MpegFrame::chroma_shift_x(f->chroma_format_index);
        const int vs = qo_mpeg2::MpegFrame::chroma_shift_y(f->chroma_format_index);
        // Row by row, since the stride may be larger than the cropped width.
        for (std::uint64_t y = 0; y < h; ++y) sink.write(f->y.data() + y * f->y_stride, w);
        // Rounds up so that an odd size keeps its last chroma sample: w = 175 with hs = 1 gives
        // (175 + 1) >> 1 = 88, and hs = 0 leaves 175.
        const std::uint64_t cw = (w + (1u << hs) - 1) >> hs, ch = (h + (1u << vs) - 1) >> vs;
        for (std::uint64_t y = 0; y < ch; ++y) sink.write(f->cb.data() + y * f->cb_stride, cw);
        for (std::uint64_t y = 0; y < ch; ++y) sink.write(f->cr.data() + y * f->cr_stride, cw);
      }
    }
    // Emptied here so that the next call does not write the same pictures again.
    frames.clear();
  };
  const std::size_t step = o.chunk == 0 ? data.size() : o.chunk;
  // The last step is cut to what is left: 150000 bytes at the default size go in as 65536, 65536
  // and 18928. Empty data never enters the loop, so a step of 0 cannot spin.
  for (std::size_t pos = 0; pos < data.size(); pos += step) {
    packets.clear();
    demux.push(std::span(data).subspan(pos, std::min(step, data.size() - pos)), std::nullopt, packets);
    for (auto& p : packets) {
      if (p.kind != qo_mpeg2::kPacketVideo) continue;
      if (auto err = video.decode(p.payload, p.pts, frames)) {
        std::fprintf(stderr, "mpeg2dec: %s\n", err->display().c_str());
        status = 1;
      }
      // Runs after a failed decode as well, so pictures already in the list are still written.
      emit();
    }
  }
  if (auto err = video.flush(frames)) {
    std::fprintf(stderr, "mpeg2dec: %s\n", err->display().c_str());
    status = 1;
  }
  emit();
  return status;
}

// RGBA path: the library front end.
int run_rgba(const std::vector<std::uint8_t>& data, const Options& o, Sink& sink) {
  qo_mpeg2::MpegDecoder decoder;
  int status = 0;
  // Drops outputs that are not video and writes each picture in one piece, without the cropping of
  // the YUV path.
  auto on_output = [&](qo_mpeg2::MpegOutput&& out) {
    if (!out.is_video()) return;
    const auto& v = out.video();
    sink.line(v.pts_ms, v.width, v.height);
    sink.write(v.rgba.data(), v.rgba.size());
  };
  const std::size_t step = o.chunk == 0 ? data.size() : o.chunk;
  for (std::size_t pos = 0; pos < data.size(); pos += step) {
    if (auto r = decoder.push(std::span(data).subspan(pos, std::min(step, data.size() - pos)), on_output);
        !r) {
      std::fprintf(stderr, "mpeg2dec: %s\n", r.error().display().c_str());
      status = 1;
    }
  }
  if (auto r = decoder.flush(on_output); !r) {
    std::fprintf(stderr, "mpeg2dec: %s\n", r.error().display().c_str());
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value fails the i + 1 test, falls through to the last branch and
    // ends in usage(), as does a second input name.
    if (a == "--format" && i + 1 < argc) {
      o.format = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      o.output = argv[++i];
    } else if (a == "--chunk" && i + 1 < argc) {
      o.chunk = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (!a.empty() && a[0] != '-' && o.input.empty()) {
      o.input = a;
    } else {
      return usage();
    }
  }
  if (o.input.empty() || (o.format != "yuv" && o.format != "rgba")) return usage();
  std::ifstream in(o.input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "mpeg2dec: cannot open %s\n", o.input.c_str());
    return 1;
  }
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which the max turns into an empty buffer instead of a huge size.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0, std::ios::beg);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Trims the buffer to the bytes really read, so a short read leaves no zero tail for the
  // decoder.
  data.resize(static_cast<std::size_t>(in.gcount()));
  Sink sink;
  sink.quiet = o.quiet;
  if (!o.output.empty()) {
    sink.file = std::fopen(o.output.c_str(), "wb");
    if (!sink.file) {
      std::fprintf(stderr, "mpeg2dec: cannot write %s\n", o.output.c_str());
      return 1;
    }
  }
  const auto start = Clock::now();
  // Restarts the interval clock, so the first picture's time leaves out reading the file.
  sink.last = start;
  const int status = o.format == "yuv" ? run_yuv(data, o, sink) : run_rgba(data, o, sink);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("frames %zu seconds %.6f fps %.1f\n", sink.count, seconds,
              seconds > 0 ? sink.count / seconds : 0.0);
  if (sink.file) std::fclose(sink.file);
  return status;
}
