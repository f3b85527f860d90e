// Container detection, transport and program stream demultiplexing, PES headers.
#include <gtest/gtest.h>

#include <array>
#include <tuple>

#include "demux/mod.hpp"

namespace {

using qo_mpeg2::MpegDemuxer;
using qo_mpeg2::MpegPacket;
using Bytes = std::vector<std::uint8_t>;

// Splits the 33 bits 3/15/15 over five bytes, with a marker bit of 1 closing the first, third and
// fifth. The casts drop the bits already written above. For example, 90000 (0x15F90) with prefix
// 0x20 gives 21 00 05 BF 21.
Bytes pts_bytes(std::int64_t pts, std::uint8_t prefix) {
  return {static_cast<std::uint8_t>(prefix | (((pts >> 30) & 7) << 1) | 1),
          static_cast<std::uint8_t>(pts >> 22), static_cast<std::uint8_t>(((pts >> 15) << 1) | 1),
          static_cast<std::uint8_t>(pts >> 7), static_cast<std::uint8_t>((pts << 1) | 1)};
}

// An MPEG-2 PES packet with an optional PTS; length 0 makes it open-length.
Bytes pes(std::uint8_t id, const Bytes& payload, std::optional<std::int64_t> pts, bool open_length = false) {
  // The flag byte and the header length must agree with what follows: 0x80 and 5 when a PTS is
  // written, 0 and 0 when not.
  Bytes h = {0x80, static_cast<std::uint8_t>(pts ? 0x80 : 0x00), static_cast<std::uint8_t>(pts ? 5 : 0)};
  if (pts) {
    const Bytes p = pts_bytes(*pts, 0x20);
    h.insert(h.end(), p.begin(), p.end());
  }
  // The length counts the bytes after the length field itself: the three fixed header bytes, the
  // PTS and the payload. Three payload bytes with a PTS give 3 + 5 + 3 = 11. The field has 16
  // bits, so header and payload together must not pass 65535.
  const std::size_t len = open_length ? 0 : h.size() + payload.size();
  Bytes b = {0, 0, 1, id, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)};
  b.insert(b.end(), h.begin(), h.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Fourteen bytes with a clock of 0. The low three bits of the last byte are the stuffing length,
// here 0, so the next start code follows at once. Tests that count header bytes rely on the 14.
Bytes pack_header() { return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xF8}; }

// Runs data through a fresh demuxer in pieces of `chunk` bytes, or in one piece when `chunk` is 0.
// Packets gather in one vector over all the pushes, and finish() comes last to hand out what is
// still held back. Empty data leads to finish() alone.
std::vector<MpegPacket> demux(const Bytes& data, std::size_t chunk = 0) {
  MpegDemuxer d;
  std::vector<MpegPacket> out;
  const std::size_t step = chunk ? chunk : std::max<std::size_t>(1, data.size());
  for (std::size_t pos = 0; pos < data.size(); pos += step)
    d.push(std::span(data).subspan(pos, std::min(step, data.size() - pos)), std::nullopt, out);
  d.finish(out);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Joining the payloads of one kind lets a test compare content without depending on how many
// packets the pushes split it into.
Bytes join_payloads(const std::vector<MpegPacket>& packets, std::uint8_t kind) {
  Bytes b;
  for (const auto& p : packets)
    if (p.kind == kind) b.insert(b.end(), p.payload.begin(), p.payload.end());
  return b;
}

TEST(PesHeader, ReadPtsDecodesTheThirtyThreeBits) {
  // The value has bit 32 set, so a reader that kept only 32 bits would fail. Its top three bits
  // are 100, which makes the first byte 0x20 | 8 | 1 = 0x29.
  const Bytes b = pts_bytes(0x1'2345'6789, 0x20);
  EXPECT_EQ(qo_mpeg2::read_pts(b.data()), 0x1'2345'6789);
}

TEST(PesHeader, Mpeg2AndMpeg1Forms) {
  const auto h2 = qo_mpeg2::parse_pes_header(pes(0xE0, {1, 2, 3}, 90000));
  ASSERT_TRUE(h2);
  // Six bytes of start code and length, three fixed header bytes and five of PTS: 6 + 3 + 5 = 14.
  EXPECT_EQ(h2->payload_offset, 14u);
  EXPECT_EQ(h2->pts, 90000);
  // MPEG-1: stuffing, STD buffer fields, then a PTS-only marker 0x2X.
  Bytes m1 = {0, 0, 1, 0xC0, 0, 12, 0xFF, 0xFF, 0x40, 0x20};
  const Bytes p = pts_bytes(1234, 0x20);
  m1.insert(m1.end(), p.begin(), p.end());
  m1.push_back(0xAA);
  const auto h1 = qo_mpeg2::parse_pes_header(m1);
  ASSERT_TRUE(h1);
  // Six bytes of start code and length, two of stuffing, two of STD buffer fields and five of PTS
  // put the payload at 6 + 2 + 2 + 5 = 15.
  EXPECT_EQ(h1->payload_offset, 15u);
  EXPECT_EQ(h1->pts, 1234);
  // PTS_DTS_flags '10' with a header length of 4: no PTS.
  Bytes short_header = {0, 0, 1, 0xE0, 0, 10, 0x80, 0x80, 4, 0x21, 0, 1, 0, 1, 0xAA};
  const auto hs = qo_mpeg2::parse_pes_header(short_header);
  ASSERT_TRUE(hs);
  // A PTS takes five bytes, so the flag alone does not make one. The payload still starts where
  // the header length says, at 9 + 4 = 13, although the byte there looks like the last one of a
  // PTS.
  EXPECT_FALSE(hs->pts);
  EXPECT_EQ(hs->payload_offset, 13u);
  // Eight bytes stop just before the header length at index 8, so the payload cannot be located
  // and no header is returned.
  EXPECT_FALSE(qo_mpeg2::parse_pes_header(Bytes{0, 0, 1, 0xE0, 0, 0, 0x80, 0}));
}

TEST(Demux, DetectsContainers) {
  struct Case {
    Bytes data;
    MpegDemuxer::Container container;
  };
  // 564 is exactly three packets of 188 bytes, each beginning with the sync byte 0x47.
  Bytes ts(564, 0xFF);
  ts[0] = ts[188] = ts[376] = 0x47;
  // The same three sync bytes, but the third packet lacks its last byte. The expected result is
  // elementary: the sync bytes alone do not decide, three whole packets do.
  Bytes short_ts(563, 0xFF);
  short_ts[0] = short_ts[188] = short_ts[376] = 0x47;
  // The pack start code begins at byte 4096 here and at 4092 in early_pack, where its last byte is
  // number 4095. The pair pins the edge of the searched range: a code ending inside the first 4096
  // bytes counts, one starting after them does not.
  Bytes late_pack(4096, 0xFF);
  late_pack.insert(late_pack.end(), {0, 0, 1, 0xBA});
  Bytes early_pack(4092, 0xFF);
  early_pack.insert(early_pack.end(), {0, 0, 1, 0xBA});
  const Case cases[] = {
      {ts, MpegDemuxer::Container::Transport},         {short_ts, MpegDemuxer::Container::Elementary},
      {{0, 0, 1}, MpegDemuxer::Container::Elementary}, {early_pack, MpegDemuxer::Container::Program},
      {late_pack, MpegDemuxer::Container::Elementary},
  };
  for (const auto& c : cases) {
    // The verdict must not depend on how the bytes arrive, so each input is given byte by byte and
    // then whole.
    for (std::size_t chunk : {std::size_t{1}, c.data.size()}) {
      MpegDemuxer d;
      std::vector<MpegPacket> out;
      for (std::size_t pos = 0; pos < c.data.size(); pos += chunk)
        d.push(std::span(c.data).subspan(pos, std::min(chunk, c.data.size() - pos)), std::nullopt, out);
      d.finish(out);
      EXPECT_EQ(d.container(), c.container) << c.data.size() << " in chunks of " << chunk;
    }
  }
}

TEST(Demux, ProgramStreamPassesVideoAndTheFirstAudioStream) {
  // The private stream packet (0xBD) carries 0, 0, 1, 0xE0 in its payload. It has to be skipped by
  // its length; a search for start codes inside it would take those bytes for a video packet. 0xC1
  // comes after 0xC0, so its bytes must not reach the audio output.
  const Bytes data = concat(
      {pack_header(), pes(0xE0, {1, 2, 3}, 3000), pes(0xC0, {0xA, 0xA}, 3600), pes(0xC1, {0xB, 0xB}, 3600),
       pes(0xBD, {0, 0, 1, 0xE0, 9, 9, 9, 9}, std::nullopt), pack_header(), pes(0xE0, {4, 5}, std::nullopt),
       pes(0xC0, {0xA}, std::nullopt), pes(0xC1, {0xB}, std::nullopt), Bytes{0, 0, 1, 0xB9}});
  // Pieces of 1 and 7 bytes cut start codes, length fields and time stamps across pushes; 0 gives
  // the whole stream at once as the plain case.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const auto packets = demux(data, chunk);
    EXPECT_EQ(join_payloads(packets, qo_mpeg2::kPacketVideo), (Bytes{1, 2, 3, 4, 5})) << chunk;
    EXPECT_EQ(join_payloads(packets, qo_mpeg2::kPacketAudio), (Bytes{0xA, 0xA, 0xA})) << chunk;
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].pts, 3000);
  }
}

