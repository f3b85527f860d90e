// ASF container reader: header objects, data packets, payloads, reassembly
// of fragmented media objects and audio-spread descrambling.
//
// Index:
//   [SECTION] GUIDs and little-endian cursor
//   [SECTION] Header objects
//   [SECTION] Opening
//   [SECTION] Audio spreading
//   [SECTION] Data packets
//   [SECTION] Reassembly slots
#include "asf/asf_demuxer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace wmv {

// [SECTION] GUIDs and little-endian cursor
namespace {

// The first three fields are stored low byte first and the last two high byte first, as ASF stores
// GUIDs. 0x75B22630 becomes 30 26 B2 75, so the result compares directly with 16 raw bytes from
// the file.
constexpr AsfGuid make_guid(uint32_t a, uint16_t b, uint16_t c, uint16_t d, uint64_t e) {
  return {static_cast<uint8_t>(a),       static_cast<uint8_t>(a >> 8),  static_cast<uint8_t>(a >> 16),
          static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b),       static_cast<uint8_t>(b >> 8),
          static_cast<uint8_t>(c),       static_cast<uint8_t>(c >> 8),  static_cast<uint8_t>(d >> 8),
          static_cast<uint8_t>(d),       static_cast<uint8_t>(e >> 40), static_cast<uint8_t>(e >> 32),
          static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16), static_cast<uint8_t>(e >> 8),
          static_cast<uint8_t>(e)};
}

constexpr AsfGuid kHeaderObject = make_guid(0x75B22630, 0x668E, 0x11CF, 0xA6D9, 0x00AA0062CE6C);
constexpr AsfGuid kDataObject = make_guid(0x75B22636, 0x668E, 0x11CF, 0xA6D9, 0x00AA0062CE6C);
constexpr AsfGuid kFileProperties = make_guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE4, 0x00C00C205365);
constexpr AsfGuid kStreamProperties = make_guid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE6, 0x00C00C205365);
constexpr AsfGuid kAudioMedia = make_guid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD, 0x00805F5C442B);
constexpr AsfGuid kVideoMedia = make_guid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD, 0x00805F5C442B);

