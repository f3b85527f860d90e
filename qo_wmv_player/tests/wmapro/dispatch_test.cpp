// WMA Pro through the WmaDecoder dispatch: tag 0x0162 opens the Pro decoder; flushes.
#include <gtest/gtest.h>

#include "api/decoder.hpp"
#include "wmapro/wmapro_writer.hpp"

namespace wmv {
namespace {

// Only the mask goes into the synthetic codec-private data. The channel count and rate are set on
// the stream alone, so a test can make the mask and the channel count disagree.
AsfAudioStream pro_stream(std::uint16_t channels, std::uint32_t rate, std::uint32_t mask) {
  AsfAudioStream s;
  s.format_tag = 0x0162;
  s.channels = channels;
  s.sample_rate = rate;
  s.block_align = 1024;
  s.bits_per_sample = 16;
  wmapro_test::SynthStream synth;
  synth.mask = mask;
  s.codec_private = synth.extradata();
  return s;
}

TEST(WmaProDispatch, OpensTheProDecoderAndFlushesOnce) {
  auto d = WmaDecoder::open(pro_stream(2, 44100, 3));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->kind(), AudioKind::Pro);
  // An empty packet is a flush. Even before any input it yields one 2048-sample frame per channel,
  // stamped with the pts of the flush call. A second flush succeeds but holds no audio.
  auto tail = d->decode_packet({}, 7);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->samples.size(), 2u * 2048);
  EXPECT_EQ((*tail)->channels, 2u);
  EXPECT_EQ((*tail)->pts, 7u);
  auto again = d->decode_packet({}, 8);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Set-up errors must reach the caller of open unchanged.
TEST(WmaProDispatch, RefusalsPassThrough) {
  auto zero_rate = WmaDecoder::open(pro_stream(2, 0, 3));
  ASSERT_FALSE(zero_rate);
  EXPECT_EQ(zero_rate.error(), WmvError::invalid_data("WMA Pro sample rate is zero"));
  auto layout = WmaDecoder::open(pro_stream(2, 48000, 0x3F));
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error(), WmvError::invalid_data("WMA Pro channel layout: stream=2, mask=0x3f"));
}

}  // namespace
}  // namespace wmv
