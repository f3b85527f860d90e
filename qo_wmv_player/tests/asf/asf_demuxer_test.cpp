/*
 * Builds ASF files in memory with the asf_builder helpers, opens them with AsfDemuxer and checks
 * the parsed header, the error text or the objects that read_packet returns. Header tests go
 * through open_bytes or open_error. Packet tests go through Reader, which keeps the file, the byte
 * source and the demuxer together and starts at the first packet. The demuxer collects fragments
 * between calls, so an empty result means that a packet was read but completed nothing, while
 * running out of packets is an EndOfStream error.
 */
#include "asf/asf_demuxer.hpp"

#include <gtest/gtest.h>

#include "api/media_object_assembler.hpp"
#include "asf/asf_builder.hpp"

namespace wmv {
namespace {

using namespace wmv::testing;

// The source ends with this call. read_packet needs one passed in, so the demuxer returned here
// serves header checks and packet tests use Reader.
WmvResult<AsfDemuxer> open_bytes(const std::vector<uint8_t>& file) {
  MemoryByteSource src(file);
  return AsfDemuxer::open(src);
}

// Gives "ok" on success, so a file that opens against expectation fails the comparison with a
// readable text.
std::string open_error(const std::vector<uint8_t>& file) {
  auto d = open_bytes(file);
  return d ? std::string("ok") : d.error().message();
}

TEST(AsfDemuxer, OpenErrors) {
  std::vector<uint8_t> not_asf(64, 0);
  EXPECT_EQ(open_error(not_asf), "Invalid data: Not an ASF file");

  // 23 is one less than the GUID and size field that every object starts with.
  auto tiny_child = asf_file({object(kOtherGuid, {}, 23)}, {});
  EXPECT_EQ(open_error(tiny_child), "Invalid data: ASF object size < 24");

  // Without a File Properties object nothing sets the packet size, and it stays 0.
  auto no_props = asf_file({audio_stream({})}, {});
  EXPECT_EQ(open_error(no_props), "Invalid data: ASF max packet size is 0");

  auto good = asf_file({file_properties(256)}, {});
  // The last 50 bytes are the Data Object without packets. An object of the same length but
  // another GUID takes its place, so only the type is wrong.
  std::vector<uint8_t> no_data(good.begin(), good.end() - 50);
  no_data.insert(no_data.end(), kOtherGuid.begin(), kOtherGuid.end());
  put_le(no_data, 50, 8);
  no_data.resize(no_data.size() + 26);
  EXPECT_EQ(open_error(no_data), "Invalid data: Expected ASF Data Object after header");

  // The header is 30 + 104 bytes long, so byte 60 lies inside the File Properties object. Running
  // out of bytes counts as an I/O error, not as invalid data.
  std::vector<uint8_t> cut(good.begin(), good.begin() + 60);
  auto e = open_bytes(cut);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), WmvError::Kind::Io);
}

TEST(AsfDemuxer, HeaderChildrenMustNestInsideTheHeader) {
  // A child whose size runs past the Header Object, and one whose size would
  // wrap the running offset, are refused instead of read wherever they point.
  for (uint64_t bad_size : {uint64_t{5000}, UINT64_MAX - 10}) {
    // The second child starts 134 bytes into the file. Adding UINT64_MAX - 10 to that wraps to
    // 123, which would pass a plain "end is inside the header" test; 5000 simply goes past the
    // end.
    auto file = asf_file({file_properties(256), object(kOtherGuid, {1, 2, 3}, bad_size)}, {});
    EXPECT_EQ(open_error(file), "Invalid data: ASF header child overruns the header");
  }
}

TEST(AsfDemuxer, CodecPrivateSizeMustFitItsStream) {
  AudioSpec a;
  // Only the 10 bytes of cp follow the field, so a reader that took 5000 at its word would run out
  // of the format block.
  a.cb_size_override = 5000;
  auto file = asf_file({file_properties(256), audio_stream(a)}, {});
  EXPECT_EQ(open_error(file), "Invalid data: WAVEFORMATEX cbSize exceeds the type-specific data");
}

