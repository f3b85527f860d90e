// WMA Pro frames with several subframes: the tiling walk, block sizes, overlap windows of
// different lengths and scale factors carried between block sizes (resampling and
// run-level updates), checked against a direct double-precision model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "wmapro/wmapro_writer.hpp"

namespace wmv {
namespace {

using namespace wmapro_test;
using Coefs = std::vector<std::pair<unsigned, int>>;

// A subframe of one channel in the model: position in the frame and its dequantised
// spectrum (empty: nothing transmitted).
struct ModelSub {
  unsigned offset;
  unsigned length;
  std::vector<double> spectrum;
};

class TiledModel {
 public:
  TiledModel(unsigned frame_len, unsigned bits, unsigned channels)
      : f_(frame_len),
        bits_(bits),
        tail_(channels, std::vector<double>(frame_len / 2, 0.0)),
        prev_(channels, frame_len) {}

  std::vector<std::vector<double>> frame(const std::vector<std::vector<ModelSub>>& subs) {
    std::vector<std::vector<double>> out;
    for (std::size_t c = 0; c < tail_.size(); ++c) {
      std::vector<double> buf(f_ * 3 / 2, 0.0);
      std::copy(tail_[c].begin(), tail_[c].end(), buf.begin());
      for (const ModelSub& s : subs[c]) {
        const unsigned p = f_ / 2 + s.offset;
        if (!s.spectrum.empty()) {
          const int l = int(std::bit_width(s.length)) - 1;
          const auto y =
              reference_imdct_half(s.spectrum, std::ldexp(1.0, 1 - l) * std::ldexp(1.0, 1 - int(bits_)));
          std::copy(y.begin(), y.end(), buf.begin() + p);
        }
        unsigned w = prev_[c];
        unsigned start = p - w / 2;
        if (s.length < w) start += (w - s.length) / 2, w = s.length;
        for (unsigned j = 0; j < w / 2; ++j) {
          const double a = buf[start + j], z = buf[start + w - 1 - j];
          auto t = [&](unsigned k) { return std::sin((k + 0.5) * M_PI / (2.0 * w)); };
          buf[start + j] = a * t(w - 1 - j) - z * t(j);
          buf[start + w - 1 - j] = a * t(j) + z * t(w - 1 - j);
        }
        prev_[c] = s.length;
      }
      out.emplace_back(buf.begin(), buf.begin() + f_);
      tail_[c].assign(buf.begin() + f_, buf.end());
    }
    return out;
  }

