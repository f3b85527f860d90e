// The Microsoft-encoded stereo 24-bit WMA Pro file: the stream walk (packets, frames,
// subframes, bits) and the decoded length, checked against what the file holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "wmapro/wmapro_file.hpp"

namespace wmv {
namespace {

using namespace wmapro_test;

class Silence2 : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = read_file(silence2_path());
    if (file_.empty()) GTEST_SKIP() << "shared media absent: " << silence2_path();
    auto objects = read_pro_stream(file_);
    ASSERT_TRUE(objects) << objects.error().message();
    objects_ = std::move(*objects);
  }
  std::vector<std::uint8_t> file_;
  ProStreamObjects objects_;
};

TEST_F(Silence2, OpensWithTheCodecPrivateConfiguration) {
  auto decoder = WmaProDecoder::create(objects_.stream);
  ASSERT_TRUE(decoder) << decoder.error().message();
  const WmaProConfig& c = decoder->config();
  EXPECT_EQ(c.bits_per_sample, 24u);
  EXPECT_EQ(c.channel_mask, 3u);
  EXPECT_EQ(c.num_channels, 2u);
  EXPECT_EQ(c.sample_rate, 44100u);
  EXPECT_EQ(c.block_align, 8917u);
  EXPECT_EQ(c.samples_per_frame, 2048u);
  EXPECT_EQ(c.log2_max_subframes, 4u);
  EXPECT_TRUE(c.len_prefix);
  EXPECT_TRUE(c.drc_present);
  EXPECT_EQ(c.frame_size_bits, 17u);
  EXPECT_FALSE(c.lfe_channel);
}

TEST_F(Silence2, DecodesEveryFrameAndMatchesTheReferenceLength) {
  auto decoder = WmaProDecoder::create(objects_.stream);
  ASSERT_TRUE(decoder);
  auto run = decode_all(*decoder, objects_);
  ASSERT_TRUE(run) << run.error().message();
  const WmaProStats& s = decoder->stats();
  EXPECT_EQ(s.packets, 2u);
  EXPECT_EQ(s.packet_errors, 0u);
  EXPECT_EQ(s.frames, 81u);
  EXPECT_EQ(s.frames_output, 80u);  // the first frame only primes the overlap
  EXPECT_EQ(s.prefixed_frames, 81u);
  EXPECT_EQ(s.subframes, 81u);       // one 2048-sample subframe shared by both channels per frame
  EXPECT_EQ(s.coded_subframes, 0u);  // digital silence: no coefficients anywhere
  for (unsigned c = 0; c < 2; ++c) {
    EXPECT_EQ(decoder->channel(c).num_subframes, 1u);
    EXPECT_EQ(decoder->channel(c).subframe_len[0], 2048u);
  }
  // Each packet: 23 header bits, then length-prefixed frames, then the zero tail kept as
  // the reservoir.
  EXPECT_EQ(2u * 23 + s.prefixed_frame_bits + s.saved_bits, 2u * 8917 * 8);
  // 79 whole frames and a last frame whose end skip (1344) leaves 704 samples; the flush
  // then adds nothing. This is the reference decoder's sample count.
  EXPECT_EQ(run->samples.size(), 2u * 162496);
  EXPECT_TRUE(std::all_of(run->samples.begin(), run->samples.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(run->pts.size(), 2u);
}

TEST_F(Silence2, EachPacketEndsInZeroPadding) {
  for (const AsfPayload& object : objects_.objects) {
    auto decoder = WmaProDecoder::create(objects_.stream);
    ASSERT_TRUE(decoder);
    ASSERT_TRUE(decoder->decode_packet(object.data, object.pts_ms));
    const WmaProStats& s = decoder->stats();
    ASSERT_EQ(s.packets, 1u);
    ASSERT_GT(s.prefixed_frames, 30u);
    const std::uint64_t end = 23 + s.prefixed_frame_bits;
    EXPECT_EQ(end + s.saved_bits, object.data.size() * 8);
    for (std::uint64_t bit = end; bit < object.data.size() * 8; ++bit)
      ASSERT_EQ((object.data[bit / 8] >> (7 - bit % 8)) & 1, 0) << "bit " << bit;
  }
}

TEST_F(Silence2, FlushAfterTheEndSkipGivesNothingAndLaterDataIsRefused) {
  auto decoder = WmaProDecoder::create(objects_.stream);
  ASSERT_TRUE(decoder);
  for (const AsfPayload& object : objects_.objects)
    ASSERT_TRUE(decoder->decode_packet(object.data, object.pts_ms));
  auto first = decoder->decode_packet({}, 5000);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto second = decoder->decode_packet({}, 5000);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto late = decoder->decode_packet(objects_.objects[0].data, 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), WmvError::invalid_data("WMA Pro data supplied after decoder flush"));
}

TEST_F(Silence2, SplitMediaObjectsKeepTheirFirstPts) {
  auto decoder = WmaProDecoder::create(objects_.stream);
  ASSERT_TRUE(decoder);
  const auto& bytes = objects_.objects[0].data;
  const std::size_t half = bytes.size() / 2;
  auto none = decoder->decode_packet(std::span(bytes).first(half), 111);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(decoder->stats().packets, 0u);
  auto audio = decoder->decode_packet(std::span(bytes).subspan(half), 222);
  ASSERT_TRUE(audio);
  ASSERT_TRUE(*audio);
  EXPECT_EQ((*audio)->pts, 111u);
  EXPECT_EQ((*audio)->channels, 2u);
  EXPECT_EQ((*audio)->sample_rate, 44100u);
}

}  // namespace
}  // namespace wmv