// Bounded little-endian reads over one buffer. A read that does not fit
// leaves the cursor where it was and reports failure.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  // The count stays 64 bits wide until it is known to fit, so a huge size from the file can't be
  // narrowed into a small, valid one.
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // Reads an n-byte little-endian value (n = 0, 1, 2, 4 or 8).
  bool read_le(int n, uint64_t& out) {
    // With n = 0 this succeeds and yields 0, which is how absent optional fields are read.
    if (static_cast<size_t>(n) > remaining()) return false;
    out = 0;
    // Goes from the last byte down to the first: bytes 34 12 give 0x12, then 0x1234.
    for (int i = n - 1; i >= 0; --i) out = (out << 8) | bytes_[pos_ + static_cast<size_t>(i)];
    pos_ += static_cast<size_t>(n);
    return true;
  }
  bool u8(uint8_t& v) { return read_as(1, v); }
  bool u16(uint16_t& v) { return read_as(2, v); }
  bool u32(uint32_t& v) { return read_as(4, v); }
  bool u64(uint64_t& v) { return read_le(8, v); }
  bool bytes(size_t n, std::vector<uint8_t>& out) {
    if (n > remaining()) return false;
    out.assign(bytes_.begin() + static_cast<ptrdiff_t>(pos_),
               bytes_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool guid(AsfGuid& g) {
    if (remaining() < 16) return false;
    std::memcpy(g.data(), bytes_.data() + pos_, 16);
    pos_ += 16;
    return true;
  }

 private:
  // Reads through a 64-bit temporary, so v keeps its old value when the read fails.
  template <typename T>
  bool read_as(int n, T& v) {
    uint64_t x = 0;
    if (!read_le(n, x)) return false;
    v = static_cast<T>(x);
    return true;
  }
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Size in bytes of a length-type coded field: 0, 1, 2 or 4.
constexpr int field_size(unsigned type) { return type == 3 ? 4 : static_cast<int>(type); }

WmvError unexpected_eof() { return WmvError::io("unexpected end of file"); }

// Reads exactly n bytes while opening the header (end of source = Io).
WmvResult<std::vector<uint8_t>> read_header_bytes(ByteSource& source, uint64_t n) {
  // The buffer is allocated before anything is read, so callers must bound n first.
  std::vector<uint8_t> out(static_cast<size_t>(n));
  ReadStatus st = WMV_TRY(read_exact(source, out));
  if (st != ReadStatus::Ok) return std::unexpected(unexpected_eof());
  return out;
}

}  // namespace

namespace {
// Leaves the size unjudged so that open() can test the GUID first and report a foreign file as not
// ASF rather than as a bad size. The 24 bytes hold exactly a GUID and a 64-bit size, so neither
// cursor read can fail.
WmvResult<AsfObjectHeader> read_object_header_unchecked(ByteSource& source) {
  auto raw = WMV_TRY(read_header_bytes(source, 24));
  Cursor c(raw);
  AsfObjectHeader h;
  c.guid(h.guid);
  c.u64(h.size);
  return h;
}
}  // namespace

WmvResult<AsfObjectHeader> read_asf_object_header(ByteSource& source) {
  AsfObjectHeader h = WMV_TRY(read_object_header_unchecked(source));
  // Callers rely on this minimum: it keeps size - 24 from wrapping and makes the header walk
  // advance with each child.
  if (h.size < 24) return invalid_data("ASF object size < 24");
  return h;
}

// [SECTION] Header objects
namespace {

constexpr char kTruncatedChild[] = "ASF header object truncated";

// Collects what the header children say until open() has validated it. The arrays have 128 entries
// because stream numbers are seven bits wide.
struct OpenState {
  AsfHeader header;
  std::array<bool, 128> is_audio{};
  std::array<AsfSpreadParams, 128> spread{};
  bool have_file_properties = false;
  uint64_t play_duration = 0;
};

// The chained reads stop at the first one that doesn't fit, and their order is the field order in
// the file. Only the low half of the preroll is kept. The play duration stays in file units here,
// and open() converts it once the whole header has been walked.
WmvResult<void> parse_file_properties(Cursor c, OpenState& st) {
  uint64_t send_duration = 0;
  uint32_t preroll_low = 0, preroll_high = 0, flags = 0, max_bitrate = 0;
  if (!c.skip(32) || !c.u64(st.header.packet_count) || !c.u64(st.play_duration) || !c.u64(send_duration) ||
      !c.u32(preroll_low) || !c.u32(preroll_high) || !c.u32(flags) || !c.u32(st.header.min_packet_size) ||
      !c.u32(st.header.max_packet_size) || !c.u32(max_bitrate))
    return invalid_data(kTruncatedChild);
  st.header.preroll_ms = preroll_low;
  st.have_file_properties = true;
  return {};
}

// Takes the cursor by reference at the start of the type-specific data and must leave it at that
// data's end, because the spread parameters are read from there.
WmvResult<void> parse_audio_stream(Cursor& c, uint32_t type_len, uint8_t stream_number, OpenState& st) {
  AsfAudioStream a;
  a.stream_number = stream_number;
  uint32_t avg_bytes = 0;
  const size_t type_start = c.pos();
  if (!c.u16(a.format_tag) || !c.u16(a.channels) || !c.u32(a.sample_rate) || !c.u32(avg_bytes) ||
      !c.u16(a.block_align) || !c.u16(a.bits_per_sample))
    return invalid_data(kTruncatedChild);
  a.bit_rate = avg_bytes * 8u;  // wraps in 32 bits
  // Counts the type-specific bytes read so far: 16 for the fixed fields, or 18 once the extra-data
  // length is read too.
  uint32_t consumed = 16;
  uint16_t cb_size = 0;
  if (type_len >= 18) {
    if (!c.u16(cb_size)) return invalid_data(kTruncatedChild);
    consumed = 18;
  }
  // cbSize must stay inside the type-specific data it belongs to.
  if (cb_size > 0 && uint64_t{cb_size} + consumed > type_len)
    return invalid_data("WAVEFORMATEX cbSize exceeds the type-specific data");
  if (!c.bytes(cb_size, a.codec_private)) return invalid_data(kTruncatedChild);
  if (uint64_t{cb_size} + consumed < type_len) {
    // Steps over bytes that neither the fixed fields nor the extra data use. With type_len 30 and
    // cb_size 10, 28 bytes are accounted for and 2 are skipped.
    if (!c.skip(type_len - cb_size - consumed)) return invalid_data(kTruncatedChild);
  }
  (void)type_start;
  AsfSpreadParams sp;
  // The five fields take 1 + 2 + 2 + 2 + 1 = 8 bytes, so none of these reads can fail. With fewer
  // bytes left, the default parameters stand.
  if (c.remaining() >= 8) {
    uint16_t silence_len = 0;
    uint8_t silence = 0;
    c.u8(sp.span);
    c.u16(sp.virtual_packet_len);
    c.u16(sp.virtual_chunk_len);
    c.u16(silence_len);
    c.u8(silence);
    // Spreading is switched off unless a virtual packet divides evenly into at least two chunks.
    // Lengths 400 and 100 pass, while 450 and 100 leave a remainder and set span to 0. The zero
    // test comes first to protect the divisions.
    if (sp.span >= 2 && (sp.virtual_chunk_len == 0 || sp.virtual_packet_len / sp.virtual_chunk_len < 2 ||
                         sp.virtual_packet_len % sp.virtual_chunk_len != 0))
      sp.span = 0;
  }
  a.spread = sp;
  // These tables are indexed by stream number and outlive the header walk: packet parsing uses
  // them to mark audio objects as key frames and to descramble them.
  st.is_audio[stream_number] = true;
  st.spread[stream_number] = sp;
  st.header.audio_streams.push_back(std::move(a));
  return {};
}

WmvResult<void> parse_video_stream(Cursor& c, uint32_t type_len, uint8_t stream_number, OpenState& st) {
  AsfVideoStream v;
  v.stream_number = stream_number;
  uint32_t enc_w = 0, enc_h = 0, bi_size = 0, bi_width = 0, bi_height = 0;
  uint8_t reserved = 0;
  uint16_t format_size = 0, planes = 0, bit_count = 0;
  if (!c.u32(enc_w) || !c.u32(enc_h) || !c.u8(reserved) || !c.u16(format_size) || !c.u32(bi_size) ||
      !c.u32(bi_width) || !c.u32(bi_height) || !c.u16(planes) || !c.u16(bit_count) || !c.u32(v.fourcc) ||
      !c.skip(20))
    return invalid_data(kTruncatedChild);
  v.width = bi_width;
  const int32_t h = static_cast<int32_t>(bi_height);
  // A negative height yields its magnitude: -240 becomes 240. Negating as unsigned keeps the
  // lowest 32-bit value defined, where signed negation would overflow.
  v.height = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
  if (format_size > 40) {
    // The format data must stay inside the type-specific data (11 bytes precede it).
    if (uint64_t{format_size} + 11 > type_len)
      return invalid_data("BITMAPINFOHEADER size exceeds the type-specific data");
    // The format fields read above make up 40 bytes, so whatever format_size counts beyond that is
    // codec data. At 40 or less, codec_private stays empty.
    if (!c.bytes(format_size - 40u, v.codec_private)) return invalid_data(kTruncatedChild);
  }
  st.header.video_streams.push_back(std::move(v));
  return {};
}

// body: the Stream Properties Object after its 24-byte object header.
WmvResult<void> parse_stream_properties(std::span<const uint8_t> body, OpenState& st) {
  Cursor c(body);
  AsfGuid stream_type{}, ec_type{};
  uint64_t time_offset = 0;
  uint32_t type_len = 0, ec_len = 0, reserved = 0;
  uint16_t flags = 0;
  if (!c.guid(stream_type) || !c.guid(ec_type) || !c.u64(time_offset) || !c.u32(type_len) || !c.u32(ec_len) ||
      !c.u16(flags) || !c.u32(reserved))
    return invalid_data(kTruncatedChild);
  // The mask limits the number to 0..127, which makes it a valid index into the per-stream arrays.
  const uint8_t stream_number = flags & 0x7F;
  if (stream_type == kAudioMedia) return parse_audio_stream(c, type_len, stream_number, st);
  if (stream_type == kVideoMedia) return parse_video_stream(c, type_len, stream_number, st);
  // Streams of other types are accepted and ignored, so they don't stop the file from opening.
  return {};
}

}  // namespace

// [SECTION] Opening
WmvResult<AsfDemuxer> AsfDemuxer::open(ByteSource& source) {
  // Every offset below is relative to this position, so the ASF data need not begin at the start
  // of the source.
  const uint64_t file_start = source.position();
  AsfObjectHeader top = WMV_TRY(read_object_header_unchecked(source));
  if (top.guid != kHeaderObject) return invalid_data("Not an ASF file");
  if (top.size < 24) return invalid_data("ASF object size < 24");
  const uint64_t header_size = top.size;
  if (header_size < 30) return invalid_data("ASF Header Object smaller than its fixed part");
  // Together with the 24-byte object header this makes 30 bytes, the offset at which the children
  // begin.
  WMV_TRY(read_header_bytes(source, 6));  // object count, two reserved bytes

  OpenState st;
  uint64_t offset = 30;
  while (offset < header_size) {
    if (header_size - offset < 24) break;  // trailing bytes too short for an object: ignored
    // Seeking to each child from the header's start means that unread bodies, and those read only
    // in part, need no skipping of their own.
    WMV_TRY_VOID(source.seek(file_start + offset));
    AsfObjectHeader child = WMV_TRY(read_asf_object_header(source));
    // Children must nest inside the Header Object (checked without overflow).
    if (child.size > header_size - offset) return invalid_data("ASF header child overruns the header");
    const uint64_t body_len = child.size - 24;
    const bool is_stream = child.guid == kStreamProperties;
    const bool is_file = child.guid == kFileProperties;
    if (is_stream || is_file) {
      // Checked before the body is read, since the read allocates the full length at once.
      if (body_len > kMaxAsfHeaderChildRead) return invalid_data("ASF header object too large");
      auto body = WMV_TRY(read_header_bytes(source, body_len));
      if (is_stream)
        WMV_TRY_VOID(parse_stream_properties(body, st));
      else
        WMV_TRY_VOID(parse_file_properties(Cursor(body), st));
    }
    // Can't overflow or pass header_size, because the child was checked against the space left.
    offset += child.size;
  }
  // The walk may stop before the header's end or leave a body unread, so the position is set
  // explicitly before the next object is read.
  WMV_TRY_VOID(source.seek(file_start + header_size));

  const uint64_t data_object_start = file_start + header_size;
  AsfObjectHeader data = WMV_TRY(read_asf_object_header(source));
  if (data.guid != kDataObject) return invalid_data("Expected ASF Data Object after header");
  // 24 + 26 = 50 bytes, so the source now stands at data_start, ready for the first read_packet()
  // call.
  WMV_TRY(read_header_bytes(source, 26));
  if (data.size < 50) return invalid_data("ASF Data Object smaller than its fixed part");
  st.header.data_start = data_object_start + 50;
  // An oversized object saturates to the largest offset instead of wrapping to a small one.
  // Reading then goes on until the file itself ends.
  st.header.data_end =
      data.size > UINT64_MAX - data_object_start ? UINT64_MAX : data_object_start + data.size;

  if (st.header.max_packet_size == 0) return invalid_data("ASF max packet size is 0");
  if (st.header.max_packet_size > kMaxAsfPacketSize) return invalid_data("ASF max packet size too large");
  if (st.play_duration != 0) {
    // The play duration has 10000 units per millisecond and includes the preroll. A value of
    // 150,000,000 gives 15000 ms, and a preroll of 3000 leaves 12000. A preroll longer than the
    // duration gives 0.
    uint64_t ms = st.play_duration / 10000;
    st.header.duration_ms = ms > st.header.preroll_ms ? ms - st.header.preroll_ms : 0;
  }

  AsfDemuxer d;
  d.header_ = std::move(st.header);
  d.is_audio_ = st.is_audio;
  d.spread_ = st.spread;
  return d;
}

// [SECTION] Audio spreading
std::vector<uint8_t> descramble_audio_spread(const AsfSpreadParams& spread, std::vector<uint8_t> bytes) {
  const size_t s = spread.span, p = spread.virtual_packet_len, c = spread.virtual_chunk_len;
  const size_t n = bytes.size();
  // Input that isn't exactly one full spread block, or whose parameters would move nothing, comes
  // back unchanged. These tests also keep the divisions and the copies below in range.
  if (s <= 1 || c == 0 || n != s * p || p % c != 0 || p / c <= 1) return bytes;
  const size_t d = p / c;
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n / c; ++i) {
    // Output chunks take one chunk from each virtual packet in turn. With s = 3 and d = 4, chunks
    // 0, 1, 2, 3, 4 come from 0, 4, 8, 1, 5, and the last, 11, from 4 * 2 + 3 = 11. Each source
    // chunk is used once.
    size_t src = d * (i % s) + i / s;
    std::memcpy(out.data() + i * c, bytes.data() + src * c, c);
  }
  return out;
}