 private:
  unsigned f_, bits_;
  std::vector<std::vector<double>> tail_;
  std::vector<unsigned> prev_;
};

void expect_close(const std::vector<float>& interleaved, unsigned channels, std::size_t first,
                  const std::vector<std::vector<double>>& model) {
  double peak = 0;
  for (const auto& ch : model)
    for (double v : ch) peak = std::max(peak, std::abs(v));
  ASSERT_GT(peak, 0.0);
  for (std::size_t c = 0; c < model.size(); ++c)
    for (std::size_t i = 0; i < model[c].size(); ++i)
      ASSERT_NEAR(interleaved[(first + i) * channels + c], model[c][i], 2e-5 * peak + 1e-7)
          << "channel " << c << " sample " << i;
}

// Stereo, 512-sample frames, up to 4 subframes (s = 2): lengths 512, 256, 128.
SynthStream tiled_stereo() {
  SynthStream s;
  s.channels = 2;
  s.decode_flags = 0x40 | (2 << 3);
  return s;
}

// Tile header of channel 0 = [256, 256], channel 1 = [128, 128, 256].
void put_uneven_tiling(BitWriter& b) {
  b.put(0, 1);               // tiling flag: per-channel
  b.put(0b10, 2);            // channel 0 takes part, channel 1 not
  b.put(1, 1), b.put(0, 1);  // length 512 >> 1
  b.put(1, 1), b.put(1, 1);  // channel 1 alone (no bit): 512 >> 2
  b.put(1, 1), b.put(1, 1);  // channel 1 alone again: 128
  b.put(0b11, 2);            // both at 256: both take part
  b.put(1, 1), b.put(0, 1);  // 256
}

void put_subframe_start(BitWriter& b) {
  b.put(0, 1);  // fill bits
  b.put(0, 1);  // reserved
  b.put(0, 1);  // no transform extension
}

TEST(WmaProTiling, UnevenTilingDecodesSubframesInTimeOrder) {
  WmaProDecoder d = open_synth(tiled_stereo());
  const WmaProConfig& c = d.config();
  ASSERT_EQ(c.min_subframe_len, 128u);
  ASSERT_TRUE(c.max_subframe_len_bit);
  const unsigned nb1 = c.num_bands[1];  // 256-sample blocks
  const unsigned nb2 = c.num_bands[2];  // 128-sample blocks

  auto frame_body = [&](bool coded) {
    BitWriter b;
    put_uneven_tiling(b);
    b.put(0, 1);  // post-processing
    b.put(0, 1);  // skip flag
    // Subframe 1: channel 0, [0, 256), block index 1.
    put_subframe_start(b);
    b.put_bit(coded);
    if (coded) {
      b.put(1, 1), b.put(0, 7);  // ceil(256 / 4) = 64 -> 7 bits
      b.put(0, 6);
      put_scale_factors(b, nb1);
      put_coefficients(b, 256, {{4, 300}});
    }
    // Subframe 2: channel 1, [0, 128), block index 2: scale factors 40 + band.
    put_subframe_start(b);
    b.put_bit(coded);
    if (coded) {
      b.put(1, 1), b.put(0, 6);
      b.put(2, 6);  // quant 92
      std::vector<int> sf;
      for (unsigned k = 0; k < nb2; ++k) sf.push_back(40 + int(k));
      put_scale_factors(b, nb2, 1, sf);
      put_coefficients(b, 128, {{1, -50}, {70, 9}});
    }
    // Subframe 3: channel 1, [128, 256): run-level update of the saved scale factors:
    // band 0 += 3 (escape: run 0, magnitude 3, positive), band 2 -= 1 (index 2 = run 0 level 1
    // after a run of 1... written as escape run 1, magnitude 1, negative), then end.
    put_subframe_start(b);
    b.put_bit(coded);
    if (coded) {
      b.put(1, 1), b.put(0, 6);
      b.put(0, 6);
      b.put(1, 1);  // new scale factors
      books().scale_rl.put(b, 0), b.put((3u << 6) | (0u << 1) | 1u, 14);
      books().scale_rl.put(b, 0), b.put((1u << 6) | (1u << 1) | 0u, 14);
      books().scale_rl.put(b, 1);
      put_coefficients(b, 128, {{0, 8}, {127, -2}});
    }
    // Subframe 4: both channels, [256, 512), block index 1; a stereo group with the
    // transform off; no new scale factors (channel 0: same size, channel 1: resampled).
    put_subframe_start(b);
    b.put(1, 1), b.put(0, 1);  // stereo pair: transform bit 1, then 0 = off
    b.put_bit(coded), b.put_bit(coded);
    if (coded) {
      b.put(1, 1), b.put(0, 7), b.put(0, 7);
      b.put(0, 6);
      b.put(0, 3), b.put(0, 1), b.put(0, 1);
      b.put(0, 1), b.put(0, 1);  // keep scale factors
      put_coefficients(b, 256, {{10, 20}});
      put_coefficients(b, 256, {{200, -30}});
    }
    return b;
  };
  BitWriter payload;
  payload.append(prefixed_frame(14, frame_body(false), true));
  payload.append(prefixed_frame(14, frame_body(true), false));
  auto audio = d.decode_packet(packet(1024, 14, 0, 0, payload), 0);
  ASSERT_TRUE(audio) << audio.error().message();
  ASSERT_TRUE(*audio);
  EXPECT_EQ(d.stats().subframes, 8u);
  EXPECT_EQ(d.channel(0).num_subframes, 2u);
  EXPECT_EQ(d.channel(0).subframe_len[0], 256u);
  EXPECT_EQ(d.channel(1).num_subframes, 3u);
  EXPECT_EQ(d.channel(1).subframe_len[0], 128u);
  EXPECT_EQ(d.channel(1).subframe_offset[2], 256u);

  // Expected scale factors: channel 1's last set (after the run-level update), resampled
  // from 128-sample to 256-sample bands.
  std::vector<int> sf2;
  for (unsigned k = 0; k < nb2; ++k) sf2.push_back(40 + int(k));
  sf2[0] += 3;
  sf2[2] -= 1;
  const int max2 = *std::max_element(sf2.begin(), sf2.end());
  std::vector<int> sf1(nb1);
  for (unsigned k = 0; k < nb1; ++k) sf1[k] = sf2[c.band_resample[1][2][k]];
  const int max1 = *std::max_element(sf1.begin(), sf1.end());
  EXPECT_EQ(d.channel(1).max_scale_factor, max1);

  auto band_of = [&](unsigned idx, unsigned k) {
    unsigned b = 0;
    while (c.band_offsets[idx][b + 1] <= k) ++b;
    return b;
  };
  auto spec = [&](unsigned len, const Coefs& coefs, auto&& exponent) {
    std::vector<double> s(len, 0.0);
    for (auto [k, v] : coefs) s[k] = v * std::pow(10.0, exponent(k) / 20.0);
    return s;
  };
  const auto flat = [](int q) { return [q](unsigned) { return double(q); }; };
  const auto sub2_exp = [&](unsigned k) { return 92.0 + (40 + int(band_of(2, k))) - (40 + int(nb2) - 1); };
  const auto sub3_exp = [&](unsigned k) { return 90.0 + sf2[band_of(2, k)] - max2; };
  const auto sub4_exp = [&](unsigned k) { return 90.0 + sf1[band_of(1, k)] - max1; };

  TiledModel model(512, 16, 2);
  model.frame({{{0, 256, {}}, {256, 256, {}}}, {{0, 128, {}}, {128, 128, {}}, {256, 256, {}}}});
  const auto expected =
      model.frame({{{0, 256, spec(256, {{4, 300}}, flat(90))}, {256, 256, spec(256, {{10, 20}}, flat(90))}},
                   {{0, 128, spec(128, {{1, -50}, {70, 9}}, sub2_exp)},
                    {128, 128, spec(128, {{0, 8}, {127, -2}}, sub3_exp)},
                    {256, 256, spec(256, {{200, -30}}, sub4_exp)}}});
  expect_close((*audio)->samples, 2, 0, expected);
}

TEST(WmaProTiling, SharedTilingGivesBothChannelsTheSameSubframes) {
  WmaProDecoder d = open_synth(tiled_stereo());
  BitWriter b;
  b.put(1, 1);               // tiling flag: shared
  b.put(0, 1);               // 512 >> 0? no: bit 0 = full length
  b.put(0, 1), b.put(0, 1);  // post-processing, skip flag
  put_subframe_start(b);
  b.put(1, 1), b.put(0, 1);  // stereo pair, transform off
  b.put(0, 2);               // nothing transmitted
  ASSERT_TRUE(d.decode_packet(packet(1024, 14, 0, 0, prefixed_frame(14, b, false)), 0));
  EXPECT_EQ(d.stats().packet_errors, 0u);
  EXPECT_EQ(d.stats().subframes, 1u);
  for (unsigned ch = 0; ch < 2; ++ch) {
    EXPECT_EQ(d.channel(ch).num_subframes, 1u);
    EXPECT_EQ(d.channel(ch).subframe_len[0], 512u);
  }
}

TEST(WmaProTiling, TilingErrors) {
  // s = 3 with 512-sample frames: minimum 64, lengths by a 2-bit shift (no length bit).
  SynthStream s;
  s.decode_flags = 0x40 | (3 << 3);
  WmaProDecoder d = open_synth(s);
  ASSERT_FALSE(d.config().max_subframe_len_bit);
  ASSERT_EQ(d.config().subframe_len_bits, 2u);
  // Mono: the one channel always takes part; 33 subframes cannot happen with 64-sample
  // minimum in 512 (at most 8), so check the length floor: shift 3 -> 64 is fine, and
  // a shared-tiling frame of eight 64-sample subframes decodes.
  BitWriter b;
  b.put(1, 1);
  for (int k = 0; k < 7; ++k) b.put(3, 2);  // the eighth is implied at 512 - 64
  b.put(0, 1);                              // skip flag
  for (int k = 0; k < 8; ++k) b.put(0, 3);  // fill, reserved, not transmitted
  ASSERT_TRUE(d.decode_packet(packet(1024, 14, 0, 0, prefixed_frame(14, b, false)), 0));
  EXPECT_EQ(d.stats().packet_errors, 0u) << (d.stats().last_error ? d.stats().last_error->message() : "");
  EXPECT_EQ(d.channel(0).num_subframes, 8u);

  // A full-length subframe after 256 samples overflows the frame.
  SynthStream s2 = tiled_stereo();
  s2.channels = 1;
  WmaProDecoder d2 = open_synth(s2);
  BitWriter over;
  over.put(1, 1);
  over.put(1, 1), over.put(0, 1);  // 256
  over.put(0, 1);                  // 512 -> 768 > 512
  auto r = d2.decode_packet(packet(1024, 14, 0, 0, prefixed_frame(14, over, false)), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WMA Pro channel tiling overflow");
}

TEST(WmaProTiling, SlotWithoutChannelsIsRefused) {
  // Per-channel tiling with both channels declining the first slot; with nothing after it
  // the zero bits past the data would decline every slot again.
  WmaProDecoder d = open_synth(tiled_stereo());
  BitWriter b;
  b.put(0, 1);     // tiling flag: per-channel
  b.put(0b00, 2);  // neither channel takes part
  auto r = d.decode_packet(packet(1024, 14, 0, 0, prefixed_frame(14, b, false)), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WmvError::invalid_data("WMA Pro subframe has no channels"));
}

}  // namespace
}  // namespace wmv