TEST(Demux, OpenLengthPacketEndsAtASystemStartCode) {
  // Video data holding slice and sequence start codes, then a pack header.
  const Bytes video = {0, 0, 1, 0xB3, 7, 7, 0, 0, 1, 0x01, 8, 8};
  // With a length of 0, only a following start code can end the first video packet. The codes 0xB3
  // and 0x01 belong to the video and stay in the payload, while 0xBA of the pack header ends it.
  const Bytes data = concat({pack_header(), pes(0xE0, video, 90000, /*open_length=*/true), pack_header(),
                             pes(0xE0, {9}, std::nullopt)});
  const auto packets = demux(data);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].payload, video);
  EXPECT_EQ(packets[0].pts, 90000);
  EXPECT_EQ(packets[1].payload, Bytes{9});
}

TEST(Demux, OpenLengthPacketCannotGrowThePendingBytesWithoutBound) {
  MpegDemuxer d;
  std::vector<MpegPacket> out;
  // 14 bytes of pack header and 14 of PES header (6 + 3 + 5), with no payload yet. These are the
  // 28 bytes taken off in the final sum.
  Bytes start = concat({pack_header(), pes(0xE0, {}, 1000, true)});
  // Filling up to kDetectBytes lets the container be settled in the first push. The 0x55 filler
  // counts as video payload, since the open packet is still running.
  start.resize(MpegDemuxer::kDetectBytes, 0x55);
  d.push(start, std::nullopt, out);
  const Bytes filler(64 * 1024, 0x55);
  std::size_t passed = 0;
  for (int i = 0; i < 64; ++i) {  // 4 MiB without any start code
    d.push(filler, std::nullopt, out);
    // The limit may be passed by one push at most, because a push adds its whole input before
    // anything can be handed out.
    EXPECT_LE(d.pending_size(), MpegDemuxer::kOpenPacketLimit + filler.size());
    for (auto& p : out) passed += p.payload.size();
    // push() appends to `out`, so without the clear the same payload bytes would be counted again
    // in the next round.
    out.clear();
  }
  // This start code ends the open packet, so the bytes still pending come out without a call to
  // finish().
  d.push(pack_header(), std::nullopt, out);
  for (auto& p : out) passed += p.payload.size();
  EXPECT_EQ(passed, 64 * filler.size() + start.size() - 28);  // all but the pack and PES headers
}