std::vector<uint8_t> AsfDemuxer::descramble_audio_spread(uint8_t stream_number,
                                                         std::vector<uint8_t> bytes) const {
  return wmv::descramble_audio_spread(spread_[stream_number & 0x7F], std::move(bytes));
}

// [SECTION] Data packets
// One packet's parse. Stopping early (malformed payload structure) returns
// what was completed; a truncated length field is an error.
struct AsfDemuxer::PacketParser {
  // The parser lives for one packet, but the slots and the timestamp state it changes belong to
  // the demuxer. That is how an object can span several packets.
  AsfDemuxer& d;
  std::span<const uint8_t> b;
  size_t arrived;  // bytes of `b` read from the file; the rest (a packet cut short) is zeros
  std::vector<AsfPayload> out;

  // A whole object (no fragments), flagged truncated when the packet ends inside it.
  void push_whole(uint8_t stream, bool key, uint32_t number, uint32_t pts, uint32_t size,
                  std::span<const uint8_t> data);

  // Fragment of (object size z, offset x) through the stream's slot.
  void push_fragment(uint8_t stream, bool key, uint32_t number, uint32_t pts, uint32_t z, uint32_t x,
                     std::span<const uint8_t> data);

  WmvResult<void> parse();

  // A presentation time with the preroll taken off. A time before the preroll
  // is clamped to 0, except after times near the top of 32 bits: those have
  // wrapped, and the time goes on past the top (modulo 2^32).
  uint32_t after_preroll(uint32_t t) {
    const uint32_t preroll = d.header_.preroll_ms;
    // The flag is never cleared here, so it holds for later packets too. With a preroll of 3000,
    // time 1000 normally gives 0. After 4294967280 has been seen it gives 4294965296, which is
    // 1016 ms later than that time's result, so order is kept across the wrap.
    if (t >= 0xC0000000u) d.times_near_top_ = true;
    if (t >= preroll || d.times_near_top_) return t - preroll;
    return 0;
  }
};

