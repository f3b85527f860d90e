// WMA Pro 7.1 at 96 kHz, 24-bit: eight channels in one coded-rotation group, and the
// refusal of a default matrix for more than six channels.
#include <gtest/gtest.h>

#include <cmath>

#include "wmapro/wmapro_writer.hpp"

namespace wmv {
namespace {

using namespace wmapro_test;

SynthStream seven_one() {
  SynthStream s;
  s.channels = 8;
  s.mask = 0x63F;  // FL FR FC LFE BL BR SL SR
  s.sample_rate = 96000;
  s.bits = 24;
  s.block_align = 8192;  // frame_size_bits 17
  return s;
}

// Channel-group header for all eight channels joining one group.
void put_group_of_eight(BitWriter& b) {
  b.put(0, 3);     // fill, reserved, no extension
  b.put(0xFF, 8);  // every channel joins the first group
}

TEST(WmaProMultichannel, SevenOneRotationAt96k24Bit) {
  WmaProDecoder d = open_synth(seven_one());
  const WmaProConfig& c = d.config();
  ASSERT_EQ(c.num_channels, 8u);
  ASSERT_EQ(c.samples_per_frame, 4096u);
  ASSERT_EQ(c.frame_size_bits, 17u);
  ASSERT_EQ(c.lfe_channel, 3u);
  const unsigned nb = c.num_bands[0];

  std::vector<std::uint8_t> angles(28), signs(8);
  for (std::size_t k = 0; k < angles.size(); ++k) angles[k] = std::uint8_t((k * 13 + 7) % 64);
  for (std::size_t k = 0; k < signs.size(); ++k) signs[k] = std::uint8_t(k % 2);
  auto body = [&](bool coded) {
    BitWriter b;
    b.put(0, 1), b.put(0, 1);  // post-processing, skip flag
    put_group_of_eight(b);
    b.put(1, 1), b.put(1, 1);  // transform on, coded rotation
    for (auto a : angles) b.put(a, 6);
    for (auto g : signs) b.put(g, 1);
    b.put(1, 1);  // all bands
    for (int k = 0; k < 8; ++k) b.put_bit(coded);
    if (coded) {
      b.put(1, 1);
      for (int k = 0; k < 8; ++k) b.put(0, 11);  // ceil(4096 / 4) = 1024 -> 11 bits
      b.put(0, 6), b.put(0, 3);
      for (int k = 0; k < 8; ++k) b.put(0, 1);
      for (int k = 0; k < 8; ++k) put_scale_factors(b, nb);
      for (int k = 0; k < 8; ++k) put_coefficients(b, 4096, {{unsigned(k + 1), 1000 * (k + 1)}});
    }
    return b;
  };
  BitWriter payload = prefixed_frame(17, body(false), true);
  payload.append(prefixed_frame(17, body(true), false));
  auto audio = d.decode_packet(packet(8192, 17, 0, 0, payload), 0);
  ASSERT_TRUE(audio) << audio.error().message();
  ASSERT_TRUE(*audio);
  ASSERT_EQ((*audio)->channels, 8u);
  ASSERT_EQ((*audio)->sample_rate, 96000u);
  ASSERT_EQ((*audio)->samples.size(), 8u * 4096);

  WmaProChannelGroup g;
  g.num_channels = 8;
  build_rotation_matrix(g, angles, signs);
  const double gain = std::pow(10.0, ((24 * 90) >> 4) / 20.0);
  const double scale = std::ldexp(1.0, -11) * std::ldexp(1.0, -23);
  for (unsigned ch : {0u, 3u, 7u}) {
    std::vector<double> spec(4096, 0.0);
    for (unsigned m = 0; m < 8; ++m) spec[m + 1] = g.at(ch, m) * 1000.0 * (m + 1) * gain;
    // The LFE keeps only coefficients below its cutoff (all of these are).
    ASSERT_GT(c.subwoofer_cutoffs[0], 9u);
    const auto y = reference_imdct_half(spec, scale);
    double peak = 0;
    for (double v : y) peak = std::max(peak, std::abs(v));
    for (unsigned j = 0; j < 4096; ++j) {
      const double t = std::sin((j + 0.5) * M_PI / 8192.0);
      const double expected = j < 2048 ? -y[2047 - j] * t : y[j - 2048] * t;
      ASSERT_NEAR((*audio)->samples[j * 8 + ch], expected, 2e-5 * peak + 1e-9) << ch << " " << j;
    }
  }
}

TEST(WmaProMultichannel, DefaultMatrixRefusedAboveSixChannels) {
  WmaProDecoder d = open_synth(seven_one());
  BitWriter b;
  b.put(0, 1), b.put(0, 1);
  put_group_of_eight(b);
  b.put(1, 1), b.put(0, 1);  // transform on, default matrix
  auto r = d.decode_packet(packet(8192, 17, 0, 0, prefixed_frame(17, b, false)), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WmvError::unsupported("WMA Pro default coupling > 6 channels"));
}

TEST(WmaProMultichannel, GroupingErrors) {
  SynthStream s;
  s.channels = 3;
  s.mask = 7;
  struct Case {
    unsigned bits;
    unsigned width;
    WmvError error;
  } cases[] = {
      {0b1000, 4, WmvError::unsupported("WMA Pro channel-transform extension")},
      // Three ungrouped channels, none chosen: an empty group.
      {0b0000, 4, WmvError::invalid_data("WMA Pro empty channel group")},
      // Channels 0 and 1 form a pair with transform type 1, 1.
      {0b011011, 6, WmvError::unsupported("WMA Pro unknown stereo transform")},
  };
  for (const Case& k : cases) {
    WmaProDecoder d = open_synth(s);
    BitWriter b;
    b.put(0, 1), b.put(0, 1);  // post-processing, skip flag
    b.put(0, 2);               // fill, reserved
    b.put(k.bits, k.width);
    auto r = d.decode_packet(packet(1024, 14, 0, 0, prefixed_frame(14, b, false)), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error) << k.error.text();
  }
}

}  // namespace
}  // namespace wmv
