// Test helpers: decode every picture of an ASF file's WMV2 stream with the
// native decoder, get ffmpeg's reference decode of the same file, and
// deblock a picture edge by edge.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api/media_object_assembler.hpp"
#include "asf/asf_demuxer.hpp"
#include "asf/byte_source.hpp"
#include "command_output.hpp"
#include "decoder/wmv2_decoder.hpp"
#include "decoder/wmv2_dsp.hpp"

namespace wmv2_test {

struct DecodedMovie {
  uint32_t width = 0, height = 0;
  std::vector<std::vector<uint8_t>> frames;  // yuv420p, planes packed
  std::optional<wmv::WmvError> error;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<uint8_t> pack(const wmv::YuvFrame& f) {
  std::vector<uint8_t> out = f.y;
  const size_t c = static_cast<size_t>(f.width / 2) * (f.height / 2);
  out.insert(out.end(), f.u.begin(), f.u.begin() + static_cast<ptrdiff_t>(c));
  out.insert(out.end(), f.v.begin(), f.v.begin() + static_cast<ptrdiff_t>(c));
  return out;
}

// Decodes the first video stream; stops at the first error. `edit_settings`
// may change the codec-private bytes before the decoder opens.
inline DecodedMovie decode_movie(const std::vector<uint8_t>& bytes,
                                 const std::function<void(std::vector<uint8_t>&)>& edit_settings = {}) {
  DecodedMovie m;
  wmv::MemoryByteSource src(bytes);
  auto demux = wmv::AsfDemuxer::open(src);
  if (!demux) {
    m.error = demux.error();
    return m;
  }
  if (demux->header().video_streams.empty()) return m;
  const wmv::AsfVideoStream vs = demux->header().video_streams.front();
  m.width = vs.width;
  m.height = vs.height;
  std::vector<uint8_t> settings = vs.codec_private;
  if (edit_settings) edit_settings(settings);
  auto dec = wmv::Wmv2Decoder::open(vs.width, vs.height, settings);
  if (!dec) {
    m.error = dec.error();
    return m;
  }
  wmv::MediaObjectAssembler assembler;
  for (;;) {
    auto payloads = demux->read_packet(src);
    if (!payloads) {
      if (payloads.error().kind() != wmv::WmvError::Kind::EndOfStream) m.error = payloads.error();
      break;
    }
    for (auto& p : *payloads) {
      if (p.stream_number != vs.stream_number) continue;
      auto obj = assembler.push(std::move(p));
      if (!obj) continue;
      auto pic = dec->decode(obj->data, obj->key_frame);
      if (!pic) {
        m.error = pic.error();
        return m;
      }
      if (*pic) m.frames.push_back(pack(**pic));
    }
  }
  return m;
}

// ffmpeg's decode of `path` as raw yuv420p. `-flags bitexact` keeps ffmpeg
// to the exact averaging of the format (its default fast path approximates
// the round-down averages of alternate P pictures).
inline std::vector<uint8_t> ffmpeg_yuv(const std::string& path) {
  std::string cmd = "ffmpeg -v error -flags bitexact -i '" + path +
                    "' -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p - 2>/dev/null";
  return wmv::test::command_output(cmd);
}

// Deblocks a whole-macroblock yuv420p picture as the decoder does after an
// I or P picture: every inner horizontal 8x8 edge, then every inner vertical
// one, each only where a macroblock on either side counts as coded.
inline std::vector<uint8_t> deblock(std::vector<uint8_t> frame, int width, int height, int qscale,
                                    const std::function<bool(int, int)>& coded) {
  uint8_t* y = frame.data();
  uint8_t* u = y + width * height;
  uint8_t* v = u + (width / 2) * (height / 2);
  const int mbw = width / 16, mbh = height / 16, cw = width / 2;
  for (int by = 1; by < 2 * mbh; ++by)
    for (int bx = 0; bx < 2 * mbw; ++bx)
      if (coded(bx / 2, by / 2) || coded(bx / 2, (by - 1) / 2))
        wmv::wmv2_deblock_horizontal_edge(y + 8 * by * width + 8 * bx, width, qscale);
  for (int by = 1; by < mbh; ++by)
    for (int bx = 0; bx < mbw; ++bx)
      if (coded(bx, by) || coded(bx, by - 1))
        for (uint8_t* plane : {u, v})
          wmv::wmv2_deblock_horizontal_edge(plane + 8 * by * cw + 8 * bx, cw, qscale);
  for (int by = 0; by < 2 * mbh; ++by)
    for (int bx = 1; bx < 2 * mbw; ++bx)
      if (coded(bx / 2, by / 2) || coded((bx - 1) / 2, by / 2))
        wmv::wmv2_deblock_vertical_edge(y + 8 * by * width + 8 * bx, width, qscale);
  for (int by = 0; by < mbh; ++by)
    for (int bx = 1; bx < mbw; ++bx)
      if (coded(bx, by) || coded(bx - 1, by))
        for (uint8_t* plane : {u, v})
          wmv::wmv2_deblock_vertical_edge(plane + 8 * by * cw + 8 * bx, cw, qscale);
  return frame;
}

inline bool have_ffmpeg() { return wmv::test::have_tool("ffmpeg"); }

}  // namespace wmv2_test