// Reads one packet from the source's current position and returns the payloads it completes. The
// list may be empty when the packet only adds to unfinished objects. The first call that can't get
// a full packet flushes what is left, and later calls report the end of the stream.
WmvResult<std::vector<AsfPayload>> AsfDemuxer::read_packet(ByteSource& source) {
  const uint32_t len = header_.max_packet_size;
  if (len == 0) return invalid_data("ASF packet size is 0");
  if (data_ended_) return std::unexpected(WmvError::end_of_stream());
  // Bytes behind the Data Object (an index, for example) are not packets.
  const uint64_t pos = source.position();
  size_t arrived = 0;
  // The first test keeps the subtraction from wrapping. A tail of the Data Object shorter than one
  // packet isn't read at all.
  if (pos < header_.data_end && header_.data_end - pos >= len) {
    packet_.resize(len);
    arrived = WMV_TRY(read_available(source, packet_));
    if (arrived == len) {
      PacketParser parser{*this, packet_, len, {}};
      // A parse error leaves data_ended_ unset and the source already past this packet, so the
      // caller can carry on with the next one.
      WMV_TRY_VOID(parser.parse());
      return std::move(parser.out);
    }
    data_cut_short_ = true;
  }
  // The end of the data. A packet the file ends inside gives what it holds (its
  // own fields may be cut too: what parsed stands); then the objects still being
  // collected come out as what arrived of them.
  data_ended_ = true;
  std::vector<AsfPayload> out;
  if (arrived > 0) {
    // packet_ is reused between calls and may still hold bytes of the previous packet behind the
    // part just read. Zeroing keeps those from being parsed as data.
    std::fill(packet_.begin() + static_cast<std::ptrdiff_t>(arrived), packet_.end(), 0);
    PacketParser parser{*this, packet_, arrived, {}};
    (void)parser.parse();
    out = std::move(parser.out);
  }
  // Must follow the parse above, which may still complete objects or add bytes to them.
  for (AsfPayload& p : take_unfinished_objects()) out.push_back(std::move(p));
  if (out.empty()) return std::unexpected(WmvError::end_of_stream());
  return out;
}

