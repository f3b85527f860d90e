// WMA Pro set-up: codec-private parsing, derived sizes, band tables and the refusals.
#include "wma/pro/config.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace wmv {
namespace {

// Builds codec-private bytes with little-endian fields: bits per sample at 0, channel mask at 2
// and flags at 14. A field that does not fit in the requested size is left out, which lets a test
// ask for data that is too short without writing past the end.
std::vector<std::uint8_t> extradata(unsigned bits, std::uint32_t mask, std::uint8_t flags,
                                    std::size_t size = 18) {
  std::vector<std::uint8_t> e(size, 0);
  if (size >= 2) e[0] = std::uint8_t(bits), e[1] = std::uint8_t(bits >> 8);
  if (size >= 6)
    for (int i = 0; i < 4; ++i) e[2 + std::size_t(i)] = std::uint8_t(mask >> (8 * i));
  if (size >= 15) e[14] = flags;
  return e;
}

// The defaults form a valid stream, so a test can change one field and know which check it
// reaches. The extradata is kept in a local so that its bytes outlive the parse call.
WmvResult<WmaProConfig> open(std::uint32_t rate, std::uint16_t channels, std::uint32_t mask,
                             std::uint8_t flags, unsigned bits = 16, std::size_t size = 18,
                             std::uint16_t block_align = 2230, std::uint16_t tag = 0x0162) {
  const auto extra = extradata(bits, mask, flags, size);
  return parse_wmapro_config({tag, channels, block_align, rate, extra});
}

TEST(WmaProConfig, MonoAt44100WithNoFlags) {
  const auto c = open(44100, 1, 0, 0);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->frame_len_bits, 11u);
  EXPECT_EQ(c->samples_per_frame, 2048u);
  EXPECT_EQ(c->num_block_sizes, 1u);
  // The length field is one bit wide even when the frame cannot be split.
  EXPECT_EQ(c->subframe_len_bits, 1u);
  EXPECT_EQ(c->max_subframes, 1u);
  EXPECT_EQ(c->min_subframe_len, 2048u);
  EXPECT_FALSE(c->lfe_channel);
  EXPECT_EQ(c->num_channels, 1u);
  // 2230 lies between 2048 and 4096, so the logarithm rounds down to 11 and the field is 15 bits
  // wide.
  EXPECT_EQ(c->frame_size_bits, 15u);  // floor(log2(2230)) + 4
}

// Bits 3 to 5 of the flags hold s, the log2 of the largest subframe count. For s = 4 a 4096-sample
// frame may split into 16 subframes of at least 256 samples, with floor(log2(4)) + 1 = 3 length
// bits. For s = 0 the width is 1, as there is no logarithm to take.
TEST(WmaProConfig, DerivedSubframeFields) {
  struct Case {
    unsigned s;
    unsigned len_bits;
    bool len_bit;
  } cases[] = {{0, 1, false}, {1, 1, false}, {2, 2, true}, {3, 2, false}, {4, 3, true}, {5, 3, false}};
  for (const Case& k : cases) {
    const auto c = open(96000, 2, 0, std::uint8_t(k.s << 3));  // 4096-sample frames
    ASSERT_TRUE(c) << k.s;
    EXPECT_EQ(c->subframe_len_bits, k.len_bits) << k.s;
    EXPECT_EQ(c->max_subframe_len_bit, k.len_bit) << k.s;
    EXPECT_EQ(c->max_subframes, 1u << k.s);
    EXPECT_EQ(c->min_subframe_len, 4096u >> k.s);
    EXPECT_EQ(c->num_block_sizes, k.s + 1);
  }
}