// A transport packet of `pid` with payload_unit_start and an optional adaptation field.
Bytes ts_packet(std::uint16_t pid, bool unit_start, const Bytes& payload, int adaptation_length = -1) {
  Bytes p = {0x47, static_cast<std::uint8_t>((unit_start ? 0x40 : 0) | (pid >> 8)),
             static_cast<std::uint8_t>(pid & 0xFF),
             static_cast<std::uint8_t>(adaptation_length >= 0 ? 0x30 : 0x10)};
  // 188 bytes less the 4-byte header. An adaptation field costs its length byte as well, which
  // leaves 183 minus its length: a length of 183 leaves no payload at all, and whatever was passed
  // as `payload` is dropped.
  std::size_t room = 184;
  if (adaptation_length >= 0) {
    p.push_back(static_cast<std::uint8_t>(adaptation_length));
    room = adaptation_length >= 183 ? 0 : 183 - static_cast<std::size_t>(adaptation_length);
    p.insert(p.end(), std::min<std::size_t>(static_cast<std::size_t>(adaptation_length), 183), 0xFF);
  }
  Bytes body = payload;
  // Cuts a payload that is too long and fills a short one with 0xFF. The filler lies in the
  // payload area and not in an adaptation field, so tests should compare only the leading bytes
  // they put there.
  body.resize(room, 0xFF);
  p.insert(p.end(), body.begin(), body.end());
  p.resize(188, 0xFF);
  return p;
}