WmvResult<void> AsfDemuxer::PacketParser::parse() {
  const AsfHeader& h = d.header_;
  const size_t L = b.size();
  Cursor c(b);
  if (b[0] & 0x80) {
    // The low four bits count the bytes that follow this one: 0x82 means 3 bytes to skip in all.
    size_t ec = 1 + (b[0] & 0x0F);
    if (L < ec) return {};
    c.skip(ec);
  }
  if (c.remaining() < 2) return {};
  uint8_t flags = 0, props = 0;
  c.u8(flags);
  c.u8(props);

  uint64_t packet_length = 0, sequence = 0, padding = 0;
  // The three fields must be read in this order. The sequence number is read only to move the
  // cursor past it.
  if (!c.read_le(field_size((flags >> 5) & 3), packet_length) ||
      !c.read_le(field_size((flags >> 1) & 3), sequence) || !c.read_le(field_size((flags >> 3) & 3), padding))
    return invalid_data("ASF packet truncated");
  if (((flags >> 5) & 3) == 0) packet_length = h.max_packet_size;
  // Rejects lengths that leave no payload area. Bounding the length also keeps the signed
  // arithmetic below in range, and the last test ensures that the 6-byte skip succeeds.
  if (packet_length < 1 || packet_length > 0x1FFFFFFF || padding >= packet_length || c.remaining() < 6)
    return {};
  c.skip(6);  // send time, duration

  const bool multiple = flags & 1;
  int payload_count = 1;
  unsigned payload_len_type = 0;
  if (multiple) {
    uint8_t m = 0;
    if (!c.u8(m)) return {};
    // One byte holds both values: the low six bits count the payloads and the top two give the
    // width code of their length fields.
    payload_count = m & 0x3F;
    payload_len_type = m >> 6;
  }
  const int64_t area_end =
      std::max<int64_t>(0, static_cast<int64_t>(packet_length) - static_cast<int64_t>(padding));
  if (static_cast<int64_t>(c.pos()) > area_end) return {};
  // This budget follows the packet's declared length, which is not checked against the buffer
  // size. Reads below therefore need the cursor's own bounds check as well.
  int64_t remaining = static_cast<int32_t>(area_end - static_cast<int64_t>(c.pos()));
  // Done after area_end is fixed, so the extra slack doesn't shrink the payload area. It only
  // raises how far a payload may run into the padding.
  if (h.min_packet_size > packet_length)
    padding = std::min<uint64_t>(padding + (h.min_packet_size - packet_length), UINT32_MAX);

  const unsigned rep_type = props & 3;
  const unsigned off_type = (props >> 2) & 3;
  const unsigned mon_type = (props >> 4) & 3;
  // Declared outside the loop on purpose: a payload without replicated data uses the time of the
  // payload before it in this packet, or 0 if it is the first.
  uint32_t pts = 0;

  // The arrived test stops the loop from reading payload headers out of the zero-filled tail of a
  // packet cut short.
  while (remaining >= 6 && payload_count > 0 && c.pos() < arrived) {
    uint8_t stream_byte = 0;
    if (!c.u8(stream_byte)) return {};
    const bool key = stream_byte & 0x80;
    const uint8_t stream = stream_byte & 0x7F;
    remaining -= 1;

    uint64_t number = 0, offset = 0, rep_len = 0;
    const size_t before = c.pos();
    if (!c.read_le(field_size(mon_type), number) || !c.read_le(field_size(off_type), offset) ||
        !c.read_le(field_size(rep_type), rep_len)) {
      // The caller gets an error instead of a list, so payloads already gathered from this packet
      // are discarded. Fragments already stored in the slots stay there.
      out.clear();
      return invalid_data("ASF packet truncated");
    }
    remaining -= static_cast<int64_t>(c.pos() - before);
    // Subtracting in signed 64 bits lets an oversized length show up as a negative result instead
    // of wrapping.
    if (remaining - static_cast<int64_t>(rep_len) < 0) return {};
    remaining -= static_cast<int64_t>(rep_len);

    uint32_t object_size = 0;
    bool compressed = false;
    uint32_t delta = 0;
    if (rep_len >= 8) {
      if (c.remaining() < rep_len) return {};
      uint32_t size32 = 0;
      c.u32(size32);
      c.u32(pts);
      // Only the first eight bytes are used, and longer replicated data is stepped over.
      c.skip(rep_len - 8);
      object_size = size32;
    } else if (rep_len == 1) {
      uint8_t dl = 0;
      if (!c.u8(dl)) return {};
      compressed = true;
      delta = dl;
      // In a compressed payload the offset field carries the presentation time, so it is moved to
      // pts and the real offset is 0.
      pts = static_cast<uint32_t>(offset);
      offset = 0;
    } else if (rep_len != 0) {
      return {};
    }

    uint64_t length = 0;
    if (multiple) {
      if (payload_len_type == 0) return {};
      const size_t field_before = c.pos();
      if (!c.read_le(field_size(payload_len_type), length)) {
        out.clear();
        return invalid_data("ASF packet truncated");
      }
      if (length == 0) return {};
      remaining -= static_cast<int64_t>(c.pos() - field_before);
      if (static_cast<int64_t>(length) > remaining) {
        // A payload may borrow from the padding. With remaining 100, padding 20 and length 110, it
        // is accepted, padding drops to 10 and remaining becomes 110, which this payload then uses
        // up. A length of 121 stops the parse.
        if (static_cast<int64_t>(length) > remaining + static_cast<int64_t>(padding)) return {};
        padding -= static_cast<uint64_t>(static_cast<int64_t>(length) - remaining);
        remaining = static_cast<int64_t>(length);
      }
    } else {
      // A single payload has no length field and takes everything up to the padding.
      length = remaining > 0 ? static_cast<uint64_t>(remaining) : 0;
    }
    payload_count -= 1;

    if (compressed) {
      if (static_cast<int64_t>(length) > remaining || c.remaining() < length) return {};
      remaining -= static_cast<int64_t>(length);
      const size_t start = c.pos();
      const size_t end = start + static_cast<size_t>(length);
      // Two limits apply inside a compressed payload: end is where it is declared to stop, and
      // arrived_end is where real bytes stop.
      const size_t arrived_end = std::min(end, arrived);
      size_t q = start;
      uint32_t i = 0;
      while (q < arrived_end) {
        const uint8_t sub_len = b[q++];
        // A zero length abandons the rest of the packet, while a length past the end, tested next,
        // abandons only this payload.
        if (sub_len == 0) return {};
        if (sub_len > end - q) break;  // ends the compressed payload
        // Each entry lasts delta: with pts 1000 and delta 40 the times are 1000, 1040 and 1080.
        // The sum wraps modulo 2^32, which after_preroll() allows for.
        const uint32_t t = pts + i * delta;
        const uint32_t t_ms = after_preroll(t);
        // Zero when the length byte was the last byte to arrive; then nothing is emitted for that
        // entry.
        const size_t present = std::min<size_t>(sub_len, arrived_end - std::min(q, arrived_end));
        if (present < sub_len) {
          if (present > 0)
            push_whole(stream, true, static_cast<uint32_t>(number), t_ms, sub_len, b.subspan(q, present));
          break;
        }
        // Going through the slot with offset 0 and the full size completes the object at once and
        // gives audio its descrambling. A partly received object of the same stream is lost by
        // this.
        push_fragment(stream, true, static_cast<uint32_t>(number), t_ms, sub_len, 0, b.subspan(q, sub_len));
        q += sub_len;
        ++i;
      }
      // Moves to the declared end even if the loop broke off early, so the next payload header is
      // read from the right place.
      c.skip(end - start);
      continue;
    }

    const uint32_t pts_ms = after_preroll(pts);
    if (length == 0) return {};
    remaining -= static_cast<int64_t>(length);
    if (remaining < 0 || c.remaining() < length) return {};
    std::span<const uint8_t> data = b.subspan(c.pos(), static_cast<size_t>(length));
    // A packet cut short holds only the start of its last payload.
    data = data.first(std::min(data.size(), arrived - std::min(c.pos(), arrived)));
    c.skip(length);
    if (data.empty()) break;
    if (object_size == 0) {
      // Without replicated data the payload is a whole object; a payload that
      // claims a nonzero offset is a fragment of an unknown object: dropped.
      if (offset != 0) continue;
      // Passes the declared length, not data.size(), so that push_whole() can tell that the
      // payload was cut.
      push_whole(stream, key, static_cast<uint32_t>(number), pts_ms, static_cast<uint32_t>(length), data);
      continue;
    }
    // A fragment that was cut leaves its object short of its size, so the object comes out later
    // through take_unfinished_objects().
    push_fragment(stream, key, static_cast<uint32_t>(number), pts_ms, object_size,
                  static_cast<uint32_t>(offset), data);
  }
  return {};
}

