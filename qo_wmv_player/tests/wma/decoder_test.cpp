// WMA v1/v2 set-up rules and the packet layer on small synthetic streams.
#include "api/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wma/decoder.hpp"

namespace wmv {
namespace {

// Defaults to a nonzero packet size, because a stream with block_align 0 is refused by create.
// Private data is passed as raw bytes so that each test can set the flag bytes itself.
AsfAudioStream stream(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t bit_rate,
                      std::vector<uint8_t> cp, uint16_t block_align = 1487) {
  AsfAudioStream s;
  s.format_tag = tag;
  s.channels = channels;
  s.sample_rate = rate;
  s.bit_rate = bit_rate;
  s.block_align = block_align;
  s.codec_private = std::move(cp);
  return s;
}

// Reports a failed set-up with its message and then returns null, so callers must follow with
// ASSERT_TRUE(d) before they use the pointer. The message is read only when the expectation fails,
// since a successful result holds no error.
std::unique_ptr<WmaV1V2Decoder> make(const AsfAudioStream& s) {
  auto d = WmaV1V2Decoder::create(s);
  EXPECT_TRUE(d) << d.error().message();
  return d ? std::move(*d) : nullptr;
}

TEST(WmaSetup, StereoHighRateVariableBlocks) {
  // In v2 private data the flags sit in bytes 4 and 5, low byte first. 0x0F sets the bits for
  // exponent VLC (1), bit reservoir (2) and variable blocks (4), which the expectations below
  // check one by one.
  auto d = make(stream(0x161, 2, 44100, 128000, {0, 0, 0, 0, 0x0F, 0}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frame_len_bits(), 11);
  EXPECT_TRUE(d->use_variable_block_len());
  EXPECT_TRUE(d->use_exp_vlc());
  EXPECT_TRUE(d->use_bit_reservoir());
  EXPECT_EQ(d->nb_block_sizes(), 5);
  // With the stereo factor 1.6 the bits per sample come to 1.6 * 128000 / 88200 = 2.32, far above
  // the 0.8 at which the 22050 Hz test below expects noise coding.
  EXPECT_FALSE(d->use_noise_coding());
  EXPECT_EQ(d->coef_table_pair(), 2);
  EXPECT_EQ(d->coefs_end(0), 1864);
  // The index counts halvings of the 2048-sample frame, so index 4 is the 128-sample block and its
  // coefficient limit is 1864 >> 4 = 116.
  EXPECT_EQ(d->coefs_end(4), 1864 >> 4);
  // Fixed 44.1 kHz band tables for block lengths 128, 256, 512.
  EXPECT_EQ(d->exponent_bands(4).size(), 12u);
  EXPECT_EQ(d->exponent_bands(2).size(), 17u);
}

TEST(WmaSetup, Flag0x000DDisablesVariableBlocks) {
  // 0x0D still contains bit 4, which otherwise asks for variable blocks, yet this exact value must
  // give one fixed block size.
  auto d = make(stream(0x161, 2, 44100, 128000, {0, 0, 0, 0, 0x0D, 0x00, 0, 0}));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->use_variable_block_len());
  EXPECT_EQ(d->nb_block_sizes(), 1);
}

// The length depends on version as well as rate: 32000 Hz gives 1024 samples in v1 but 2048 in v2.
// The empty private data also shows that create accepts a stream without flag bytes.
TEST(WmaSetup, FrameLengthByVersionAndRate) {
  struct Case {
    uint16_t tag;
    uint32_t rate;
    int bits;
  } cases[] = {{0x160, 32000, 10}, {0x161, 32000, 11}, {0x161, 16000, 9},
               {0x161, 22050, 10}, {0x160, 44100, 11}, {0x161, 8000, 9}};
  for (const auto& c : cases) {
    auto d = make(stream(c.tag, 1, c.rate, 64000, {}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->frame_len_bits(), c.bits) << c.tag << " " << c.rate;
  }
}

TEST(WmaSetup, LowRate22050UsesNoiseCoding) {
  // bps1 = 1.6 * 22050 / (2 * 22050) = 0.8.
  auto d = make(stream(0x161, 2, 22050, 22050, {0, 0, 0, 0, 1, 0}));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->use_noise_coding());
  EXPECT_FLOAT_EQ(d->high_freq(), 11025.0f * 0.7f);
  EXPECT_EQ(d->coef_table_pair(), 2);
  EXPECT_FLOAT_EQ(d->noise_mult(), 0.02f);
  const float m = 0.02f * 8.0654899e-10f;
  EXPECT_FLOAT_EQ(d->noise_table()[0], 314160.0f * m);
  // The generator works in 32-bit unsigned arithmetic and its result is then read as signed. The
  // product wraps to 4206910929, which is -88056367 as an int32_t, so the second noise value is
  // negative. Signed multiplication here would overflow.
  const uint32_t s1 = 314160u * 314159u + 1u;
  EXPECT_FLOAT_EQ(d->noise_table()[1], static_cast<float>(static_cast<int32_t>(s1)) * m);
  // High bands lie between high_band_start and coefs_end.
  int sum = 0;
  for (auto w : d->exponent_high_bands(0)) sum += w;
  EXPECT_EQ(sum, d->coefs_end(0) - d->high_band_start(0));
}

TEST(WmaSetup, Version1BarkBands) {
  // Version 1 carries its flags two bytes earlier than version 2, so the 1 stands at index 2 and
  // four bytes are enough.
  auto d = make(stream(0x160, 1, 44100, 128000, {0, 0, 1, 0}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->coefs_start(), 3);
  auto bands = d->exponent_bands(0);
  // (2 * 2048 * 100 + 22050) / 44100 = 9; the bands end at the block length.
  ASSERT_FALSE(bands.empty());
  EXPECT_EQ(bands[0], 9);
  int sum = 0;
  for (auto b : bands) sum += b;
  EXPECT_EQ(sum, 2048);
}

// Each case spoils one parameter of an otherwise valid stream, so the expected message belongs to
// that check. The text is compared in full, including the prefix that depends on the error kind.
TEST(WmaSetup, Errors) {
  struct Case {
    AsfAudioStream s;
    WmvError::Kind kind;
    const char* text;
  } cases[] = {
      {stream(0x162, 2, 44100, 64000, {}), WmvError::Kind::Unsupported,
       "Unsupported feature: unsupported WMA format tag: 0x162"},
      {stream(0x161, 2, 44100, 64000, {}, 0), WmvError::Kind::InvalidData,
       "Invalid data: block_align is not set"},
      {stream(0x161, 3, 44100, 64000, {}), WmvError::Kind::InvalidData,
       "Invalid data: only mono/stereo supported"},
      {stream(0x161, 0, 44100, 64000, {}), WmvError::Kind::InvalidData,
       "Invalid data: only mono/stereo supported"},
      {stream(0x161, 2, 50001, 64000, {}), WmvError::Kind::InvalidData, "Invalid data: invalid audio params"},
      {stream(0x161, 2, 0, 64000, {}), WmvError::Kind::InvalidData, "Invalid data: invalid audio params"},
      {stream(0x161, 2, 44100, 0, {}), WmvError::Kind::InvalidData, "Invalid data: invalid audio params"},
  };
  for (const auto& c : cases) {
    auto d = WmaV1V2Decoder::create(c.s);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), c.kind);
    EXPECT_EQ(d.error().message(), c.text);
  }
  // 50000 Hz is the highest accepted rate; 50001 in the table above is the first one refused.
  EXPECT_TRUE(WmaV1V2Decoder::create(stream(0x161, 2, 50000, 64000, {})));
}

// A stereo v2 stream without reservoir whose one-byte packets are whole
// frames: 0x00 = no channel coded (a silent frame), 0x60 = both channels
// coded but no room for the gain ("total_gain overread").
std::unique_ptr<WmaV1V2Decoder> one_byte_packets() {
  // Flag value 1 leaves the reservoir bit clear, so each one-byte packet is decoded by itself. In
  // 0x60 the leading bits are 0 (no mid/side), 1 and 1 (both channels coded), which leaves five
  // bits where the gain needs seven.
  return make(stream(0x161, 2, 44100, 128000, {0, 0, 0, 0, 1, 0}, 1));
}

// Counts samples over all channels. An error and a call without output both give 0, so callers
// check the result first where the difference matters.
size_t total(const WmvResult<std::optional<DecodedAudio>>& r) { return r && *r ? (*r)->samples.size() : 0; }

TEST(WmaPackets, StartDelayThenFramesAndPts) {
  auto d = one_byte_packets();
  ASSERT_TRUE(d);
  // The first two frames are the transform delay: nothing comes out.
  auto first = d->decode_packet(std::vector<uint8_t>{0, 0}, 5);
  // Success without a value means that the input was accepted but produced no sound yet; it is
  // distinct from an error.
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto r = d->decode_packet(std::vector<uint8_t>{0, 0, 0}, 77);
  ASSERT_TRUE(r && *r);
  // The delay was used up by the first call, so three packets now yield three full frames, each
  // 2048 samples for two channels. The pts is that of this call, as nothing was left waiting from
  // the earlier one.
  EXPECT_EQ((*r)->samples.size(), 3u * 2048 * 2);
  EXPECT_EQ((*r)->pts, 77u);
  EXPECT_EQ((*r)->channels, 2);
  EXPECT_EQ((*r)->sample_rate, 44100u);
}

TEST(WmaPackets, PartialPacketWaitsAndKeepsItsPts) {
  auto d = make(stream(0x161, 1, 44100, 128000, {0, 0, 0, 0, 1, 0}, 4));
  ASSERT_TRUE(d);
  // Start delay. Regression (fuzzer, UBSan): a mono call whose frames all fall
  // in the delay once copied zero samples from a null output pointer.
  ASSERT_TRUE(d->decode_packet(std::vector<uint8_t>(8, 0), 1));
  auto a = d->decode_packet(std::vector<uint8_t>(10, 0), 100);  // 2.5 packets
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->samples.size(), 2u * 2048);
  // Two bytes were left over from the call before, and these two make up the four-byte packet. Its
  // frame takes pts 100, the time of the call in which the packet began, not 200.
  auto b = d->decode_packet(std::vector<uint8_t>(2, 0), 200);  // completes the half packet
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->samples.size(), 2048u);
  EXPECT_EQ((*b)->pts, 100u);
}