TEST(AsfDemuxer, DurationAndPreroll) {
  struct Case {
    uint64_t play;
    uint32_t preroll;
    std::optional<uint64_t> want;
  } cases[] = {{0, 0, std::nullopt}, {10'000'000, 3000, 0}, {10'000'000, 500, 500}};
  // Play duration counts 100 ns units and includes the preroll: 10'000'000 is 1000 ms, less 500
  // gives 500, and less 3000 stops at 0 instead of wrapping. A play duration of 0 means unknown
  // and gives no value.
  for (const auto& c : cases) {
    auto d = open_bytes(asf_file({file_properties(256, c.play, c.preroll)}, {}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header().duration_ms, c.want);
    EXPECT_EQ(d->header().preroll_ms, c.preroll);
  }
}

TEST(AsfDemuxer, StreamDescriptions) {
  AudioSpec plain;
  plain.with_cb_size = false;
  plain.stream = 3;
  AudioSpec spread4;
  spread4.stream = 4;
  // 512 is two chunks of 256, so there is something to interleave and the parameters are kept.
  spread4.spread = spread_bytes(4, 512, 256);
  AudioSpec spread_bad;
  spread_bad.stream = 5;
  // 512 is no multiple of 200, so the packet cannot be cut into whole chunks and the stream is
  // expected to be treated as not spread.
  spread_bad.spread = spread_bytes(4, 512, 200);
  AudioSpec spread_one;
  spread_one.stream = 6;
  // With one chunk per packet, interleaving would change nothing, and span 0 is expected here too.
  spread_one.spread = spread_bytes(4, 512, 512);
  auto file =
      asf_file({file_properties(256), audio_stream(plain), audio_stream(spread4), audio_stream(spread_bad),
                audio_stream(spread_one), video_stream(2, 0x33564D57, 640, -480, {}),
                video_stream(7, 0x32564D57, 320, 240, {1, 2, 3, 4})},
               {});
  auto d = open_bytes(file);
  ASSERT_TRUE(d) << d.error().message();
  const auto& h = d->header();
  ASSERT_EQ(h.audio_streams.size(), 4u);
  EXPECT_EQ(h.audio_streams[0].stream_number, 3);
  EXPECT_TRUE(h.audio_streams[0].codec_private.empty());
  EXPECT_EQ(h.audio_streams[0].spread.span, 0);
  // 16000 average bytes per second times 8.
  EXPECT_EQ(h.audio_streams[0].bit_rate, 128000u);
  EXPECT_EQ(h.audio_streams[1].codec_private.size(), 10u);
  EXPECT_EQ(h.audio_streams[1].spread, (AsfSpreadParams{4, 512, 256}));
  EXPECT_EQ(h.audio_streams[2].spread.span, 0);
  EXPECT_EQ(h.audio_streams[3].spread.span, 0);
  ASSERT_EQ(h.video_streams.size(), 2u);
  // The file stores -480; the sign gives only the row order and is dropped from the size.
  EXPECT_EQ(h.video_streams[0].height, 480u);
  EXPECT_EQ(h.video_streams[0].fourcc, 0x33564D57u);
  EXPECT_TRUE(h.video_streams[0].codec_private.empty());
  EXPECT_EQ(h.video_streams[1].codec_private, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(AsfSpread, Descramble) {
  std::vector<uint8_t> in{0, 1, 2, 3, 4, 5, 6, 7};
  // Span 2, packet 4, chunk 1: the input is two rows of four, 0 1 2 3 and 4 5 6 7, and the output
  // reads it column by column. The next two calls return their input as it is: 3 bytes do not fill
  // the 2 x 4 block, and a span of 1 has a single row.
  EXPECT_EQ(descramble_audio_spread({2, 4, 1}, in), (std::vector<uint8_t>{0, 4, 1, 5, 2, 6, 3, 7}));
  EXPECT_EQ(descramble_audio_spread({2, 4, 1}, {1, 2, 3}), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(descramble_audio_spread({1, 4, 1}, in), in);
}

// Holds what a packet test needs for as long as it reads. The demuxer keeps the parse state, while
// the read position belongs to src, so each read_packet call is given src.
struct Reader {
  std::vector<uint8_t> file;
  MemoryByteSource src{file};
  AsfDemuxer demux;
  static Reader open(std::vector<uint8_t> f) {
    // Opening runs on a copy because f itself is moved into the Reader afterwards. Files passed
    // here must open, since the result is used right after the check.
    std::vector<uint8_t> tmp = f;
    MemoryByteSource s(tmp);
    auto d = AsfDemuxer::open(s);
    EXPECT_TRUE(d) << d.error().message();
    Reader r{std::move(f), MemoryByteSource{{}}, std::move(*d)};
    // src starts out empty and is made from r.file only now that the bytes have reached the
    // Reader. It then has to be moved to data_start, or the first read would take the header for a
    // packet.
    r.src = MemoryByteSource(r.file);
    (void)r.src.seek(r.demux.header().data_start);
    return r;
  }
};

// Presentation times count from the preroll: one before it is clamped to 0,
// except after times near the top of 32 bits, where the times have wrapped
// and go on past the top.
TEST(AsfDemuxer, TimesBeforeThePrerollAreClampedUnlessTheyWrapped) {
  AudioSpec a;
  struct Case {
    const char* name;
    std::vector<uint32_t> times;
    std::vector<uint32_t> pts_ms;
  };
  // With a preroll of 3000, the time 2000 is clamped to 0. In the second case 0xFFFFFFF0 - 3000 is
  // 0xFFFFF438, and the following 20 counts as 36 ms later, so it becomes 0xFFFFF45C; clamping it
  // to 0 would make time jump back. Only 3010 lies past the preroll again and gives 10.
  const Case cases[] = {
      {"before the preroll", {2000, 3000, 3040}, {0, 0, 40}},
      {"across the top", {0xFFFFFFF0u, 20, 3010}, {0xFFFFF438u, 0xFFFFF45Cu, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> packets;
    uint8_t number = 0;
    // Each time gets a whole 4-byte object with its own number, so every packet yields exactly one
    // object and one time.
    for (uint32_t t : c.times) packets.push_back(packet(200, {{1, true, number++, 0, 4, t, bytes_of(4, 1)}}));
    Reader r = Reader::open(asf_file({file_properties(200, 0, 3000), audio_stream(a)}, packets));
    std::vector<uint32_t> pts;
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      auto p = r.demux.read_packet(r.src);
      ASSERT_TRUE(p && p->size() == 1u);
      pts.push_back((*p)[0].pts_ms);
    }
    EXPECT_EQ(pts, c.pts_ms);
  }
}

TEST(AsfDemuxer, FragmentedObjectComesOutOnceWhole) {
  AudioSpec a;
  auto obj = bytes_of(2500, 0);
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t off : {0u, 1000u, 2000u}) {
    // The last piece is cut at the object's end and has 500 bytes.
    std::vector<uint8_t> part(obj.begin() + off, obj.begin() + std::min(off + 1000u, 2500u));
    packets.push_back(packet(1100, {{1, false, 5, off, 2500, 3100, part}}));
  }
  Reader r = Reader::open(asf_file({file_properties(1100, 0, 3000), audio_stream(a)}, packets));
  auto p1 = r.demux.read_packet(r.src);
  auto p2 = r.demux.read_packet(r.src);
  auto p3 = r.demux.read_packet(r.src);
  ASSERT_TRUE(p1 && p2 && p3);
  // The first two packets are read without error but leave the object unfinished.
  EXPECT_TRUE(p1->empty());
  EXPECT_TRUE(p2->empty());
  ASSERT_EQ(p3->size(), 1u);
  EXPECT_EQ((*p3)[0].data, obj);
  // 3100 less the preroll of 3000.
  EXPECT_EQ((*p3)[0].pts_ms, 100u);
  EXPECT_TRUE((*p3)[0].key_frame);  // audio objects are key frames
  EXPECT_EQ((*p3)[0].media_object_number, 5u);
  auto end = r.demux.read_packet(r.src);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), WmvError::Kind::EndOfStream);
  // All packets that the Data Object declares were there, so this is a normal end.
  EXPECT_FALSE(r.demux.data_cut_short());
}

// A file cut short inside an object that spans three packets (1000 bytes of
// it per 1100-byte packet, payload data at byte 31 of each packet) hands out
// what arrived, flagged, once; then the end of the stream.
struct CutCase {
  const char* name;
  uint64_t cut;    // bytes of the data kept, from the first packet on
  size_t arrived;  // bytes of the object handed out
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class AsfCutShort : public ::testing::TestWithParam<CutCase> {};

TEST_P(AsfCutShort, ObjectComesOutTruncatedWithWhatArrived) {
  auto obj = bytes_of(2500, 7);
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t off : {0u, 1000u, 2000u}) {
    std::vector<uint8_t> part(obj.begin() + off, obj.begin() + std::min(off + 1000u, 2500u));
    packets.push_back(packet(1100, {{2, true, 9, off, 2500, 40, part}}));
  }
  std::vector<uint8_t> file = asf_file({file_properties(1100)}, packets);
  // Opened only to learn where the packets start, as the cut is counted from there. The Data
  // Object still declares three full packets after the file is shortened.
  Reader whole = Reader::open(file);
  file.resize(whole.demux.header().data_start + GetParam().cut);
  Reader r = Reader::open(file);

  std::vector<AsfPayload> got;
  // Three packets and one read for the end are the most that can be needed. Objects are gathered
  // over all reads, so the test does not depend on which read hands out the cut object.
  for (int i = 0; i < 4; ++i) {
    auto p = r.demux.read_packet(r.src);
    if (!p) {
      EXPECT_EQ(p.error().kind(), WmvError::Kind::EndOfStream);
      break;
    }
    for (auto& x : *p) got.push_back(std::move(x));
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].truncated);
  EXPECT_EQ(got[0].stream_number, 2u);
  EXPECT_EQ(got[0].media_object_number, 9u);
  EXPECT_EQ(got[0].object_size, 2500u);
  EXPECT_TRUE(got[0].key_frame);
  EXPECT_EQ(got[0].data, std::vector<uint8_t>(obj.begin(), obj.begin() + GetParam().arrived));
  // Reading on must repeat the end and not hand out the partial object a second time.
  auto end = r.demux.read_packet(r.src);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), WmvError::Kind::EndOfStream);
  EXPECT_TRUE(r.demux.data_cut_short());

  // The assembler passes it on as it is, still flagged.
  MediaObjectAssembler assembler;
  // The data is shorter than object_size, which would otherwise leave it pending as a fragment.
  auto o = assembler.push(got[0]);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->truncated);
  EXPECT_EQ(o->data.size(), GetParam().arrived);
}

