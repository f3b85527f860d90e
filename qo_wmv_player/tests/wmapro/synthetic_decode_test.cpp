// WMA Pro decoding of synthetic streams written field by field: coefficients, scale
// factors, quantizer, channel transforms, tiling and the packet layer, checked against a
// direct double-precision model of the reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "wmapro/wmapro_writer.hpp"

namespace wmv {
namespace {

using namespace wmapro_test;
using Coefs = std::vector<std::pair<unsigned, int>>;

// [SECTION] Reference model: whole-frame subframes (L = F) for every channel.

struct ModelChannel {
  std::vector<double> tail;  // F/2 overlap samples
};

class FrameModel {
 public:
  FrameModel(unsigned frame_len, unsigned bits, unsigned channels)
      : f_(frame_len),
        scale_(std::ldexp(1.0, 1 - int(std::bit_width(frame_len) - 1)) * std::ldexp(1.0, 1 - int(bits))),
        ch_(channels, ModelChannel{std::vector<double>(frame_len / 2, 0.0)}) {}

  // spectra[c]: dequantised coefficients of channel c (empty = nothing transmitted).
  std::vector<std::vector<double>> frame(const std::vector<std::vector<double>>& spectra) {
    std::vector<std::vector<double>> out;
    for (std::size_t c = 0; c < ch_.size(); ++c) {
      std::vector<double> buf(f_ * 3 / 2, 0.0);
      std::copy(ch_[c].tail.begin(), ch_[c].tail.end(), buf.begin());
      if (!spectra[c].empty()) {
        const auto y = reference_imdct_half(spectra[c], scale_);
        std::copy(y.begin(), y.end(), buf.begin() + f_ / 2);
      }
      for (unsigned j = 0; j < f_ / 2; ++j) {
        const double a = buf[j], z = buf[f_ - 1 - j];
        buf[j] = a * window(f_ - 1 - j) - z * window(j);
        buf[f_ - 1 - j] = a * window(j) + z * window(f_ - 1 - j);
      }
      out.emplace_back(buf.begin(), buf.begin() + f_);
      ch_[c].tail.assign(buf.begin() + f_, buf.end());
    }
    return out;
  }
  const std::vector<double>& tail(unsigned c) const { return ch_[c].tail; }

