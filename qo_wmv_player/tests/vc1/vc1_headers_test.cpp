// VC-1 sequence header, entry point, start codes, picture header and
// bitplane decoding.
#include <gtest/gtest.h>

#include "bit_writer.hpp"
#include "vc1/vc1_bitplane.hpp"
#include "vc1/vc1_picture_header.hpp"
#include "vc1/vc1_sequence_header.hpp"

namespace wmv {
namespace {

using test::BitWriter;

// Checks the VC-1 header parsers and the bitplane decoder against small hand-built bitstreams.
// Each test feeds bytes to one parser and checks either the decoded fields or the exact refusal.
// Streams come from literal byte arrays or from BitWriter, and field order matters, because one
// missing or extra bit shifts every field after it. StructC holds the adjustable values that
// struct_c packs into a WMV3 sequence header, while simple_seq supplies the sequence settings that
// the picture header parser depends on. Its defaults parse without a payload because res_fasttx is
// 1.
struct StructC {
  unsigned profile = 1, frmrtq = 0, loopfilter = 0, res_x8 = 0, multires = 0, res_fasttx = 1, fastuvmc = 0,
           extended_mv = 0, dquant = 0, vstransform = 0, overlap = 0, rangered = 0, maxb = 0, quantizer = 0,
           finterp = 0, rtm = 1;
};

// Packs the fields most significant first into exactly 32 bits, four bytes. The literal zeros are
// fields the tests keep clear, and they must stay so that later fields keep their positions. With
// payload set, 16 more bits follow, giving six bytes.
std::vector<uint8_t> struct_c(const StructC& c, bool payload = false) {
  BitWriter w;
  w.put(c.profile, 2).put(0, 1).put(0, 1).put(c.frmrtq, 3).put(0, 5).put(c.loopfilter, 1).put(c.res_x8, 1);
  w.put(c.multires, 1).put(c.res_fasttx, 1).put(c.fastuvmc, 1).put(c.extended_mv, 1).put(c.dquant, 2);
  w.put(c.vstransform, 1).put(0, 1).put(c.overlap, 1).put(0, 1).put(c.rangered, 1).put(c.maxb, 3);
  w.put(c.quantizer, 2).put(c.finterp, 1).put(c.rtm, 1);
  if (payload) w.put(0, 16);
  return w.bytes();
}

TEST(Vc1SequenceHeader, StructCFieldsAndFrameRates) {
  StructC c;
  c.loopfilter = 1;
  c.overlap = 1;
  c.maxb = 2;
  // The rate code selects a fraction: 5 gives 24000/1001, while 6 and 7 below give 24 and 30.
  c.frmrtq = 5;
  auto seq = parse_wmv3_sequence_header(struct_c(c));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->profile, Vc1Profile::Main);
  EXPECT_TRUE(seq->loopfilter);
  EXPECT_TRUE(seq->overlap);
  EXPECT_EQ(seq->max_b_frames, 2);
  EXPECT_EQ(seq->frame_rate_num, 24000u);
  EXPECT_EQ(seq->frame_rate_den, 1001u);
  c.frmrtq = 6;
  EXPECT_EQ(parse_wmv3_sequence_header(struct_c(c))->frame_rate_num, 24u);
  c.frmrtq = 7;
  EXPECT_EQ(parse_wmv3_sequence_header(struct_c(c))->frame_rate_num, 30u);
}

TEST(Vc1SequenceHeader, StructCRefusals) {
  // One byte short of the 32-bit header, so the length is refused before any field matters.
  const std::vector<uint8_t> three{0x4e, 0x21, 0x1a};
  EXPECT_EQ(parse_wmv3_sequence_header(three).error().text(), "VC-1 sequence header too short");
  // 0xA0 is 1010 0000: the top two bits give profile 2, Complex. The third bit is set too, the
  // same bit that alone triggers the Y411 refusal below, so this also fixes that the profile is
  // reported first.
  const std::vector<uint8_t> complex{0xA0, 0, 0, 0};
  EXPECT_EQ(parse_wmv3_sequence_header(complex).error(),
            WmvError::unsupported("WMV3 Complex profile is not supported by the native decoder"));
  const std::vector<uint8_t> y411{0x20, 0, 0, 0};
  EXPECT_EQ(parse_wmv3_sequence_header(y411).error().text(), "VC-1 old interlaced Y411 mode is unsupported");
  StructC c;
  // A clear RES_FASTTX makes the parser expect more data after the 32 bits. The same header fails
  // without the payload and parses once 16 zero bits are appended.
  c.res_fasttx = 0;
  EXPECT_EQ(parse_wmv3_sequence_header(struct_c(c)).error().text(), "truncated VC-1 RES_FASTTX_PAYLOAD");
  EXPECT_TRUE(parse_wmv3_sequence_header(struct_c(c, true)));
}

TEST(Vc1SequenceHeader, Wvc1ExtradataFromSample) {
  // A byte precedes the first 00 00 01 start code, so the parser has to search for the sequence
  // header and cannot assume that it begins at offset 0.
  const std::vector<uint8_t> extradata{0x25, 0x00, 0x00, 0x01, 0x0f, 0xc3, 0x82, 0x09, 0xf0, 0x59, 0x8a,
                                       0x09, 0xf8, 0x16, 0x68, 0x04, 0x50, 0x80, 0x06, 0x1a, 0x3d, 0x08,
                                       0xc0, 0x00, 0x00, 0x01, 0x0e, 0x5a, 0x47, 0xf8, 0x40};
  auto seq = parse_wvc1_extradata(extradata);
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(seq->profile, Vc1Profile::Advanced);
  EXPECT_EQ(seq->max_b_frames, 7);
  EXPECT_TRUE(seq->res_rtm_flag);
  EXPECT_EQ(seq->coded_width, 320u);
  EXPECT_EQ(seq->coded_height, 180u);
  EXPECT_FALSE(seq->interlace);
}

TEST(Vc1SequenceHeader, Wvc1ExtradataMissingParts) {
  const std::vector<uint8_t> none{1, 2, 3, 4, 5};
  EXPECT_EQ(parse_wvc1_extradata(none).error().text(), "WVC1 extradata has no VC-1 sequence header");
  const std::vector<uint8_t> seq_only{0x00, 0x00, 0x01, 0x0f, 0xc3, 0x82, 0x09, 0xf0};
  EXPECT_EQ(parse_wvc1_extradata(seq_only).error().text(), "WVC1 extradata has no VC-1 entry point");
  // Both start codes are present, so only the profile can fail: 0x40 begins with bits 01, which is
  // Main.
  const std::vector<uint8_t> main_profile{0x00, 0x00, 0x01, 0x0f, 0x40, 0x00, 0x00, 0x01, 0x0e, 0x00};
  EXPECT_EQ(parse_wvc1_extradata(main_profile).error().text(),
            "WVC1 sequence header is not Advanced Profile: Main");
}

TEST(Vc1SequenceHeader, StartCodesAndUnescaping) {
  // The 03 after two zeros is dropped only when a byte of 3 or less follows. Here 01 follows, so
  // it goes; in b the next byte is 04, and in c nothing follows, so both come back unchanged.
  const std::vector<uint8_t> a{0x00, 0x00, 0x03, 0x01, 0x07};
  EXPECT_EQ(unescape_vc1(a), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x07}));
  const std::vector<uint8_t> b{0x00, 0x00, 0x03, 0x04};
  EXPECT_EQ(unescape_vc1(b), b);
  const std::vector<uint8_t> c{0x09, 0x00, 0x00, 0x03};
  EXPECT_EQ(unescape_vc1(c), c);
  // A start code needs its suffix byte: 00 00 01 at the very end does not count.
  const std::vector<uint8_t> d{0x00, 0x00, 0x01};
  EXPECT_EQ(find_start_code(d, 0), std::nullopt);
  const std::vector<uint8_t> e{0x07, 0x00, 0x00, 0x01, 0x0d};
  EXPECT_EQ(find_start_code(e, 0), 1u);
  // The prefix begins at offset 1, so a search from offset 2 has already passed it.
  EXPECT_EQ(find_start_code(e, 2), std::nullopt);
}