// Each packet carries 1000 object bytes behind 31 bytes of headers. 2200 keeps two packets and
// 2000 bytes; 1100 + 31 + 500 adds half a payload to the first 1000; ten bytes of a packet header
// add nothing. The case name becomes part of the test name, so it may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(AsfDemuxer, AsfCutShort,
                         ::testing::Values(CutCase{"AtAPacketBoundary", 2200, 2000},
                                           CutCase{"InsideAPayload", 1100 + 31 + 500, 1500},
                                           CutCase{"InsideAPacketHeader", 1100 + 10, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsfDemuxer, MissingFirstFragmentDropsTheObject) {
  auto obj = bytes_of(2500, 0);
  std::vector<std::vector<uint8_t>> packets;
  // 1000 + 500 bytes arrive and [0,1000) never does, so neither packet may give an object or an
  // error.
  for (uint32_t off : {1000u, 2000u}) {
    std::vector<uint8_t> part(obj.begin() + off, obj.begin() + std::min(off + 1000u, 2500u));
    packets.push_back(packet(1100, {{2, true, 1, off, 2500, 0, part}}));
  }
  Reader r = Reader::open(asf_file({file_properties(1100)}, packets));
  for (int i = 0; i < 2; ++i) {
    auto p = r.demux.read_packet(r.src);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty());
  }
}