 private:
  double window(unsigned k) const { return std::sin((k + 0.5) * M_PI / (2.0 * f_)); }
  unsigned f_;
  double scale_;
  std::vector<ModelChannel> ch_;
};

std::vector<double> spectrum(unsigned length, const Coefs& coefs, double gain) {
  std::vector<double> s(length, 0.0);
  for (const auto& [k, v] : coefs) s[k] = v * gain;
  return s;
}

double db_gain(int exponent) { return std::pow(10.0, exponent / 20.0); }

void expect_close(const std::vector<float>& interleaved, unsigned channels, std::size_t first_sample,
                  const std::vector<std::vector<double>>& model) {
  double peak = 0;
  for (const auto& ch : model)
    for (double v : ch) peak = std::max(peak, std::abs(v));
  ASSERT_GT(peak, 0.0);
  for (std::size_t c = 0; c < model.size(); ++c) {
    for (std::size_t i = 0; i < model[c].size(); ++i) {
      const float got = interleaved[(first_sample + i) * channels + c];
      ASSERT_NEAR(got, model[c][i], 2e-5 * peak + 1e-7) << "channel " << c << " sample " << first_sample + i;
    }
  }
}

// [SECTION] Mono streams, one subframe per frame

// A mono subframe with everything transmitted through the run-level escape path.
BitWriter mono_body(unsigned num_bands, const Coefs& coefs, bool transmit = true, int quant = 0,
                    int sf_step = 1, std::vector<int> scale_factors = {}) {
  BitWriter w;
  w.put(0, 1);  // skip flag
  w.put(0, 1);  // fill bits
  w.put(0, 1);  // reserved
  w.put_bit(transmit);
  if (transmit) {
    w.put(1, 1);  // vector-count flag: explicit counts
    w.put(0, 8);  // num_vec_coeffs 0 (ceil(512 / 4) = 128 -> 8 bits)
    w.put(std::uint32_t(quant) & 63, 6);
    put_scale_factors(w, num_bands, sf_step, std::move(scale_factors));
    put_coefficients(w, 512, coefs);
  }
  return w;
}

TEST(WmaProSynthetic, MonoFramesMatchTheModel) {
  SynthStream s;
  WmaProDecoder d = open_synth(s);
  const WmaProConfig& c = d.config();
  ASSERT_EQ(c.samples_per_frame, 512u);
  ASSERT_EQ(c.frame_size_bits, 14u);
  const unsigned nb = c.num_bands[0];

  const Coefs f0 = {{5, 100}};
  const Coefs f1 = {{0, -3}, {1, 250}, {37, -20}, {300, 7}, {511, 1}};
  const Coefs f2 = {{2, 70000}, {3, 17000000}};  // 24- and 31-bit... escape widths
  BitWriter payload;
  payload.append(prefixed_frame(14, mono_body(nb, f0), true));
  payload.append(prefixed_frame(14, mono_body(nb, f1), true));
  payload.append(prefixed_frame(14, mono_body(nb, f2, true, -5), true));
  payload.append(prefixed_frame(14, mono_body(nb, {}, false), false));
  const auto bytes = packet(1024, 14, 0, 0, payload);

  auto audio = d.decode_packet(bytes, 40);
  ASSERT_TRUE(audio) << audio.error().message();
  ASSERT_TRUE(*audio);
  EXPECT_EQ(d.stats().frames, 4u);
  EXPECT_EQ(d.stats().coded_subframes, 3u);
  EXPECT_EQ(d.stats().nonzero_coefficients, 8u);
  EXPECT_EQ((*audio)->pts, 40u);
  ASSERT_EQ((*audio)->samples.size(), 3u * 512);

  FrameModel model(512, 16, 1);
  const double g = db_gain(90);  // (16 * 90) >> 4
  model.frame({spectrum(512, f0, g)});
  expect_close((*audio)->samples, 1, 0, model.frame({spectrum(512, f1, g)}));
  expect_close((*audio)->samples, 1, 512, model.frame({spectrum(512, f2, db_gain(85))}));
  const auto silent = model.frame({{}});
  expect_close((*audio)->samples, 1, 1024, silent);

  // The flush hands out the raw overlap of the last frame, then silence.
  auto tail = d.decode_packet({}, 99);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->pts, 99u);
  ASSERT_EQ((*tail)->samples.size(), 512u);
  for (unsigned i = 0; i < 256; ++i) EXPECT_NEAR((*tail)->samples[i], model.tail(0)[i], 1e-3);
  for (unsigned i = 256; i < 512; ++i) EXPECT_EQ((*tail)->samples[i], 0.0f);
}

TEST(WmaProSynthetic, ScaleFactorsAndStepsScaleTheirBands) {
  SynthStream s;
  WmaProDecoder d = open_synth(s);
  const WmaProConfig& c = d.config();
  const unsigned nb = c.num_bands[0];
  ASSERT_GE(nb, 4u);
  // Step 2: scale factors start at 22; band 1 sits 3 below the maximum of band 2.
  std::vector<int> sf(nb, 22);
  sf[1] = 24;
  sf[2] = 27;
  const unsigned in_band1 = c.band_offsets[0][1];
  const unsigned in_band2 = c.band_offsets[0][2];
  const Coefs coefs = {{in_band1, 40}, {in_band2, 40}};
  BitWriter payload;
  payload.append(prefixed_frame(14, mono_body(nb, {}, false), true));
  payload.append(prefixed_frame(14, mono_body(nb, coefs, true, 3, 2, sf), false));
  auto audio = d.decode_packet(packet(1024, 14, 0, 0, payload), 0);
  ASSERT_TRUE(audio && *audio);
  ASSERT_EQ(d.channel(0).scale_factor_step, 2);
  ASSERT_EQ(d.channel(0).max_scale_factor, 27);

  FrameModel model(512, 16, 1);
  model.frame({{}});
  std::vector<double> spec(512, 0.0);
  spec[in_band1] = 40 * db_gain(93 + (24 - 27) * 2);
  spec[in_band2] = 40 * db_gain(93);
  expect_close((*audio)->samples, 1, 0, model.frame({spec}));
}

TEST(WmaProSynthetic, QuantizerEscapes) {
  struct Case {
    int v;
    std::vector<unsigned> fives;
    int expected;  // exponent relative to the base 90
  } cases[] = {{31, {31, 4}, 31 + 31 + 4}, {-32, {3}, -32 - 3}, {12, {}, 12}};
  for (const Case& k : cases) {
    SynthStream s;
    WmaProDecoder d = open_synth(s);
    const unsigned nb = d.config().num_bands[0];
    BitWriter body;
    body.put(0, 3);  // skip flag, fill bits, reserved
    body.put(1, 1);  // transmit
    body.put(1, 1);
    body.put(0, 8);
    body.put(std::uint32_t(k.v) & 63, 6);
    for (unsigned f : k.fives) body.put(f, 5);
    put_scale_factors(body, nb);
    put_coefficients(body, 512, {{9, 1}});
    BitWriter payload = prefixed_frame(14, body, false);
    ASSERT_TRUE(d.decode_packet(packet(1024, 14, 0, 0, payload), 0));
    EXPECT_EQ(d.stats().packet_errors, 0u);
    EXPECT_EQ(d.channel(0).quant_step, 90 + k.expected) << k.v;
  }
}

TEST(WmaProSynthetic, QuantizerEscapeWithoutRoomLeft) {
  // The frame's declared length ends right behind the 6-bit step, so no 5-bit escape value
  // can be read: 31 counts twice, -32 cancels back to the base.
  for (const auto& [v, expected] : {std::pair{31, 90 + 62}, std::pair{-32, 90}}) {
    SynthStream s;
    WmaProDecoder d = open_synth(s);
    BitWriter body;
    body.put(0, 3), body.put(1, 1), body.put(1, 1), body.put(0, 8);
    body.put(std::uint32_t(v) & 63, 6);
    BitWriter f;
    f.put(14 + body.size() + 2, 14);
    f.append(body);
    (void)d.decode_packet(packet(1024, 14, 0, 0, f), 0);  // the rest of the frame is missing
    EXPECT_EQ(d.channel(0).quant_step, expected) << v;
  }
}

TEST(WmaProSynthetic, VectorCodedCoefficients) {
  SynthStream s;
  WmaProDecoder d = open_synth(s);
  const unsigned nb = d.config().num_bands[0];
  BitWriter body;
  body.put(0, 3);
  body.put(1, 1);  // transmit
  body.put(0, 1);  // vector-count flag 0: every coefficient may be vector coded
  body.put(0, 6);  // quant 90
  put_scale_factors(body, nb);
  body.put(0, 1);  // coefficient book 0
  // Coefficients 0..3 = (1, 0, 3, 1) from the four-value book, signs +, -, +.
  books().vec4.put(body, 0x1031);
  body.put(1, 1), body.put(0, 1), body.put(1, 1);
  // 4..7: escape to pairs: (4, 0) from the two-value book, then (escape) -> one-value 5 and 120.
  books().vec4.put(body, -1);
  books().vec2.put(body, 0x40);
  books().vec2.put(body, -1);
  books().vec1.put(body, 5);
  books().vec1.put(body, 100);
  put_large_value(body, 20);
  body.put(0, 1), body.put(1, 1), body.put(1, 1);  // signs of 4, 5, 120: -, +, +
  // 8..11 all zero: the third zero in a row exceeds 512 >> 8 = 2 and switches to run-level.
  books().vec4.put(body, 0);
  // Run-level from 12: book 0 index 152 (run 0, level 2) at 12, then an escape with run 3.
  books().coef0.put(body, 152), body.put(1, 1);
  put_escape_coef(body, 512, 3, 2);
  books().coef0.put(body, 1);
  BitWriter payload = prefixed_frame(14, mono_body(nb, {}, false), true);
  payload.append(prefixed_frame(14, body, false));
  auto audio = d.decode_packet(packet(1024, 14, 0, 0, payload), 0);
  ASSERT_TRUE(audio && *audio);
  EXPECT_EQ(d.stats().packet_errors, 0u) << (d.stats().last_error ? d.stats().last_error->message() : "");
  EXPECT_EQ(d.stats().nonzero_coefficients, 8u);
  FrameModel model(512, 16, 1);
  model.frame({{}});
  const Coefs expected = {{0, 1}, {2, -3}, {3, 1}, {4, -4}, {6, 5}, {7, 120}, {12, 2}, {16, 2}};
  expect_close((*audio)->samples, 1, 0, model.frame({spectrum(512, expected, db_gain(90))}));
}

TEST(WmaProSynthetic, RunLevelTableSymbolsAndRunToTheEnd) {
  SynthStream s;
  WmaProDecoder d = open_synth(s);
  const unsigned nb = d.config().num_bands[0];
  auto body_with = [&](auto&& coefficients) {
    BitWriter body;
    body.put(0, 3);
    body.put(1, 1);
    body.put(1, 1), body.put(0, 8);
    body.put(0, 6);
    put_scale_factors(body, nb);
    coefficients(body);
    return body;
  };
  // Book 1: index 102 = run 0 level 2; index 101 = run 99 level 1. A final escape whose run
  // lands exactly on 512 ends the block without a sign bit.
  BitWriter ok = body_with([](BitWriter& b) {
    b.put(1, 1);
    books().coef1.put(b, 102), b.put(1, 1);  // k=0 -> +2
    books().coef1.put(b, 101), b.put(0, 1);  // run 99 -> k=100 -> -1
    books().coef1.put(b, 0);                 // escape
    put_large_value(b, 9);
    b.put(6, 3), b.put(411 - 4, 9);  // run 411 -> k = 101 + 411 = 512: end, no sign
  });
  ASSERT_TRUE(d.decode_packet(packet(1024, 14, 0, 0, prefixed_frame(14, ok, false)), 0));
  EXPECT_EQ(d.stats().packet_errors, 0u) << (d.stats().last_error ? d.stats().last_error->message() : "");
  EXPECT_EQ(d.stats().nonzero_coefficients, 2u);
}

// [SECTION] Errors inside a subframe

TEST(WmaProSynthetic, SubframeErrors) {
  SynthStream s;
  struct Case {
    const char* name;
    void (*write)(BitWriter&, unsigned nb);
    WmvError error;
  } cases[] = {
      {"reserved", [](BitWriter& b, unsigned) { b.put(0, 1), b.put(0, 1), b.put(1, 1); },
       WmvError::unsupported("WMA Pro reserved subframe bit")},
      {"fill",
       [](BitWriter& b, unsigned) { b.put(0, 1), b.put(1, 1), b.put(0, 2), b.put(15, 4), b.put(0x7fff, 15); },
       WmvError::invalid_data("WMA Pro fill bits overflow")},
      {"rle overflow",
       [](BitWriter& b, unsigned nb) {
         b.put(0, 3), b.put(1, 1), b.put(1, 1), b.put(0, 8), b.put(0, 6);
         put_scale_factors(b, nb);
         b.put(0, 1);
         books().coef0.put(b, 0), put_large_value(b, 1), b.put(6, 3), b.put(511, 9);  // k = 515
       },
       WmvError::invalid_data("WMA Pro spectral RLE overflow")},
      {"broken escape",
       [](BitWriter& b, unsigned nb) {
         b.put(0, 3), b.put(1, 1), b.put(1, 1), b.put(0, 8), b.put(0, 6);
         put_scale_factors(b, nb);
         b.put(0, 1);
         books().coef0.put(b, 0), put_large_value(b, 1), b.put(7, 3);
       },
       WmvError::invalid_data("WMA Pro broken coefficient escape")},
      {"num_vec", [](BitWriter& b, unsigned) { b.put(0, 3), b.put(1, 1), b.put(1, 1), b.put(129, 8); },
       WmvError::invalid_data("WMA Pro num_vec_coeffs too large")},
  };
  for (const Case& k : cases) {
    WmaProDecoder d = open_synth(s);
    BitWriter body;
    k.write(body, d.config().num_bands[0]);
    auto r = d.decode_packet(packet(1024, 14, 0, 0, prefixed_frame(14, body, false)), 0);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.error) << k.name;
    EXPECT_EQ(d.stats().packet_errors, 1u);
  }
}