TEST(Vc1FieldReaders, TruncationNamesTheField) {
  const std::vector<uint8_t> one{0xF0};
  // Starting at bit 4 leaves four readable bits, so a five-bit read must fail and name the field
  // passed in.
  VideoBitReader br(one, 4);
  EXPECT_EQ(read_field_bits(br, 5, "MVTAB").error().text(), "truncated VC-1 MVTAB");
  VideoBitReader br2(one, 4);
  // Reads the low half of 0xF0, hence 0; a reader that ignored the start offset would return 15.
  // It also uses up the data, so the next one-bit read fails.
  EXPECT_EQ(*read_field_bits(br2, 4, "MVTAB"), 0u);
  EXPECT_FALSE(read_field_bit(br2, "X"));
  const std::vector<uint8_t> unary{0b00010000};
  // Counts the bits before the stop bit 1, up to four: 0001 gives 3.
  VideoBitReader br3(unary);
  EXPECT_EQ(*read_field_unary(br3, 1, 4, "MVMODE"), 3);
}

// With quantizer 0, PQINDEX alone settles both the step size and whether the quantizer is uniform,
// so the streams carry no separate quantizer bit.
Vc1SequenceHeader simple_seq() {
  Vc1SequenceHeader s;
  s.profile = Vc1Profile::Simple;
  s.quantizer = 0;
  return s;
}