TEST(WmaPackets, BadPacketKeepsTheOthers) {
  auto d = one_byte_packets();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->decode_packet(std::vector<uint8_t>{0, 0}, 0));
  // The middle packet fails, but the frames on either side are still delivered and the call as a
  // whole succeeds. An error is returned only when no packet of the call gives a frame, as in the
  // next call.
  auto r = d->decode_packet(std::vector<uint8_t>{0, 0x60, 0}, 10);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->samples.size(), 2u * 2048 * 2);
  auto bad = d->decode_packet(std::vector<uint8_t>{0x60}, 20);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid data: total_gain overread");
  // And decoding goes on.
  EXPECT_EQ(total(d->decode_packet(std::vector<uint8_t>{0}, 30)), 2048u * 2);
}

TEST(WmaPackets, FlushOnceThenRefuseData) {
  auto d = one_byte_packets();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->decode_packet(std::vector<uint8_t>{0, 0, 0}, 0));
  // An empty packet is the flush request. It releases one last frame still held for the overlap,
  // stamped with the pts of the flush call. A repeated flush succeeds without output, while new
  // data after it is an error.
  auto tail = d->decode_packet({}, 99);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->samples.size(), 2048u * 2);
  EXPECT_EQ((*tail)->pts, 99u);
  auto again = d->decode_packet({}, 100);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto data = d->decode_packet(std::vector<uint8_t>{0}, 101);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "Invalid data: WMAv1/2 data supplied after decoder flush");
}