TEST(WmaProSynthetic, FrameLengthMismatch) {
  SynthStream s;
  WmaProDecoder d = open_synth(s);
  BitWriter body = mono_body(d.config().num_bands[0], {}, false);
  BitWriter f;
  f.put(14 + body.size() + 3, 14);  // one bit too many declared
  f.append(body);
  f.put(0, 3);
  auto r = d.decode_packet(packet(1024, 14, 0, 0, f), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WmvError::invalid_data(
                           "WMA Pro frame length mismatch: declared=" + std::to_string(14 + body.size() + 3) +
                           ", consumed=" + std::to_string(14 + body.size())));
}

TEST(WmaProSynthetic, AfterABadPacketTheNextFrameStartsFromSilence) {
  SynthStream s;
  WmaProDecoder d = open_synth(s);
  const unsigned nb = d.config().num_bands[0];
  const Coefs f0 = {{5, 100}}, f1 = {{7, -60}}, f2 = {{11, 90}};
  // Packet 0: two good frames. Packet 1: a frame whose declared length is one bit long,
  // which fails after its samples were produced. Packet 2: a good frame.
  BitWriter p0 = prefixed_frame(14, mono_body(nb, f0), true);
  p0.append(prefixed_frame(14, mono_body(nb, f1), false));
  const BitWriter body2 = mono_body(nb, f2);
  BitWriter p1;
  p1.put(14 + body2.size() + 3, 14);
  p1.append(body2);
  p1.put(0, 3);
  BitWriter p2 = prefixed_frame(14, mono_body(nb, f1), false);
  ASSERT_TRUE(d.decode_packet(packet(1024, 14, 0, 0, p0), 0));
  auto failed = d.decode_packet(packet(1024, 14, 1, 0, p1), 0);
  ASSERT_TRUE(failed && *failed);  // the frame's samples were out before the length check
  EXPECT_EQ(d.stats().packet_errors, 1u);
  auto after = d.decode_packet(packet(1024, 14, 2, 0, p2), 0);
  ASSERT_TRUE(after && *after);
  FrameModel fresh(512, 16, 1);
  expect_close((*after)->samples, 1, 0, fresh.frame({spectrum(512, f1, db_gain(90))}));
}