TEST(Vc1PictureHeader, SimpleProfileTypesAndQuantizer) {
  auto seq = simple_seq();
  // FRMCNT 00, PTYPE 1 (P), PQINDEX 9 -> PQUANT 6, no HALFQP, non-uniform.
  BitWriter p;
  p.bits("00 1 01001").bits("1").bits("1").bits("00 00").bits("0").bits("0");
  p.put(0, 16);
  auto h = parse_vc1_picture_header(p.bytes(), seq, 0, 1, 1);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->ptype, PictureType::P);
  EXPECT_EQ(h->pquant, 6);
  EXPECT_FALSE(h->pquantizer);
  // I picture: 0x00 -> PTYPE 0, then BF (7 bits), PQINDEX 8 (uniform, HALFQP read).
  BitWriter i;
  // PQINDEX 8 is the last value followed by a HALFQP bit; the P picture above uses 9 and has none.
  // The trailing zeros keep the parser from running out of data.
  i.bits("00 0").put(0, 7).put(8, 5).bits("1").bits("0 0 0").put(0, 8);
  auto hi = parse_vc1_picture_header(i.bytes(), seq, 0, 1, 1);
  ASSERT_TRUE(hi) << hi.error().message();
  EXPECT_EQ(hi->ptype, PictureType::I);
  EXPECT_EQ(hi->pquant, 8);
  EXPECT_TRUE(hi->halfqp);
  EXPECT_TRUE(hi->pquantizer);
}

TEST(Vc1PictureHeader, BfractionAndRefusals) {
  auto seq = simple_seq();
  seq.max_b_frames = 1;
  BitWriter bi;  // PTYPE 00 (B), BFRACTION 1111111 -> BI, BF, PQINDEX 5
  bi.bits("00 0 0 111 1111").put(0, 7).put(5, 5).bits("0").bits("0 0 0").put(0, 8);
  auto h = parse_vc1_picture_header(bi.bytes(), seq, 0, 1, 1);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->ptype, PictureType::BI);
  EXPECT_EQ(h->bfraction_num, 0u);
  BitWriter bad;
  // Differs from the BI code only in the last bit, 1111110, which stands for no fraction and is
  // refused.
  bad.bits("00 0 0 111 1110").put(0, 16);
  EXPECT_EQ(parse_vc1_picture_header(bad.bytes(), seq, 0, 1, 1).error().text(), "invalid VC-1 BFRACTION");
  BitWriter zero;
  // Uses a fresh simple_seq without B pictures, so PTYPE is the single bit 1 and the five zeros
  // are PQINDEX.
  zero.bits("00 1 00000").put(0, 16);
  EXPECT_EQ(parse_vc1_picture_header(zero.bytes(), simple_seq(), 0, 1, 1).error().text(),
            "VC-1 PQINDEX is zero");
  auto x8 = simple_seq();
  x8.res_x8 = true;
  BitWriter xi;
  // PQINDEX 10 carries no HALFQP, so the set bit after it is read as the X8 flag.
  xi.bits("00 0").put(0, 7).put(10, 5).bits("1").put(0, 8);
  EXPECT_EQ(parse_vc1_picture_header(xi.bytes(), x8, 0, 1, 1).error(),
            WmvError::unsupported("VC-1 X8 intra coding"));
}