TEST(Demux, TransportStreamLearnsPidsAndSkipsOthers) {
  const Bytes v = pes(0xE0, {1, 2, 3}, 5000);
  const Bytes a1 = pes(0xC0, {0xA}, 6000);
  const Bytes a2 = pes(0xC1, {0xB}, 6000);
  // Video is learned on PID 0x100 and audio on 0x101. 0x102 holds a second audio stream, so both
  // its packets are skipped. The packet with an adaptation length of 183 has no room for its {8}
  // and gives nothing. Left are the two starts and the {7, 7} continuation: three packets.
  const Bytes data = concat({ts_packet(0x100, true, v), ts_packet(0x101, true, a1),
                             ts_packet(0x102, true, a2), ts_packet(0x100, false, {7, 7}),
                             ts_packet(0x100, false, {8}, 183), ts_packet(0x102, false, {0xB})});
  // Pieces of 100 bytes are shorter than a transport packet, so each packet is put together from
  // more than one push.
  const auto packets = demux(data, 100);
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].kind, qo_mpeg2::kPacketVideo);
  EXPECT_EQ(packets[0].pts, 5000);
  EXPECT_EQ(Bytes(packets[0].payload.begin(), packets[0].payload.begin() + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(packets[1].kind, qo_mpeg2::kPacketAudio);
  EXPECT_EQ(packets[1].payload[0], 0xA);
  EXPECT_EQ(packets[2].kind, qo_mpeg2::kPacketVideo);
  // The continuation packet has no PES header, and the stamp of the packet before it must not be
  // repeated on it.
  EXPECT_FALSE(packets[2].pts);
}

// The last stamped video packet of a stream's tail, the container told by its
// head: the tail's audio stamps, unstamped video and a tail that begins
// inside a packet do not count; an elementary stream has none.
TEST(Demux, LastVideoStampOfATail) {
  const Bytes ps = concat({pack_header(), pes(0xE0, {1, 2, 3}, 3000), pes(0xC0, {0xA}, 3600),
                           pes(0xE0, {4}, 9000), pes(0xE0, {5}, std::nullopt), pes(0xC0, {0xB}, 9999)});
  const Bytes ts = concat(
      {ts_packet(0x100, true, pes(0xE0, {1, 2, 3}, 5000)), ts_packet(0x101, true, pes(0xC0, {0xA}, 6000)),
       ts_packet(0x100, true, pes(0xE0, {7}, 7000)), ts_packet(0x101, true, pes(0xC0, {0xB}, 8000))});
  const Bytes es = {0, 0, 1, 0xB3, 1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes head, tail;
    std::optional<std::int64_t> last;
  };
  // Offset 20 lies inside the first video packet, 6 bytes after its start, so 3000 is out of reach
  // and 9000 is the last video stamp; 188 drops the first transport packet. In the audio-only case
  // the head does hold video stamps, yet none is expected: the head serves only to tell the
  // container.
  const Case cases[] = {
      {"program stream", ps, Bytes(ps.begin() + 20, ps.end()), 9000},
      {"program stream, audio alone in the tail", ps, concat({pack_header(), pes(0xC0, {0xB}, 9999)}),
       std::nullopt},
      {"transport stream", ts, Bytes(ts.begin() + 188, ts.end()), 7000},
      {"elementary stream", es, es, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MpegDemuxer::last_video_pts(c.head, c.tail), c.last) << c.name;
}

// An MPEG-2 pack header with its system clock reference and mux rate (in
// units of 50 bytes per second).
Bytes pack_header_at(std::int64_t scr, std::uint32_t rate) {
  // The 33-bit clock is split 3/2, 8, 5/2, 8 and 5 bits over five bytes, with marker bits between
  // the groups; its extension is 0. The rate takes 22 bits and ends in two marker bits: 1000
  // becomes 00 0F A3, which stands for 50000 bytes per second.
  return {0,
          0,
          1,
          0xBA,
          static_cast<std::uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3)),
          static_cast<std::uint8_t>(scr >> 20),
          static_cast<std::uint8_t>(((scr >> 12) & 0xF8) | 4 | ((scr >> 13) & 3)),
          static_cast<std::uint8_t>(scr >> 5),
          static_cast<std::uint8_t>(((scr << 3) & 0xF8) | 4),
          1,
          static_cast<std::uint8_t>(rate >> 14),
          static_cast<std::uint8_t>(rate >> 6),
          static_cast<std::uint8_t>((rate << 2) | 3),
          0xF8};
}