// [SECTION] Stereo and multichannel

// Stereo body: fixed tiling (s = 0 so no tiling bits), no post-processing, one subframe
// with both channels in one group.
TEST(WmaProSynthetic, StereoMidSideTransform) {
  SynthStream s;
  s.channels = 2;
  WmaProDecoder d = open_synth(s);
  const WmaProConfig& c = d.config();
  const unsigned nb = c.num_bands[0];
  auto body = [&](const Coefs& left, const Coefs& right, bool all_bands) {
    BitWriter b;
    b.put(0, 1);  // post-processing
    b.put(0, 1);  // skip flag
    b.put(0, 2);  // fill, reserved
    b.put(0, 1);  // no transform extension
    // Two remaining channels join one group without bits; stereo transform bit 0 = on.
    b.put(0, 1);
    if (all_bands) {
      b.put(1, 1);
    } else {
      b.put(0, 1);
      for (unsigned k = 0; k < nb; ++k) b.put_bit(k != 0);  // band 0 off
    }
    b.put(1, 1), b.put(1, 1);               // both transmit
    b.put(1, 1), b.put(0, 8), b.put(0, 8);  // explicit vector counts 0
    b.put(0, 6);                            // quant 90
    b.put(0, 3);                            // per-channel step width 0
    b.put(0, 1), b.put(1, 1);               // channel 1 gets +1
    put_scale_factors(b, nb);
    put_scale_factors(b, nb);
    put_coefficients(b, 512, left);
    put_coefficients(b, 512, right);
    return b;
  };
  const Coefs mid = {{3, 50}, {100, -8}};
  const Coefs side = {{3, 10}, {200, 4}};
  BitWriter payload;
  payload.append(prefixed_frame(14, body({}, {}, true), true));
  payload.append(prefixed_frame(14, body(mid, side, true), true));
  payload.append(prefixed_frame(14, body(mid, side, false), false));
  auto audio = d.decode_packet(packet(1024, 14, 0, 0, payload), 0);
  ASSERT_TRUE(audio) << audio.error().message();
  ASSERT_TRUE(*audio);
  ASSERT_EQ((*audio)->channels, 2u);
  ASSERT_EQ((*audio)->samples.size(), 2u * 2 * 512);

  // Channel 0 = m - s, channel 1 = m + s (rows (1, -1), (1, 1)); each then dequantised with
  // its own step (90 and 91).
  auto transform = [&](bool band0_on) {
    std::vector<double> a(512, 0.0), b(512, 0.0), m(512, 0.0), sd(512, 0.0);
    for (auto [k, v] : mid) m[k] = v;
    for (auto [k, v] : side) sd[k] = v;
    for (unsigned k = 0; k < 512; ++k) {
      const bool on = band0_on || k >= c.band_offsets[0][1];
      a[k] = on ? m[k] - sd[k] : m[k] * 1.4140625;
      b[k] = on ? m[k] + sd[k] : sd[k] * 1.4140625;
      a[k] *= db_gain(90);
      b[k] *= db_gain(91);
    }
    return std::vector<std::vector<double>>{a, b};
  };
  FrameModel model(512, 16, 2);
  model.frame({{}, {}});
  expect_close((*audio)->samples, 2, 0, model.frame(transform(true)));
  expect_close((*audio)->samples, 2, 512, model.frame(transform(false)));
}