// The rate picks a base size, with the limits 16000, 22050, 48000 and 96000 belonging to the lower
// step. Flag bits 1 and 2 then adjust it: 2 adds one bit, 4 takes one away and 6 takes two away,
// so 44100 Hz with flags 6 goes from 11 to 9.
TEST(WmaProConfig, FrameLengthBitsByRateAndFlags) {
  struct Case {
    std::uint32_t rate;
    std::uint8_t flags;
    unsigned bits;
  } cases[] = {{8000, 0, 9},   {16000, 0, 9},  {16001, 0, 10}, {22050, 0, 10}, {48000, 0, 11},
               {96000, 0, 12}, {96001, 0, 13}, {96000, 2, 13}, {44100, 4, 10}, {44100, 6, 9}};
  for (const Case& k : cases) {
    const auto c = open(k.rate, 2, 0, k.flags);
    ASSERT_TRUE(c) << k.rate;
    EXPECT_EQ(c->frame_len_bits, k.bits) << k.rate << " flags " << int(k.flags);
  }
  // The base of 13 bits plus one would be 14, which is refused.
  const auto refused = open(96001, 2, 0, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WmvError::unsupported("WMA Pro 14-bit frame size"));
}

// The LFE is mask bit 3, and its channel index is the number of mask bits set below it: three for
// 0x3F and 0x63F, one for 0x09. A zero mask is accepted and names no LFE.
TEST(WmaProConfig, ChannelMasks) {
  const auto six = open(48000, 6, 0x3F, 0);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->num_channels, 6u);
  EXPECT_EQ(six->lfe_channel, 3u);
  const auto eight = open(48000, 8, 0x63F, 0);  // 7.1
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->num_channels, 8u);
  EXPECT_EQ(eight->lfe_channel, 3u);
  const auto stereo = open(44100, 2, 0, 0);
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->num_channels, 2u);
  EXPECT_FALSE(stereo->lfe_channel);
  const auto lfe_only_front = open(44100, 2, 0x09, 0);  // front left + LFE
  ASSERT_TRUE(lfe_only_front);
  EXPECT_EQ(lfe_only_front->lfe_channel, 1u);
}

// A non-zero mask must have as many bits set as the stream has channels, and more than eight
// channels are refused even when the two agree, as with 0x1FF. At 22050 Hz, s = 5 would give 1024
// >> 5 = 32 samples, which is too small. At 4000000000 Hz a 10000 Hz band edge computes to 0 + 2
// and rounds down to 0, so the offsets cannot advance.
TEST(WmaProConfig, Refusals) {
  struct Case {
    WmvResult<WmaProConfig> result;
    WmvError error;
  } cases[] = {
      {open(44100, 2, 0, 0, 16, 18, 2230, 0x0161),
       WmvError::unsupported("WMA Pro decoder requires format tag 0x0162, got 0x161")},
      {open(44100, 2, 0, 0, 16, 18, 0), WmvError::invalid_data("WMA Pro block_align is zero")},
      {open(44100, 2, 0, 0, 16, 17), WmvError::invalid_data("WMA Pro extradata too short: 17 < 18")},
      {open(0, 2, 0, 0), WmvError::invalid_data("WMA Pro sample rate is zero")},
      {open(44100, 2, 0, 0, 0), WmvError::unsupported("WMA Pro bits per sample 0")},
      {open(44100, 2, 0, 0, 33), WmvError::unsupported("WMA Pro bits per sample 33")},
      {open(44100, 2, 0x3F, 0), WmvError::invalid_data("WMA Pro channel layout: stream=2, mask=0x3f")},
      {open(44100, 9, 0, 0), WmvError::invalid_data("WMA Pro channel layout: stream=9, mask=0x0")},
      {open(44100, 0, 0, 0), WmvError::invalid_data("WMA Pro channel layout: stream=0, mask=0x0")},
      {open(44100, 9, 0x1FF, 0), WmvError::invalid_data("WMA Pro channel layout: stream=9, mask=0x1ff")},
      {open(44100, 2, 0, 6 << 3), WmvError::invalid_data("WMA Pro too many subframes")},
      {open(44100, 2, 0, 7 << 3), WmvError::invalid_data("WMA Pro too many subframes")},
      {open(22050, 2, 0, 5 << 3), WmvError::invalid_data("WMA Pro subframe too small")},
      {open(4000000000u, 2, 0, 0), WmvError::invalid_data("WMA Pro scale-factor bands invalid")},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.result) << k.error.text();
    EXPECT_EQ(k.result.error(), k.error);
  }
  // Together with the refusals of 0 and 33, this checks that the upper limit of 32 bits is itself
  // allowed.
  EXPECT_TRUE(open(44100, 2, 0, 0, 24, 18));
  EXPECT_TRUE(open(44100, 2, 0, 0, 32, 18));
}

