// Test support for the VC-1 decoder: reads a sample file's first video
// stream with the library's ASF reader, decodes it and hashes each picture
// (MD5 of the packed yuv420p planes, as `ffmpeg -f framemd5` prints it).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api/media_object_assembler.hpp"
#include "api/yuv_frame.hpp"
#include "asf/asf_demuxer.hpp"
#include "asf/byte_source.hpp"
#include "decoder/vc1_decoder.hpp"

namespace wmv::test {

// Carries a sample from disk to a list of picture hashes. A file is read whole, its first video
// stream is split into media objects, and a decoder picked by the stream's fourcc turns them into
// pictures, each hashed over its packed planes. Callers compare the hashes with the lines of a
// reference file. The steps pass plain values along and share no state, so a test can also take
// the track and drive the decoder itself.
inline std::string shared_media(const std::string& name) {
  return std::string(VELK_SHARED_DIR) + "/media/asf/" + name;
}

// A file that can't be opened gives an empty vector, just as an empty file does; callers use that
// to skip a test.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct VideoTrack {
  AsfVideoStream stream;
  std::vector<AsfMediaObject> objects;
};

// Gives nothing if the file doesn't open as ASF or has no video stream. Once packets are being
// read, a failed read ends the loop like the end of the file, and the objects gathered so far are
// returned.
inline std::optional<VideoTrack> read_video_track(const std::vector<uint8_t>& file) {
  MemoryByteSource src(file);
  auto demux = AsfDemuxer::open(src);
  if (!demux || demux->header().video_streams.empty()) return std::nullopt;
  VideoTrack track;
  track.stream = demux->header().video_streams.front();
  MediaObjectAssembler assembler;
  for (;;) {
    auto packet = demux->read_packet(src);
    if (!packet) break;
    for (auto& payload : *packet) {
      if (payload.stream_number != track.stream.stream_number) continue;
      // An object may be spread over several payloads, so push yields one only when it has an
      // object to hand out. Payloads of other streams must be filtered out before this point.
      if (auto obj = assembler.push(std::move(payload))) track.objects.push_back(std::move(*obj));
    }
  }
  return track;
}

inline WmvResult<Vc1Decoder> open_vc1(const AsfVideoStream& s) {
  char cc[5] = {};
  // Copies the fourcc in memory order, first character at the lowest address. The fifth byte stays
  // zero and ends the string. Any code other than WVC1 is opened as WMV3.
  std::memcpy(cc, &s.fourcc, 4);
  if (std::string(cc) == "WVC1") return Vc1Decoder::open_wvc1(s.width, s.height, s.codec_private);
  return Vc1Decoder::open_wmv3(s.width, s.height, s.codec_private);
}

// [SECTION] MD5 (RFC 1321)
inline std::string md5_hex(const std::vector<uint8_t>& msg) {
  static constexpr uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t h0 = 0x67452301, h1 = 0xefcdab89, h2 = 0x98badcfe, h3 = 0x10325476;
  std::vector<uint8_t> m = msg;
  uint64_t bits = uint64_t{msg.size()} * 8;
  // Padding leaves room for the 8-byte bit count. A 55-byte message becomes 56 bytes with the 0x80
  // and fits one block; a 56-byte one is already past that mark and grows to 128 bytes, two
  // blocks.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      w[i] = uint32_t{m[off + 4 * i]} | (uint32_t{m[off + 4 * i + 1]} << 8) |
             (uint32_t{m[off + 4 * i + 2]} << 16) | (uint32_t{m[off + 4 * i + 3]} << 24);
    }
    uint32_t a = h0, b = h1, c = h2, d = h3;
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      uint32_t t = d;
      d = c;
      c = b;
      // The sums rely on unsigned arithmetic wrapping at 32 bits.
      uint32_t x = a + f + k[i] + w[g];
      // The rotation counts run from 4 to 23, so neither shift reaches 32, which would be
      // undefined.
      b = b + ((x << r[i]) | (x >> (32 - r[i])));
      a = t;
    }
    h0 += a;
    h1 += b;
    h2 += c;
    h3 += d;
  }
  std::string out;
  for (uint32_t v : {h0, h1, h2, h3}) {
    for (int i = 0; i < 4; ++i) {
      static const char* hex = "0123456789abcdef";
      // Each state word is printed low byte first: 0x67452301 would come out as 01234567.
      uint8_t byte = static_cast<uint8_t>(v >> (8 * i));
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// Hashes Y, U and V back to back, with chroma at half the width and height, rounded down. A
// 320x180 picture gives 57600 + 2 * 14400 = 86400 bytes. The planes must hold at least that many
// samples without row padding.
inline std::string frame_md5(const YuvFrame& f) {
  std::vector<uint8_t> bytes;
  size_t cw = f.width / 2, ch = f.height / 2;
  bytes.insert(bytes.end(), f.y.begin(), f.y.begin() + size_t{f.width} * f.height);
  bytes.insert(bytes.end(), f.u.begin(), f.u.begin() + cw * ch);
  bytes.insert(bytes.end(), f.v.begin(), f.v.begin() + cw * ch);
  return md5_hex(bytes);
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) {
    // Blank lines are dropped so that they don't count as pictures.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Decodes the whole track (flushing at the end) and returns each picture's MD5.
inline WmvResult<std::vector<std::string>> decode_md5s(const VideoTrack& track) {
  // WMV_TRY returns the first error to the caller, and the hashes collected up to then are lost.
  Vc1Decoder dec = WMV_TRY(open_vc1(track.stream));
  std::vector<std::string> md5s;
  for (const auto& obj : track.objects) {
    auto frame = WMV_TRY(dec.decode(obj.data, obj.key_frame, obj.pts_ms));
    if (frame) md5s.push_back(frame_md5(*frame));
  }
  if (auto last = dec.flush()) md5s.push_back(frame_md5(*last));
  return md5s;
}

}  // namespace wmv::test