// 5.1 (mask 0x3F): channels 0, 1, 2 in one default-matrix group, the LFE (3) alone, 4 and 5
// a stereo-rule pair with 0.70703125. The LFE loses everything from its cutoff up.
TEST(WmaProSynthetic, FivePointOneGroupsAndLfeCutoff) {
  SynthStream s;
  s.channels = 6;
  s.mask = 0x3F;
  s.sample_rate = 48000;  // 2048-sample frames
  s.block_align = 4096;   // frame_size_bits 16
  WmaProDecoder d = open_synth(s);
  const WmaProConfig& c = d.config();
  ASSERT_EQ(c.samples_per_frame, 2048u);
  ASSERT_EQ(c.lfe_channel, 3u);
  const unsigned nb = c.num_bands[0];
  const unsigned cutoff = c.subwoofer_cutoffs[0];
  ASSERT_EQ(cutoff, (440u * 2048 + 3 * 24000 - 1) / 48000);

  const std::vector<Coefs> coefs = {{{1, 30}},         {{2, -12}},
                                    {{1, 5}, {60, 9}}, {{3, 40}, {cutoff, 99}, {900, 7}},
                                    {{10, 11}},        {{10, -6}, {11, 2}}};
  auto body = [&](bool coded) {
    BitWriter b;
    b.put(0, 1);  // post-processing
    b.put(0, 1);  // skip flag
    b.put(0, 2);
    b.put(0, 1);  // no extension
    // Group 1: six ungrouped -> one bit per channel: 0, 1, 2 join.
    b.put(0b111000, 6);
    b.put(1, 1), b.put(0, 1);  // transform on, default matrix
    b.put(1, 1);               // all bands
    // Group 2: three ungrouped (3, 4, 5) -> bits: 3 joins alone.
    b.put(0b100, 3);  // one-channel group: no transform bits
    // Group 3: two remaining join without bits; stereo rule on, all bands.
    b.put(0, 1), b.put(1, 1);
    for (int k = 0; k < 6; ++k) b.put_bit(coded);
    if (coded) {
      b.put(1, 1);
      for (int k = 0; k < 6; ++k) b.put(0, 10);  // ceil(2048 / 4) = 512 -> 10 bits
      b.put(0, 6);
      b.put(0, 3);
      for (int k = 0; k < 6; ++k) b.put(0, 1);
      for (int k = 0; k < 6; ++k) put_scale_factors(b, nb);
      for (const Coefs& cc : coefs) put_coefficients(b, 2048, cc);
    }
    return b;
  };
  BitWriter payload;
  payload.append(prefixed_frame(16, body(false), true));
  payload.append(prefixed_frame(16, body(true), false));
  auto audio = d.decode_packet(packet(4096, 16, 0, 0, payload), 0);
  ASSERT_TRUE(audio) << audio.error().message();
  ASSERT_TRUE(*audio);
  ASSERT_EQ((*audio)->samples.size(), 6u * 2048);

  std::vector<std::vector<double>> raw(6, std::vector<double>(2048, 0.0));
  for (int ch = 0; ch < 6; ++ch)
    for (auto [k, v] : coefs[std::size_t(ch)]) raw[std::size_t(ch)][k] = v;
  std::vector<std::vector<double>> spec(6, std::vector<double>(2048, 0.0));
  const auto m3 = default_matrix(3);
  for (unsigned k = 0; k < 2048; ++k) {
    for (unsigned r = 0; r < 3; ++r)
      for (unsigned q = 0; q < 3; ++q) spec[r][k] += double(m3[r * 3 + q]) * raw[q][k];
    spec[3][k] = k < cutoff ? raw[3][k] : 0.0;
    spec[4][k] = 0.70703125 * (raw[4][k] - raw[5][k]);
    spec[5][k] = 0.70703125 * (raw[4][k] + raw[5][k]);
  }
  for (auto& ch : spec)
    for (double& v : ch) v *= db_gain(90);
  FrameModel model(2048, 16, 6);
  model.frame(std::vector<std::vector<double>>(6));
  expect_close((*audio)->samples, 6, 0, model.frame(spec));
}

}  // namespace
}  // namespace wmv