TEST(Vc1PictureHeader, AdvancedSkippedAndVopdquant) {
  Vc1SequenceHeader adv;
  adv.profile = Vc1Profile::Advanced;
  // The four leading ones are the whole header of a skipped picture, hence header_bits 4. The 7
  // passed below comes back as the timestamp.
  const std::vector<uint8_t> skipped{0xF0};
  auto h = parse_vc1_picture_header(skipped, adv, 7, 1, 1);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ptype, PictureType::Skipped);
  EXPECT_EQ(h->header_bits, 4u);
  EXPECT_EQ(h->pts_ms, 7u);
  adv.interlace = true;
  EXPECT_EQ(parse_vc1_picture_header(skipped, adv, 0, 1, 1).error().kind(), WmvError::Kind::Unsupported);

  BitWriter dq;  // DQUANTFRM 1, DQPROFILE 3, DQBILEVEL 0: nothing more
  dq.bits("1 11 0");
  // Kept in a named variable so that the bytes outlive the reader.
  auto bytes = dq.bytes();
  VideoBitReader br(bytes);
  auto p = parse_vc1_vopdquant(br, 1, 10);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->dquantfrm);
  EXPECT_EQ(p->dqprofile, 3);
  EXPECT_EQ(p->altpquant, 0);
  BitWriter dq2;  // DQUANT 2: PQDIFF 7 then ABSPQ 21
  // PQDIFF 7 is an escape: the next five bits, 10101, are the alternative quantizer itself, 21,
  // and are not added to the picture quantizer 10.
  dq2.bits("111 10101");
  auto bytes2 = dq2.bytes();
  VideoBitReader br2(bytes2);
  EXPECT_EQ(parse_vc1_vopdquant(br2, 2, 10)->altpquant, 21);
}

// The extra zero byte lets a decoder read past the written bits without hitting the end, so these
// streams cannot test truncation.
std::vector<uint8_t> bits_of(const std::string& s) {
  BitWriter w;
  w.bits(s);
  auto b = w.bytes();
  b.push_back(0);
  return b;
}

TEST(Vc1Bitplane, RawNorm2AndDiff2) {
  // INVERT 0 and then mode 0000, raw: the plane is only marked, as its flags are not stored here.
  auto raw = bits_of("0 0000");
  VideoBitReader br(raw);
  auto p = decode_vc1_bitplane(br, 3, 2);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->raw);
  // Norm-2 1x1: one direct bit, no pair symbol.
  auto n2 = bits_of("0 10 1");
  VideoBitReader br2(n2);
  auto p2 = decode_vc1_bitplane(br2, 1, 1);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->bits, std::vector<uint8_t>{1});
  // One INVERT bit, two mode bits and one flag make four; a higher count would mean a pair symbol
  // was read as well.
  EXPECT_EQ(br2.bit_position(), 4u);
  // INVERT with all-zero Diff-2 and Norm-2 symbols yields all ones.
  auto d2 = bits_of("1 001 0 0");
  VideoBitReader br3(d2);
  EXPECT_EQ(decode_vc1_bitplane(br3, 2, 2)->bits, std::vector<uint8_t>(4, 1));
  auto i2 = bits_of("1 10 0 0");
  VideoBitReader br4(i2);
  EXPECT_EQ(decode_vc1_bitplane(br4, 2, 2)->bits, std::vector<uint8_t>(4, 1));
}

TEST(Vc1Bitplane, Norm6TilingAndTruncation) {
  // 4x3: two 2x3 tiles, no residual. Tile codes: value 63 (000111) and 0 (1).
  auto t = bits_of("0 11 000111 1");
  VideoBitReader br(t);
  auto p = decode_vc1_bitplane(br, 4, 3);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bits, (std::vector<uint8_t>{1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}));
  // 2x5: no tiles, column-skip over both columns (bits 1 + five ones, then 0).
  auto c = bits_of("0 11 1 11111 0");
  VideoBitReader br2(c);
  auto p2 = decode_vc1_bitplane(br2, 2, 5);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->bits, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
  // Cut off inside a column-skip column: Colskip over a 2x12 plane whose
  // data ends after three of the first column's twelve bits.
  BitWriter w;
  // INVERT, three mode bits, the column flag and three data bits fill exactly one byte. The
  // one-byte span below keeps any padding from standing in for the lost bits.
  w.bits("0 011 1 111");
  auto bytes = w.bytes();
  VideoBitReader br4(std::span<const uint8_t>(bytes.data(), 1), 0);
  EXPECT_FALSE(decode_vc1_bitplane(br4, 2, 12));
}

}  // namespace
}  // namespace wmv
