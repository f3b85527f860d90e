// Builds small ASF files in memory for the reader's tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace wmv::testing {

// Appends the low `bytes` bytes of v, lowest first. `bytes` may be at most 8, since a shift by 64
// or more is undefined.
inline void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The first three fields are stored little-endian, while d and the low 48 bits of e keep their
// written order. kHeaderGuid therefore starts 30 26 B2 75 8E 66 CF 11 and goes on A6 D9 00 AA.
inline std::vector<uint8_t> guid(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t e) {
  std::vector<uint8_t> g;
  put_le(g, a, 4);
  put_le(g, b, 2);
  put_le(g, c, 2);
  g.push_back(static_cast<uint8_t>(d >> 8));
  g.push_back(static_cast<uint8_t>(d));
  for (int i = 5; i >= 0; --i) g.push_back(static_cast<uint8_t>(e >> (8 * i)));
  return g;
}

inline const std::vector<uint8_t> kHeaderGuid = guid(0x75B22630, 0x668E, 0x11CF, 0xA6D9, 0x00AA0062CE6C);
inline const std::vector<uint8_t> kDataGuid = guid(0x75B22636, 0x668E, 0x11CF, 0xA6D9, 0x00AA0062CE6C);
inline const std::vector<uint8_t> kFilePropsGuid = guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE4, 0x00C00C205365);
inline const std::vector<uint8_t> kStreamPropsGuid = guid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE6, 0x00C00C205365);
inline const std::vector<uint8_t> kAudioGuid = guid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD, 0x00805F5C442B);
inline const std::vector<uint8_t> kVideoGuid = guid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD, 0x00805F5C442B);
// Matches none of the GUIDs above, for objects the reader has no use for or must refuse.
inline const std::vector<uint8_t> kOtherGuid = guid(0x11111111, 0x2222, 0x3333, 0x4444, 0x555555555555);

// An object: GUID, u64 size (or `size_override`), body.
inline std::vector<uint8_t> object(const std::vector<uint8_t>& g, const std::vector<uint8_t>& body,
                                   uint64_t size_override = 0) {
  std::vector<uint8_t> o = g;
  // 24 is the 16-byte GUID plus this 8-byte field. An override changes only the number written,
  // the body stays whole; 0 means no override, so a declared size of 0 cannot be built.
  put_le(o, size_override ? size_override : 24 + body.size(), 8);
  o.insert(o.end(), body.begin(), body.end());
  return o;
}

inline std::vector<uint8_t> file_properties(uint32_t packet_size, uint64_t play_duration = 0,
                                            uint32_t preroll = 0, uint32_t min_packet = 0) {
  // File ID, file size and creation date, left zero. The body comes to 80 bytes, the object to
  // 104.
  std::vector<uint8_t> b(32, 0);
  put_le(b, 7, 8);              // packet count
  put_le(b, play_duration, 8);  // play duration
  put_le(b, 0, 8);              // send duration
  put_le(b, preroll, 4);
  put_le(b, 0, 4);
  put_le(b, 2, 4);  // flags
  // ASF packets have a fixed size, so minimum and maximum are equal unless a test sets min_packet.
  put_le(b, min_packet ? min_packet : packet_size, 4);
  put_le(b, packet_size, 4);
  put_le(b, 128000, 4);
  return object(kFilePropsGuid, b);
}

struct AudioSpec {
  uint8_t stream = 1;
  uint16_t tag = 0x161;
  uint16_t channels = 2;
  uint32_t rate = 44100;
  uint32_t avg_bytes = 16000;
  uint16_t block_align = 1487;
  std::vector<uint8_t> cp{0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0};
  // When false, both the cbSize field and cp are left out and the format block ends after 16
  // bytes.
  bool with_cb_size = true;
  std::vector<uint8_t> spread;  // raw error-correction bytes
  // Any value from 0 up replaces the cbSize number while cp is still written in full, so the two
  // can disagree.
  int cb_size_override = -1;
};

// The format block is built first because its length is written ahead of it. With the defaults it
// has 16 + 2 + 10 = 28 bytes.
inline std::vector<uint8_t> audio_stream(const AudioSpec& a) {
  std::vector<uint8_t> ts;
  put_le(ts, a.tag, 2);
  put_le(ts, a.channels, 2);
  put_le(ts, a.rate, 4);
  put_le(ts, a.avg_bytes, 4);
  put_le(ts, a.block_align, 2);
  put_le(ts, 16, 2);
  if (a.with_cb_size) {
    put_le(ts, a.cb_size_override >= 0 ? static_cast<uint64_t>(a.cb_size_override) : a.cp.size(), 2);
    ts.insert(ts.end(), a.cp.begin(), a.cp.end());
  }
  std::vector<uint8_t> b = kAudioGuid;
  // The error-correction GUID stays zero even when spread bytes follow, so tests that expect the
  // spread to be found rely on the reader not needing this GUID.
  std::vector<uint8_t> ec = guid(0, 0, 0, 0, 0);
  b.insert(b.end(), ec.begin(), ec.end());
  put_le(b, 0, 8);
  put_le(b, ts.size(), 4);
  put_le(b, a.spread.size(), 4);
  put_le(b, a.stream, 2);
  put_le(b, 0, 4);
  b.insert(b.end(), ts.begin(), ts.end());
  b.insert(b.end(), a.spread.begin(), a.spread.end());
  return object(kStreamPropsGuid, b);
}