// A transport packet of adaptation field alone, carrying a PCR.
Bytes pcr_packet(std::uint16_t pid, std::int64_t pcr) {
  // 0x20 announces an adaptation field without payload, 183 fills the packet, and 0x10 flags the
  // PCR. The lowest of the 33 bits sits alone at the top of the fifth PCR byte: 0x1'0000'0001
  // gives 80 00 00 00 FE 00. `pid` must fit in 13 bits, or it would spill into the flags above it.
  Bytes p = {0x47,
             static_cast<std::uint8_t>(pid >> 8),
             static_cast<std::uint8_t>(pid & 0xFF),
             0x20,
             183,
             0x10,
             static_cast<std::uint8_t>(pcr >> 25),
             static_cast<std::uint8_t>(pcr >> 17),
             static_cast<std::uint8_t>(pcr >> 9),
             static_cast<std::uint8_t>(pcr >> 1),
             static_cast<std::uint8_t>((pcr << 7) | 0x7E),
             0};
  p.resize(188, 0xFF);
  return p;
}

using qo_mpeg2::MpegStamp;

// The stamps of one kind, in the order found.
std::vector<std::int64_t> of_kind(const qo_mpeg2::MpegStamps& stamps, MpegStamp::Kind kind) {
  std::vector<std::int64_t> out;
  for (const MpegStamp& s : stamps.stamps)
    if (s.kind == kind) out.push_back(s.pts);
  return out;
}