// Bypasses the slots, so a partly collected object of the same stream is untouched and audio is
// not descrambled. object_size keeps the declared size even when fewer bytes are present.
void AsfDemuxer::PacketParser::push_whole(uint8_t stream, bool key, uint32_t number, uint32_t pts,
                                          uint32_t size, std::span<const uint8_t> data) {
  AsfPayload p;
  p.stream_number = stream;
  p.key_frame = key;
  p.truncated = data.size() < size;
  p.media_object_number = number;
  p.offset_into_object = 0;
  p.object_size = size;
  p.pts_ms = pts;
  p.data.assign(data.begin(), data.end());
  out.push_back(std::move(p));
}

// [SECTION] Reassembly slots
namespace {

// True when the ranges cover exactly [0, size) without overlap.
bool covers_exactly(std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t size) {
  // Sorts the caller's list in place, as fragments may arrive in any order. For size 1500, ranges
  // [0,500), [0,500) and [1000,1500) add up to the right total but fail at the second, which
  // starts at 0 instead of 500.
  std::sort(ranges.begin(), ranges.end());
  uint32_t next = 0;
  for (const auto& [start, end] : ranges) {
    if (start != next) return false;  // a hole (start > next) or a duplicate (start < next)
    next = end;
  }
  return next == size;
}

}  // namespace