// Eight bytes: span, the two lengths, then a silence length of 1 and its single byte.
inline std::vector<uint8_t> spread_bytes(uint8_t span, uint16_t packet_len, uint16_t chunk_len) {
  std::vector<uint8_t> s{span};
  put_le(s, packet_len, 2);
  put_le(s, chunk_len, 2);
  put_le(s, 1, 2);
  s.push_back(0);
  return s;
}

inline std::vector<uint8_t> video_stream(uint8_t stream, uint32_t fourcc, uint32_t w, int32_t h,
                                         const std::vector<uint8_t>& cp) {
  std::vector<uint8_t> ts;
  put_le(ts, w, 4);
  // A negative height marks a top-down picture and is stored as two's complement: -480 becomes
  // 0xFFFFFE20.
  put_le(ts, static_cast<uint32_t>(h), 4);
  ts.push_back(2);
  // 40 is the size of a BITMAPINFOHEADER. Both this u16 and the header's own size field count cp
  // as well.
  put_le(ts, 40 + cp.size(), 2);
  put_le(ts, 40 + cp.size(), 4);
  put_le(ts, w, 4);
  put_le(ts, static_cast<uint32_t>(h), 4);
  put_le(ts, 1, 2);
  put_le(ts, 24, 2);
  put_le(ts, fourcc, 4);
  // Fills the remaining header fields with zeros: 20 bytes are written so far, 20 more make 40,
  // and cp must start right behind them.
  ts.resize(ts.size() + 20, 0);
  ts.insert(ts.end(), cp.begin(), cp.end());
  std::vector<uint8_t> b = kVideoGuid;
  std::vector<uint8_t> ec = guid(0, 0, 0, 0, 0);
  b.insert(b.end(), ec.begin(), ec.end());
  put_le(b, 0, 8);
  put_le(b, ts.size(), 4);
  put_le(b, 0, 4);
  put_le(b, stream, 2);
  put_le(b, 0, 4);
  b.insert(b.end(), ts.begin(), ts.end());
  return object(kStreamPropsGuid, b);
}

// Header Object with the given children, then a Data Object holding `packets`.
inline std::vector<uint8_t> asf_file(const std::vector<std::vector<uint8_t>>& children,
                                     const std::vector<std::vector<uint8_t>>& packets) {
  // Children are copied as given, so a test can pass bytes too short to be an object; each still
  // adds one to the count.
  std::vector<uint8_t> body;
  put_le(body, children.size(), 4);
  body.push_back(1);
  body.push_back(2);
  for (const auto& c : children) body.insert(body.end(), c.begin(), c.end());
  std::vector<uint8_t> file = object(kHeaderGuid, body);
  // 16 + 8 + 2 bytes of body behind the 24-byte object header put the first packet 50 bytes into
  // the Data Object. Packets are not padded here and must already have the file's packet size.
  std::vector<uint8_t> data(16, 0);
  put_le(data, packets.size(), 8);
  data.push_back(1);
  data.push_back(1);
  for (const auto& p : packets) data.insert(data.end(), p.begin(), p.end());
  std::vector<uint8_t> d = object(kDataGuid, data);
  file.insert(file.end(), d.begin(), d.end());
  return file;
}

// One payload of a multiple-payload packet with 8 bytes of replicated data
// (object size, pts), u8 object number, u32 offset, u8 replicated length,
// u16 payload length.
struct PayloadSpec {
  uint8_t stream = 1;
  bool key = false;
  uint8_t number = 0;
  uint32_t offset = 0;
  uint32_t object_size = 0;
  uint32_t pts = 0;
  std::vector<uint8_t> data;
};

// The fixed part takes 14 bytes and each payload header 17, so the first payload's data starts at
// byte 31. `size` must be at least 14 plus 17 and the data length for each payload, or the padding
// below wraps around.
inline std::vector<uint8_t> packet(uint32_t size, const std::vector<PayloadSpec>& payloads) {
  std::vector<uint8_t> p{0x82, 0x00, 0x00};
  p.push_back(0x01 | (0 << 5) | (2 << 3));             // multiple payloads, padding u16, no length
  p.push_back(0x01 | (3 << 2) | (1 << 4) | (1 << 6));  // rep u8, offset u32, number u8
  size_t padding_at = p.size();
  put_le(p, 0, 2);  // padding (fixed below)
  put_le(p, 0, 4);
  put_le(p, 0, 2);
  // The count has the low six bits only, so a packet can carry at most 63 payloads.
  p.push_back(static_cast<uint8_t>(payloads.size() | (2 << 6)));  // u16 lengths
  for (const auto& pl : payloads) {
    p.push_back(static_cast<uint8_t>(pl.stream | (pl.key ? 0x80 : 0)));
    p.push_back(pl.number);
    put_le(p, pl.offset, 4);
    p.push_back(8);
    put_le(p, pl.object_size, 4);
    put_le(p, pl.pts, 4);
    put_le(p, pl.data.size(), 2);
    p.insert(p.end(), pl.data.begin(), pl.data.end());
  }
  // Known only once the payloads are in place, hence the patch at padding_at. A 1100-byte packet
  // with one 1000-byte payload gets 1100 - 1031 = 69. The field is a u16, so padding must stay
  // below 65536.
  const size_t pad = size - p.size();
  p[padding_at] = static_cast<uint8_t>(pad);
  p[padding_at + 1] = static_cast<uint8_t>(pad >> 8);
  p.resize(size, 0);
  return p;
}

// Values wrap after 255. As 1000 is no multiple of 256, pieces cut at 1000-byte steps start with
// different values and a swapped piece shows up in a comparison.
inline std::vector<uint8_t> bytes_of(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

}  // namespace wmv::testing