// Every time stamp of a stretch of a stream, which may begin inside a
// packet: the pictures', every sound stream's (MPEG audio, and AC-3 in
// private stream 1, not its subpictures or subtitles) and the system
// clock's, in stream order. A transport stream is found after other bytes
// and in 192-byte packets too, its container told by the head alone, and
// played as the plain one.
TEST(Demux, StampSurveyOfAStretch) {
  using Container = MpegDemuxer::Container;
  using Stamps = std::vector<std::int64_t>;
  using Kind = MpegStamp::Kind;
  const Bytes ac3 = {0x0B, 0x77, 1, 2};
  const Bytes ps = concat({pack_header_at(0, 1000), pes(0xE0, {1, 2, 3}, 3000), pes(0xC0, {0xA}, 3600),
                           pack_header_at(0x1'2345'6789, 1000), pes(0xE0, {4}, 9000), pes(0xC1, {0xB}, 7777),
                           pes(0xBD, {0x80, 1, 2}, 8888), pes(0xBD, {0x20, 1, 2}, 4444),
                           pes(0xE0, {5}, std::nullopt), pes(0xC0, {0xB}, 9999)});
  // The fourth packet holds what looks like a video start code but has no unit start, so it must
  // not be read as a new PES packet. 0x103 carries AC-3, known by its leading 0B 77, and counts as
  // sound; 0x104 carries subtitle data, so its stamp 3 appears in no expected list.
  const std::vector<Bytes> ts_packets = {pcr_packet(0x100, 4000),
                                         ts_packet(0x100, true, pes(0xE0, {1, 2, 3}, 5000)),
                                         ts_packet(0x101, true, pes(0xC0, {0xA}, 6000)),
                                         ts_packet(0x100, false, {0, 0, 1, 0xE0, 0, 0}),
                                         pcr_packet(0x100, 0x1'0000'0001),
                                         ts_packet(0x100, true, pes(0xE0, {7}, 7000)),
                                         ts_packet(0x102, true, pes(0xC1, {0xC}, 1)),
                                         ts_packet(0x103, true, pes(0xBD, ac3, 2)),
                                         ts_packet(0x104, true, pes(0xBD, {0x20, 0x00, 1}, 3)),
                                         ts_packet(0x101, true, pes(0xC0, {0xB}, 8000))};
  Bytes ts, m2ts;
  for (std::size_t i = 0; i < ts_packets.size(); ++i) {
    const Bytes& p = ts_packets[i];
    ts.insert(ts.end(), p.begin(), p.end());
    // An arrival time, the first of them holding the sync byte.
    const Bytes arrival = {0x00, 0x12, static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(0x47 + i)};
    m2ts.insert(m2ts.end(), arrival.begin(), arrival.end());
    m2ts.insert(m2ts.end(), p.begin(), p.end());
  }
  // The 204 bytes in front are nearly all 0x47. Bytes 0 and 188 both look like sync bytes, but
  // byte 376 is filler at offset 172 of the first real packet, so two matches in a row are not
  // enough to fix the packet grid.
  const Bytes prefixed = concat({Bytes{0x47, 0x47, 0, 0x47}, Bytes(200, 0x47), ts});
  const Stamps ts_video = {5000, 7000}, ts_sound = {6000, 1, 2, 8000}, ts_clock = {4000, 0x1'0000'0001};
  struct Case {
    const char* name;
    Bytes head, stretch;
    Container container;
    Stamps video, sound, clock;
    std::uint64_t mux_rate;
  };
  // What a cut costs follows from its offset. In the program stream, 20 loses the first clock and
  // the stamp 3000. In the transport stream, 100 falls in the first PCR packet and loses only the
  // clock 4000. With 192-byte packets, 300 is byte 108 of the second packet, so 5000 goes too. The
  // rate is 1000 * 50 = 50000 and is 0 where there is no pack header.
  const Case cases[] = {
      {"program stream",
       ps,
       ps,
       Container::Program,
       {3000, 9000},
       {3600, 7777, 8888, 9999},
       {0, 0x1'2345'6789},
       50000},
      {"program stream from inside its first packet",
       ps,
       Bytes(ps.begin() + 20, ps.end()),
       Container::Program,
       {9000},
       {3600, 7777, 8888, 9999},
       {0x1'2345'6789},
       50000},
      {"transport stream", ts, ts, Container::Transport, ts_video, ts_sound, ts_clock, 0},
      {"transport stream from inside a packet",
       ts,
       Bytes(ts.begin() + 100, ts.end()),
       Container::Transport,
       ts_video,
       ts_sound,
       {0x1'0000'0001},
       0},
      {"transport stream after other bytes", prefixed, prefixed, Container::Transport, ts_video, ts_sound,
       ts_clock, 0},
      {"192-byte packets", m2ts, m2ts, Container::Transport, ts_video, ts_sound, ts_clock, 0},
      {"192-byte packets from inside one",
       m2ts,
       Bytes(m2ts.begin() + 300, m2ts.end()),
       Container::Transport,
       {7000},
       ts_sound,
       {0x1'0000'0001},
       0},
      {"elementary stream",
       Bytes{0, 0, 1, 0xB3, 1, 2, 3, 4},
       Bytes{0, 0, 1, 0xB3},
       Container::Elementary,
       {},
       {},
       {},
       0},
  };
  // Played, such streams give the packets of the plain one.
  const std::vector<MpegPacket> plain = demux(ts);
  // Three packets from PID 0x100 and two from 0x101. Playing keeps a single audio stream, so 0x102
  // to 0x104 give nothing here, although the survey reports sound stamps from 0x102 and 0x103.
  ASSERT_EQ(plain.size(), 5u);
  for (const Bytes* layout : std::array<const Bytes*, 2>{&prefixed, &m2ts}) {
    const std::vector<MpegPacket> packets = demux(*layout, 100);
    ASSERT_EQ(packets.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(packets[i].kind, plain[i].kind) << i;
      EXPECT_EQ(packets[i].pts, plain[i].pts) << i;
      EXPECT_EQ(packets[i].payload, plain[i].payload) << i;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // first() must not ask for more bytes than the span has, hence the minimum: the elementary
    // head is only 8 bytes long.
    const Container container = MpegDemuxer::survey_container(
        std::span(c.head).first(std::min(c.head.size(), MpegDemuxer::kDetectBytes)));
    EXPECT_EQ(container, c.container);
    const qo_mpeg2::MpegStamps stamps = MpegDemuxer::survey_stamps(container, c.stretch);
    EXPECT_EQ(of_kind(stamps, Kind::Video), c.video);
    EXPECT_EQ(of_kind(stamps, Kind::Sound), c.sound);
    EXPECT_EQ(of_kind(stamps, Kind::Clock), c.clock);
    EXPECT_EQ(stamps.mux_rate, c.mux_rate);
  }
  // The kinds interleaved as the stream holds them, each sound stream named.
  const qo_mpeg2::MpegStamps all = MpegDemuxer::survey_stamps(Container::Transport, ts);
  std::vector<std::tuple<Kind, std::uint16_t, std::int64_t>> order;
  for (const MpegStamp& s : all.stamps) order.emplace_back(s.kind, s.stream, s.pts);
  // In a transport stream the PID names the stream, for clocks as well, so a clock and the
  // pictures can share 0x100.
  const std::vector<std::tuple<Kind, std::uint16_t, std::int64_t>> ts_order = {
      {Kind::Clock, 0x100, 4000}, {Kind::Video, 0x100, 5000},
      {Kind::Sound, 0x101, 6000}, {Kind::Clock, 0x100, 0x1'0000'0001},
      {Kind::Video, 0x100, 7000}, {Kind::Sound, 0x102, 1},
      {Kind::Sound, 0x103, 2},    {Kind::Sound, 0x101, 8000}};
  EXPECT_EQ(order, ts_order);
  const qo_mpeg2::MpegStamps in_ps = MpegDemuxer::survey_stamps(Container::Program, ps);
  std::vector<std::uint16_t> ps_sound_streams;
  for (const MpegStamp& s : in_ps.stamps)
    if (s.kind == Kind::Sound) ps_sound_streams.push_back(s.stream);
  // A program stream names sound by its stream id. Private stream 1 can hold several sounds, so
  // its id is joined with the first payload byte: 0xBD and 0x80 give 0xBD80. 0xC0 appears twice
  // because the list has one entry per stamp.
  EXPECT_EQ(ps_sound_streams, (std::vector<std::uint16_t>{0xC0, 0xC1, 0xBD80, 0xC0}));
}

// A stream surveyed in pieces, each read from where the last one's whole
// packets end, gives every stamp once, as the stream surveyed at once does:
// a packet cut at a piece's end is left whole to the next piece. Program and
// transport streams, in pieces of several sizes.
TEST(Demux, StampSurveyInPiecesFindsEachStampOnce) {
  using Container = MpegDemuxer::Container;
  Bytes ps, ts;
  for (std::int64_t i = 0; i < 40; ++i) {
    const std::int64_t t = i * 3600;
    // The video payload grows by a byte each round, so packet boundaries drift and a piece size
    // cannot keep cutting at the same place within a packet.
    ps = concat(
        {ps, pack_header_at(t, 1000), pes(0xE0, Bytes(50 + i, 7), t), pes(0xC0, Bytes(20, 9), t + 100)});
    ts = concat({ts, pcr_packet(0x100, t), ts_packet(0x100, true, pes(0xE0, Bytes(50, 7), t)),
                 ts_packet(0x101, true, pes(0xC0, Bytes(20, 9), t + 100))});
  }
  const std::pair<Container, const Bytes*> streams[] = {{Container::Program, &ps},
                                                        {Container::Transport, &ts}};
  auto flat = [](const qo_mpeg2::MpegStamps& s) {
    std::vector<std::tuple<MpegStamp::Kind, std::uint16_t, std::int64_t>> out;
    for (const MpegStamp& m : s.stamps) out.emplace_back(m.kind, m.stream, m.pts);
    return out;
  };
  for (const auto& [container, stream] : streams) {
    const qo_mpeg2::MpegStamps all = MpegDemuxer::survey_stamps(container, *stream);
    ASSERT_EQ(of_kind(all, MpegStamp::Kind::Video).size(), 40u);
    // Read at once, the stream ends on a packet boundary, so no bytes may be left over.
    EXPECT_EQ(all.whole, stream->size());
    // None of these sizes is a multiple of 188, so a full piece cuts a transport packet: 1000
    // bytes are five packets and 60 bytes of a sixth. Each size is also far larger than one
    // packet, so a full piece can make progress.
    for (const std::size_t piece : {1000u, 1129u, 2000u, 4097u}) {
      SCOPED_TRACE(piece);
      qo_mpeg2::MpegStamps pieces;
      std::size_t at = 0;
      while (at < stream->size()) {
        const std::span<const std::uint8_t> bytes(stream->data() + at, std::min(piece, stream->size() - at));
        const qo_mpeg2::MpegStamps some = MpegDemuxer::survey_stamps(container, bytes);
        // If no whole packet were found, `at` would stand still and the loop would not end; the
        // assertion leaves the test instead.
        ASSERT_GT(some.whole, 0u);
        pieces.stamps.insert(pieces.stamps.end(), some.stamps.begin(), some.stamps.end());
        // A piece shorter than asked for reached the end of the stream, so there is nothing
        // further to read.
        if (bytes.size() < piece) break;
        // Advances by the whole packets and not by the piece size, so a packet cut at the end is
        // read again from its start. Stepping by `piece` would lose its stamp.
        at += some.whole;
      }
      EXPECT_EQ(flat(pieces), flat(all));
    }
  }
}

// Whether the data stopped inside a packet: a file cut short.
TEST(Demux, TellsDataThatEndsInsideAPacket) {
  const Bytes ps = concat({pack_header(), pes(0xE0, {1, 2, 3, 4, 5, 6}, 3000), pes(0xC0, {0xA, 0xA}, 3600)});
  // Four packets, so that with 50 bytes cut off the last one, three whole packets remain and the
  // data is still recognised as a transport stream.
  const Bytes ts = concat({ts_packet(0x100, true, pes(0xE0, {1, 2, 3}, 5000)), ts_packet(0x100, false, {7}),
                           ts_packet(0x100, false, {8}), ts_packet(0x100, false, {9})});
  // Takes its argument by value, so `ps` and `ts` stay whole for the other cases.
  auto cut = [](Bytes b, std::size_t drop) {
    b.resize(b.size() - drop);
    return b;
  };
  struct Case {
    const char* what;
    Bytes data;
    bool cut_short;
  };
  // The last program stream packet is 16 bytes long: dropping 1 byte shortens its payload,
  // dropping 10 leaves only the start code and the length. An open-length packet declares no size
  // it could fall short of, so ending in one does not count as cut; nor does an elementary stream,
  // which has no packets.
  const std::vector<Case> cases = {
      {"program stream", ps, false},
      {"with its end code", concat({ps, Bytes{0, 0, 1, 0xB9}}), false},
      {"cut inside the last payload", cut(ps, 1), true},
      {"cut inside the last packet header", cut(ps, 10), true},
      {"cut after the next start code", concat({ps, Bytes{0, 0, 1, 0xE0}}), true},
      {"ending with an open-length packet", concat({ps, pes(0xE0, {1, 2}, std::nullopt, true)}), false},
      {"transport stream", ts, false},
      {"cut inside a transport packet", cut(ts, 50), true},
      {"elementary stream", Bytes{0, 0, 1, 0xB3, 1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{0}, std::size_t{5}}) {
      MpegDemuxer d;
      std::vector<MpegPacket> out;
      const std::size_t step = chunk ? chunk : c.data.size();
      for (std::size_t pos = 0; pos < c.data.size(); pos += step)
        d.push(std::span(c.data).subspan(pos, std::min(step, c.data.size() - pos)), std::nullopt, out);
      // The question is put after finish(), when it is certain that no more bytes will complete
      // the packet.
      d.finish(out);
      EXPECT_EQ(d.ends_inside_packet(), c.cut_short) << c.what << ", chunk " << chunk;
    }
  }
}

TEST(Demux, ElementaryStreamChunksPassThrough) {
  MpegDemuxer d;
  std::vector<MpegPacket> out;
  // Exactly kDetectBytes long, so the container is settled within the first push, and that chunk
  // comes out as one packet.
  Bytes first(MpegDemuxer::kDetectBytes, 0);
  first[2] = 1;
  first[3] = 0xB3;
  d.push(first, 42, out);
  d.push(Bytes{2, 3}, std::nullopt, out);
  ASSERT_EQ(out.size(), 2u);
  // The time stamp handed to push() goes out with the chunk it came with; the second chunk was
  // pushed without one.
  EXPECT_EQ(out[0].pts, 42);
  EXPECT_EQ(out[0].payload, first);
  EXPECT_EQ(out[1].payload, (Bytes{2, 3}));
  // finish() has not been called: once the stream is known to be elementary, nothing is held back.
  EXPECT_EQ(d.pending_size(), 0u);
}

}  // namespace

#include "mpeg_test_support.hpp"

namespace {

TEST(FrontEndInputs, EmptyAndTinyInputsGiveNothing) {
  // Nothing at all, a lone sync byte, a start code prefix, and two start codes without the header
  // that should follow. Each must pass through the whole decoder without any output.
  for (const Bytes& data :
       {Bytes{}, Bytes{0x47}, Bytes{0, 0, 1}, Bytes{0, 0, 1, 0xBA}, Bytes{0, 0, 1, 0xB3}}) {
    const auto d = mpeg_test::decode_all(data, 1);
    EXPECT_TRUE(d.video.empty());
    EXPECT_TRUE(d.audio.empty());
  }
}

}  // namespace