TEST(AsfDemuxer, DuplicatedFragmentWithHoleIsDropped) {
  // [0,1000) twice and [2000,2500): the byte count reaches 2500 but
  // [1000,2000) never arrived.
  auto obj = bytes_of(2500, 0);
  std::vector<uint8_t> a(obj.begin(), obj.begin() + 1000), c(obj.begin() + 2000, obj.end());
  Reader r =
      Reader::open(asf_file({file_properties(1200)}, {packet(1200, {{2, true, 1, 0, 2500, 0, a}}),
                                                      packet(1200, {{2, true, 1, 0, 2500, 0, a}}),
                                                      packet(1200, {{2, true, 1, 2000, 2500, 0, c}})}));
  for (int i = 0; i < 3; ++i) {
    auto p = r.demux.read_packet(r.src);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty()) << "packet " << i;
  }
}

TEST(AsfDemuxer, OutOfOrderFragmentsStillComplete) {
  auto obj = bytes_of(2500, 0);
  std::vector<uint8_t> a(obj.begin(), obj.begin() + 1000), b(obj.begin() + 1000, obj.begin() + 2000),
      c(obj.begin() + 2000, obj.end());
  Reader r =
      Reader::open(asf_file({file_properties(1200)}, {packet(1200, {{2, true, 1, 0, 2500, 0, a}}),
                                                      packet(1200, {{2, true, 1, 2000, 2500, 0, c}}),
                                                      packet(1200, {{2, true, 1, 1000, 2500, 0, b}})}));
  // These two leave [1000,2000) open, so their results are not looked at; the third packet fills
  // the gap.
  r.demux.read_packet(r.src);
  r.demux.read_packet(r.src);
  auto p = r.demux.read_packet(r.src);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].data, obj);
}