// Collects one object at a time per stream and emits it when the received byte count reaches its
// size. The slot keeps the number, time and key flag of the fragment that started it.
void AsfDemuxer::PacketParser::push_fragment(uint8_t stream, bool key, uint32_t number, uint32_t pts,
                                             uint32_t z, uint32_t x, std::span<const uint8_t> data) {
  AsfReassemblySlot& slot = d.slots_[stream];
  const uint32_t n = static_cast<uint32_t>(data.size());
  // An idle slot can only be started from an object's first byte, so the rest of an object whose
  // start was missed is ignored.
  if (slot.received == 0 && x != 0) return;
  if (z > kMaxAsfMediaObjectSize) return;  // bounded: such objects are dropped
  // A different size, or more bytes than the object can hold, means that another object has begun,
  // and the unfinished one is discarded. With 600 of 1000 bytes held, another 600 would make 1200,
  // so the slot restarts. The sum is 64-bit to avoid wrapping.
  if (slot.buffer.size() != z || uint64_t{slot.received} + n > slot.buffer.size()) {
    slot.buffer.assign(z, 0);
    slot.received = 0;
    slot.gap = false;
    slot.ranges.clear();
    slot.media_object_number = number;
    slot.pts_ms = pts;
    slot.key_frame = key || d.is_audio_[stream];
  }
  // Testing x >= z first keeps z - x from wrapping. Together the tests guarantee x + n <= z, which
  // the copy and the stored range depend on.
  if (x >= z || z - x < n) return;
  // Until the first gap the received bytes are exactly [0, received), so clearing from there on
  // destroys nothing. Afterwards received is only a count and no longer a position, and the flag
  // prevents a second fill from wiping stored fragments.
  if (slot.received != x && !slot.gap) {
    std::fill(slot.buffer.begin() + slot.received, slot.buffer.end(), 0);
    slot.gap = true;
  }
  std::memcpy(slot.buffer.data() + x, data.data(), n);
  slot.received += n;
  slot.ranges.emplace_back(x, x + n);
  // Comparing counts is a cheap first test; the ranges are examined only once the total matches.
  if (slot.received != z) return;

  std::vector<uint8_t> whole = std::move(slot.buffer);
  const bool complete = covers_exactly(slot.ranges, z);
  // The slot is made idle before the coverage verdict, so a rejected object leaves nothing behind.
  // Number, time and key flag are left alone because the payload below still reads them.
  slot.buffer = {};
  slot.received = 0;
  slot.gap = false;
  slot.ranges.clear();
  // An object whose byte count adds up only through duplicated fragments has
  // holes: it is dropped rather than returned as whole.
  if (!complete) return;
  // Descrambling has to wait for the whole object, since its chunks are spread over the full
  // length.
  if (d.is_audio_[stream]) whole = d.descramble_audio_spread(stream, std::move(whole));
  AsfPayload p;
  p.stream_number = stream;
  p.key_frame = slot.key_frame;
  p.media_object_number = slot.media_object_number;
  p.offset_into_object = 0;
  p.object_size = static_cast<uint32_t>(whole.size());
  p.pts_ms = slot.pts_ms;
  p.data = std::move(whole);
  out.push_back(std::move(p));
}