TEST(WmaProConfig, LowRateBandsEndEarlyAtTheBlockLength) {
  const auto c = open(8000, 1, 0, 0);  // 512-sample frames
  ASSERT_TRUE(c);
  const unsigned nb = c->num_bands[0];
  EXPECT_EQ(c->band_offsets[0][nb], 512u);
  // 3700 Hz gives (2*512*3700)/8000 + 2 = 475 -> 472; 4400 Hz gives 565 -> 564, past 512,
  // so the band list stops there and its last offset becomes the block length.
  EXPECT_EQ(nb, 18u);
  EXPECT_EQ(c->band_offsets[0][17], 472u);
  for (unsigned b = 0; b < nb; ++b) {
    // A band must never be empty, so the offsets rise strictly. There is one more offset than
    // there are bands, which makes b + 1 valid for the last one.
    EXPECT_LT(c->band_offsets[0][b], c->band_offsets[0][b + 1]);
    EXPECT_EQ(c->band_offsets[0][b] % 4, 0u);
  }
}

TEST(WmaProConfig, BandTablesOf44100Stereo) {
  const auto c = open(44100, 2, 3, 3 << 3);  // 2048-sample frames, block sizes 2048..256
  ASSERT_TRUE(c);
  ASSERT_EQ(c->num_block_sizes, 4u);
  // 100 Hz at 2048: 2*2048*100/44100 + 2 = 11 -> 8.
  EXPECT_EQ(c->band_offsets[0][1], 8u);
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned len = 2048u >> i;
    const unsigned nb = c->num_bands[i];
    ASSERT_GE(nb, 1u);
    ASSERT_LE(nb, 28u);
    EXPECT_EQ(c->band_offsets[i][nb], len);
    // The resampled band holds the centre of the source band.
    for (unsigned x = 0; x < 4; ++x) {
      for (unsigned b = 0; b < nb; ++b) {
        // The middle of the band in units of the longest block: shifting by i scales offsets from
        // a block of 2048 >> i. Band 0 of the longest block covers 0 to 8, giving (0 + 8 - 1) >> 1
        // = 3.
        const unsigned centre = ((c->band_offsets[i][b] + c->band_offsets[i][b + 1] - 1u) << i) >> 1;
        const unsigned v = c->band_resample[i][x][b];
        ASSERT_LT(v, c->num_bands[x]);
        // The end of band v reaches the centre and its start lies below it. As the offsets rise
        // strictly, only one band can satisfy both.
        EXPECT_GE(unsigned(c->band_offsets[x][v + 1]) << x, centre);
        if (v > 0) {
          EXPECT_LT(unsigned(c->band_offsets[x][v]) << x, centre);
        }
      }
    }
    // (440 * len + 3 * 22050 - 1) / 44100, at least 4.
    const unsigned cutoff = std::max(4u, (440 * len + 66149) / 44100);
    EXPECT_EQ(c->subwoofer_cutoffs[i], cutoff);
  }
  // Mapping a block size onto itself must give back the same band.
  EXPECT_EQ(c->band_resample[0][0][5], 5u);
}

TEST(WmaProConfig, CodecPrivateFields) {
  // The flags combine the two top bits, s = 2 and a frame-size adjustment of 2. The frame
  // therefore has 11 + 1 = 12 length bits, and a block_align of 4096 gives 12 + 4 = 16 bits for
  // the frame size.
  auto extra = extradata(24, 3, 0xC0 | (2 << 3) | 2);
  const auto c = parse_wmapro_config({0x0162, 2, 4096, 44100, extra});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bits_per_sample, 24u);
  EXPECT_TRUE(c->len_prefix);
  EXPECT_TRUE(c->drc_present);
  EXPECT_EQ(c->frame_len_bits, 12u);
  EXPECT_EQ(c->frame_size_bits, 16u);
  EXPECT_EQ(c->log2_max_subframes, 2u);
}

}  // namespace
}  // namespace wmv