TEST(AsfDemuxer, PacketFlagsAfterErrorCorrectionAndZeroLength) {
  // 0x82 00 00, then flags with an explicit u8 packet length of 0: no objects, no error.
  std::vector<uint8_t> pk{0x82, 0x00, 0x00, 0x20, 0x5D, 0x00};
  pk.resize(64, 0);
  Reader r = Reader::open(asf_file({file_properties(64)}, {pk}));
  auto p = r.demux.read_packet(r.src);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
}

TEST(AsfDemuxer, TruncatedLengthFieldIsAnError) {
  // A packet of 4 bytes whose flags ask for a u32 packet length.
  std::vector<uint8_t> pk{0x60, 0x5D, 0x00, 0x00};
  // 0x60 has no error-correction bit and asks for a four-byte length. After the two flag bytes
  // only two bytes remain.
  Reader r = Reader::open(asf_file({file_properties(4)}, {pk}));
  auto p = r.demux.read_packet(r.src);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "Invalid data: ASF packet truncated");
}

TEST(AsfDemuxer, CompressedPayloadThenNormalPayload) {
  // Single packet, multiple payloads: a compressed payload (replicated length
  // 1, pts 1000 in the offset field, delta 40) with sub-payloads of 10 and 20
  // bytes, then a whole 5-byte object.
  std::vector<uint8_t> pk{0x82, 0x00, 0x00, 0x01 | (2 << 3), 0x01 | (3 << 2) | (1 << 4)};
  size_t pad_at = pk.size();
  put_le(pk, 0, 2);
  put_le(pk, 0, 6);
  pk.push_back(2 | (2 << 6));
  pk.push_back(0x01);  // stream 1
  pk.push_back(9);     // object number
  // In a compressed payload this field holds the presentation time, and the sub-payloads are whole
  // objects.
  put_le(pk, 1000, 4);
  pk.push_back(1);   // replicated length 1
  pk.push_back(40);  // delta
  // The payload length includes the size byte before each sub-payload: 1 + 10 + 1 + 20 = 32.
  put_le(pk, 32, 2);
  pk.push_back(10);
  auto s1 = bytes_of(10, 1);
  pk.insert(pk.end(), s1.begin(), s1.end());
  pk.push_back(20);
  auto s2 = bytes_of(20, 50);
  pk.insert(pk.end(), s2.begin(), s2.end());
  pk.push_back(0x02);  // stream 2
  pk.push_back(3);
  put_le(pk, 0, 4);
  pk.push_back(8);
  put_le(pk, 5, 4);
  put_le(pk, 2000, 4);
  put_le(pk, 5, 2);
  auto s3 = bytes_of(5, 90);
  pk.insert(pk.end(), s3.begin(), s3.end());
  const size_t size = 128;
  // Only the low byte of the u16 padding is set, which is enough while the padding is below 256;
  // here it is 128 - 78 = 50.
  pk[pad_at] = static_cast<uint8_t>(size - pk.size());
  pk.resize(size, 0);
  Reader r = Reader::open(asf_file({file_properties(size)}, {pk}));
  auto p = r.demux.read_packet(r.src);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ((*p)[0].data, s1);
  EXPECT_EQ((*p)[1].data, s2);
  // The first sub-payload has the time 1000 and each later one adds the delta, so the second has
  // 1040.
  EXPECT_EQ((*p)[1].pts_ms - (*p)[0].pts_ms, 40u);
  // The stream byte 0x01 has no key bit, yet sub-payloads of a compressed payload are expected to
  // come out as key frames.
  EXPECT_TRUE((*p)[0].key_frame && (*p)[1].key_frame);
  EXPECT_EQ((*p)[2].data, s3);
  EXPECT_EQ((*p)[2].pts_ms, 2000u);
}