TEST(WmaPackets, FlushOfAnUnfedDecoderGivesNothing) {
  // Its one tail frame lies inside the start-up delay.
  auto d = one_byte_packets();
  ASSERT_TRUE(d);
  auto tail = d->decode_packet({}, 5);
  ASSERT_TRUE(tail);
  EXPECT_FALSE(*tail);
}

TEST(WmaPackets, SuperframesAndTheReservoir) {
  // Mono, reservoir on, 64-byte packets. Header byte 0x01: frame count 1 with
  // an empty reservoir = no frame completes here (the packet goes to the
  // reservoir); 0x02 afterwards: the reservoir frame plus one more.
  auto d = make(stream(0x161, 1, 44100, 128000, {0, 0, 0, 0, 2, 0}, 64));
  ASSERT_TRUE(d);
  std::vector<uint8_t> p1(64, 0), p2(64, 0);
  p1[0] = 0x01;
  p2[0] = 0x02;
  auto r1 = d->decode_packet(p1, 0);
  ASSERT_TRUE(r1);
  EXPECT_FALSE(*r1);
  size_t samples = 0;
  // Each p2 completes two frames. The first call spends both on the start-up delay and adds 0, the
  // other two add 4096 samples each, 8192 in total.
  for (int i = 0; i < 3; ++i) {
    auto r = d->decode_packet(p2, 10);
    ASSERT_TRUE(r) << r.error().message();
    samples += total(r);
  }
  EXPECT_EQ(samples, (6u - 2u) * 2048);  // six frames, two of them the start-up delay
}