// Empties the slots at the end of the data, in order of stream number. Audio comes out still
// scrambled, because the chunk order can be undone only on a full block.
std::vector<AsfPayload> AsfDemuxer::take_unfinished_objects() {
  std::vector<AsfPayload> out;
  for (size_t stream = 0; stream < slots_.size(); ++stream) {
    AsfReassemblySlot& slot = slots_[stream];
    if (slot.received == 0) continue;
    // The bytes from the object's start up to the first one that never arrived.
    std::sort(slot.ranges.begin(), slot.ranges.end());
    uint32_t end = 0;
    for (const auto& [start, stop] : slot.ranges) {
      if (start > end) break;
      // Overlaps are tolerated here, unlike in covers_exactly(), since only the unbroken prefix
      // counts. Ranges [0,500) and [1000,1500) give 500 bytes, and the later piece is dropped.
      end = std::max(end, stop);
    }
    AsfPayload p;
    p.stream_number = static_cast<uint8_t>(stream);
    p.key_frame = slot.key_frame;
    p.truncated = true;
    p.media_object_number = slot.media_object_number;
    // The full declared size, so a caller can see how much of the object is absent from data.
    p.object_size = static_cast<uint32_t>(slot.buffer.size());
    p.pts_ms = slot.pts_ms;
    p.data.assign(slot.buffer.begin(), slot.buffer.begin() + end);
    // A full reset, done after the copy above, so the same object can't be returned twice.
    slot = AsfReassemblySlot{};
    if (!p.data.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace wmv