TEST(AsfDemuxer, BytesAfterTheDataObjectAreNotPackets) {
  auto file = asf_file({file_properties(64)}, {});
  // An index object behind the Data Object.
  auto idx = object(kOtherGuid, std::vector<uint8_t>(100, 0x82));
  // The index object is 124 bytes long, enough for a 64-byte packet, and lies exactly where the
  // first packet would. Only the Data Object's size tells the reader to stop.
  file.insert(file.end(), idx.begin(), idx.end());
  Reader r = Reader::open(file);
  auto p = r.demux.read_packet(r.src);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), WmvError::Kind::EndOfStream);
  EXPECT_FALSE(r.demux.data_cut_short());
}

TEST(AsfDemuxer, HugeObjectSizeAllocatesNothing) {
  // Ten bytes arrive of an object declared almost 4 GiB long. Reserving the declared size on the
  // first fragment would take that much memory for a 128-byte packet.
  Reader r = Reader::open(
      asf_file({file_properties(128)}, {packet(128, {{2, true, 1, 0, 0xFFFFFFF0u, 0, bytes_of(10, 0)}})}));
  auto p = r.demux.read_packet(r.src);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->empty());
}

TEST(AsfDemuxer, PayloadWithoutReplicatedDataIsWholeOnlyAtOffsetZero) {
  // Two payloads without replicated data (RL = 0): one at offset 0 comes out
  // as a whole object; one claiming offset 100 is a fragment of an unknown
  // object and is dropped.
  std::vector<uint8_t> pk{0x82, 0x00, 0x00, 0x01 | (2 << 3), 0x01 | (3 << 2) | (1 << 4)};
  size_t pad_at = pk.size();
  put_le(pk, 0, 2);
  put_le(pk, 0, 6);
  pk.push_back(2 | (2 << 6));
  for (uint32_t offset : {0u, 100u}) {
    pk.push_back(0x83);  // key, stream 3
    pk.push_back(4);
    put_le(pk, offset, 4);
    // Without replicated data the object size is unknown, so only the offset can tell a whole
    // object from a fragment.
    pk.push_back(0);  // no replicated data
    put_le(pk, 6, 2);
    auto d = bytes_of(6, static_cast<uint8_t>(offset));
    pk.insert(pk.end(), d.begin(), d.end());
  }
  const size_t size = 96;
  // 14 bytes of packet header and two payloads of 9 + 6 bytes make 44, so the padding is 52 and
  // fits the low byte.
  pk[pad_at] = static_cast<uint8_t>(size - pk.size());
  pk.resize(size, 0);
  Reader r = Reader::open(asf_file({file_properties(size)}, {pk}));
  auto p = r.demux.read_packet(r.src);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].data, bytes_of(6, 0));
  EXPECT_TRUE((*p)[0].key_frame);
  EXPECT_EQ((*p)[0].stream_number, 3);
}

TEST(AsfDemuxer, ShortTrailingHeaderBytesAreIgnored) {
  // The ten zero bytes are counted as a second child but are too few for a GUID and a size, so the
  // header walk has to end there without an error.
  auto file = asf_file({file_properties(64), std::vector<uint8_t>(10, 0)}, {});
  auto d = open_bytes(file);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->header().max_packet_size, 64u);
}

}  // namespace
}  // namespace wmv