TEST(WmaPackets, HeaderOnlySuperframeFails) {
  auto d = make(stream(0x161, 1, 44100, 128000, {0, 0, 0, 0, 2, 0}, 1));
  ASSERT_TRUE(d);
  // A count of 0 with an empty reservoir is reduced by one to -1, and the one-byte packet has no
  // bits left after its header. Both numbers appear in the message.
  auto r = d->decode_packet(std::vector<uint8_t>{0x00}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid data: nb_frames is -1 bits left 0");
}

TEST(WmaDispatch, KindsAndFlush) {
  EXPECT_EQ(audio_kind_for(0x160), AudioKind::V1V2);
  EXPECT_EQ(audio_kind_for(0x162), AudioKind::Pro);
  EXPECT_FALSE(audio_kind_for(0x55));
  // The codes are read as little-endian characters: bytes 57 4D 56 31 spell "WMV1". Upper and
  // lower case are both accepted, and the first two codes share one decoder kind.
  EXPECT_EQ(video_kind_for(0x31564D57), VideoKind::Wmv2);  // "WMV1"
  EXPECT_EQ(video_kind_for(0x32766D77), VideoKind::Wmv2);  // "wmv2"
  EXPECT_EQ(video_kind_for(0x33564D57), VideoKind::Wmv3);
  EXPECT_EQ(video_kind_for(0x31435657), VideoKind::Wvc1);
  EXPECT_FALSE(video_kind_for(0x34363248));

  // The public wrapper must keep the flush behaviour of the inner decoder: one tail, then success
  // with nothing.
  auto dec = WmaDecoder::open(stream(0x161, 2, 44100, 128000, {0, 0, 0, 0, 1, 0}, 1));
  ASSERT_TRUE(dec);
  ASSERT_TRUE(dec->decode_packet(std::vector<uint8_t>{0, 0, 0}, 0));
  auto first = dec->decode_packet({}, 0);
  ASSERT_TRUE(first && *first);
  auto second = dec->decode_packet({}, 0);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace wmv
