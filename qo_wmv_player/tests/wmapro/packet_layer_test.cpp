// WMA Pro packet layer: frames carried across packets in the reservoir (no length prefix),
// sequence gaps, bad packets inside a call, start and end skips, and a coded rotation.
#include <gtest/gtest.h>

#include <cmath>

#include "wmapro/wmapro_writer.hpp"

namespace wmv {
namespace {

using namespace wmapro_test;

// A silent mono frame of exactly `bits` bits (without length prefix), padded with fill
// bits, ending in the 1 bit that says another frame may follow; with an end skip if asked.
BitWriter silent_frame(unsigned bits, unsigned end_skip = 0) {
  BitWriter f;
  f.put(end_skip != 0, 1);  // skip flag
  if (end_skip != 0) {
    f.put(0, 1);                       // no start skip
    f.put(1, 1), f.put(end_skip, 10);  // end skip (frame_len_bits + 1 bits)
  }
  f.put(1, 1), f.put(0, 2), f.put(8, 4);  // fill bits: width 8
  const unsigned fill = bits - 19 - (end_skip != 0 ? 12 : 0);
  f.put(fill - 1, 8);
  for (unsigned k = 0; k < fill; ++k) f.put_bit(k % 3 == 0);
  f.put(0, 1);  // reserved
  f.put(0, 1);  // nothing transmitted
  f.put(1, 1);  // trailer
  EXPECT_EQ(f.size(), bits);
  return f;
}

// Lays frames out over packets of `block_align` bytes; each packet header counts the bits
// that complete the frame running into it.
std::vector<std::vector<std::uint8_t>> mux(const std::vector<unsigned>& sizes, unsigned block_align,
                                           unsigned fsb, const std::vector<unsigned>& seqs = {},
                                           unsigned last_end_skip = 0) {
  BitWriter stream;
  std::vector<std::uint64_t> ends;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    stream.append(silent_frame(sizes[i], i + 1 == sizes.size() ? last_end_skip : 0));
    ends.push_back(stream.size());
  }
  const std::uint64_t payload_bits = block_align * 8 - 6 - fsb;
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint64_t start = 0, k = 0; start < stream.size(); start += payload_bits, ++k) {
    std::uint64_t completing = 0;
    std::uint64_t frame_start = 0;
    for (std::uint64_t end : ends) {
      if (frame_start < start && end > start) completing = end - start;
      frame_start = end;
    }
    BitWriter payload;
    for (std::uint64_t b = start; b < std::min(stream.size(), start + payload_bits); ++b)
      payload.put_bit(stream.bit(b));
    packets.push_back(packet(block_align, fsb, k < seqs.size() ? seqs[k] : unsigned(k), completing, payload));
  }
  return packets;
}

SynthStream reservoir_stream() {
  SynthStream s;
  s.block_align = 16;  // frame_size_bits 8, 114 payload bits per packet
  s.decode_flags = 0;  // no length prefix
  return s;
}

std::size_t decode_each(WmaProDecoder& d, const std::vector<std::vector<std::uint8_t>>& packets) {
  std::size_t samples = 0;
  for (const auto& p : packets) {
    auto audio = d.decode_packet(p, 0);
    EXPECT_TRUE(audio) << audio.error().message();
    if (audio && *audio) samples += (*audio)->samples.size();
  }
  return samples;
}

TEST(WmaProPackets, ReservoirCompletesFramesAcrossPackets) {
  WmaProDecoder d = open_synth(reservoir_stream());
  ASSERT_EQ(d.config().frame_size_bits, 8u);
  // Ends 50, 250, 300, 350, 400, 450, 500; boundaries 114 (frame 1 runs through the whole
  // next packet), 228, 342, 456.
  const auto packets = mux({50, 200, 50, 50, 50, 50, 50}, 16, 8);
  ASSERT_EQ(packets.size(), 5u);
  const std::size_t samples = decode_each(d, packets);
  EXPECT_EQ(d.stats().packet_errors, 0u);
  EXPECT_EQ(d.stats().frames, 7u);
  EXPECT_EQ(d.stats().reservoir_decodes, 3u);
  EXPECT_EQ(d.stats().reservoir_exact_ends, 3u);
  EXPECT_EQ(samples, 6u * 512);
}

TEST(WmaProPackets, FirstPacketAloneGivesNothing) {
  WmaProDecoder d = open_synth(reservoir_stream());
  const auto packets = mux({50, 50, 50, 50, 50}, 16, 8);
  auto audio = d.decode_packet(packets[0], 0);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(*audio);
  EXPECT_EQ(d.stats().frames, 0u);
}

TEST(WmaProPackets, SequenceGapDropsTheReservoir) {
  // Ends 50 .. 500 by 50; packet 2 arrives with sequence number 3 (one missing): frames 3
  // and 4 (completed by packet 2) are lost, decoding resumes with packet 2's own frames.
  WmaProDecoder d = open_synth(reservoir_stream());
  const auto packets = mux({50, 50, 50, 50, 50, 50, 50, 50, 50, 50}, 16, 8, {0, 1, 3, 4, 5});
  decode_each(d, packets);
  EXPECT_EQ(d.stats().frames, 8u);

  WmaProDecoder clean = open_synth(reservoir_stream());
  decode_each(clean, mux({50, 50, 50, 50, 50, 50, 50, 50, 50, 50}, 16, 8));
  EXPECT_EQ(clean.stats().frames, 10u);
}

TEST(WmaProPackets, ZeroCompletingCountEmptiesTheReservoir) {
  // Packet 2 claims that no bits complete the waiting frame: frames 3 and 4 are dropped
  // with the reservoir instead of being decoded.
  WmaProDecoder d = open_synth(reservoir_stream());
  auto packets = mux({50, 50, 50, 50, 50, 50, 50, 50, 50, 50}, 16, 8);
  packets[2][0] = std::uint8_t((packets[2][0] & 0xFC));  // count field: bits 6..13
  packets[2][1] = std::uint8_t(packets[2][1] & 0x03);
  decode_each(d, {packets[0], packets[1]});
  EXPECT_EQ(d.stats().frames, 3u);
  EXPECT_EQ(d.stats().reservoir_decodes, 1u);
  decode_each(d, {packets[2]});
  EXPECT_EQ(d.stats().frames, 3u);
  EXPECT_EQ(d.stats().reservoir_decodes, 1u);
}

// The last packet's header may claim more bits for the waiting frame than the packet
// holds while the frame is complete with the bits present: it is decoded at the flush,
// with its end skip, exactly as when the header claims the right count.
TEST(WmaProPackets, LastFrameCompleteInAnOverstatedLastPacketIsDecodedAtTheFlush) {
  // Ends 50, 90, 190; the last frame (end skip 12) is completed by packet 1 with 76 bits.
  auto packets = mux({50, 40, 100}, 16, 8, {}, 12);
  ASSERT_EQ(packets.size(), 2u);
  auto overstated = packets;
  overstated[1][0] = std::uint8_t((overstated[1][0] & 0xFC) | (200 >> 6));  // count 200 > 114 bits
  overstated[1][1] = std::uint8_t(((200 & 0x3F) << 2) | (overstated[1][1] & 0x03));

  for (const auto* stream : {&packets, &overstated}) {
    WmaProDecoder d = open_synth(reservoir_stream());
    std::size_t samples = decode_each(d, *stream);
    auto tail = d.decode_packet({}, 0);
    ASSERT_TRUE(tail);
    if (*tail) samples += (*tail)->samples.size();
    EXPECT_EQ(d.stats().frames, 3u) << (stream == &packets ? "exact" : "overstated");
    EXPECT_EQ(samples, 512u + (512 - 12)) << (stream == &packets ? "exact" : "overstated");
  }

  // A frame that the bits present do not complete is not decoded: the flush gives the
  // overlap as before.
  auto cut = mux({50, 40, 200}, 16, 8, {}, 12);
  ASSERT_EQ(cut.size(), 3u);
  cut.pop_back();
  cut[1][0] = std::uint8_t((cut[1][0] & 0xFC) | (200 >> 6));
  cut[1][1] = std::uint8_t(((200 & 0x3F) << 2) | (cut[1][1] & 0x03));
  WmaProDecoder d = open_synth(reservoir_stream());
  EXPECT_EQ(decode_each(d, cut), 0u);
  auto tail = d.decode_packet({}, 0);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ(d.stats().frames, 2u);
  EXPECT_EQ((*tail)->samples.size(), 512u + 512);  // frame 2, then the overlap frame
}

TEST(WmaProPackets, ManyPacketsInOneCallKeepTheFirstPts) {
  WmaProDecoder d = open_synth(reservoir_stream());
  const auto packets = mux({50, 50, 50, 50, 50, 50, 50, 50, 50, 50}, 16, 8);
  std::vector<std::uint8_t> all;
  for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
  all.resize(all.size() + 5, 0);  // a partial packet stays buffered
  auto audio = d.decode_packet(all, 1234);
  ASSERT_TRUE(audio && *audio);
  EXPECT_EQ((*audio)->pts, 1234u);
  EXPECT_EQ((*audio)->samples.size(), 9u * 512);
  EXPECT_EQ(d.stats().packets, 5u);
}

// [SECTION] Bad packets inside a call

BitWriter silent_prefixed_body(bool broken) {
  BitWriter b;
  b.put(0, 1);        // skip flag
  b.put(0, 1);        // fill
  b.put_bit(broken);  // reserved bit
  b.put(0, 1);        // not transmitted
  return b;
}

TEST(WmaProPackets, BadPacketIsSkippedAndTheRestOfTheCallKept) {
  SynthStream s;
  WmaProDecoder d = open_synth(s);
  auto packet_of = [&](unsigned seq, bool broken) {
    BitWriter payload;
    payload.append(prefixed_frame(14, silent_prefixed_body(false), true));
    payload.append(prefixed_frame(14, silent_prefixed_body(broken), true));
    payload.append(prefixed_frame(14, silent_prefixed_body(false), false));
    return packet(1024, 14, seq, 0, payload);
  };
  std::vector<std::uint8_t> bytes;
  for (auto p : {packet_of(0, false), packet_of(1, true), packet_of(2, false)})
    bytes.insert(bytes.end(), p.begin(), p.end());
  auto audio = d.decode_packet(bytes, 0);
  ASSERT_TRUE(audio) << audio.error().message();
  ASSERT_TRUE(*audio);
  // Packet 0: 3 frames (the first silent); packet 1: one frame before the broken one;
  // packet 2: 3 frames.
  EXPECT_EQ(d.stats().packet_errors, 1u);
  ASSERT_TRUE(d.stats().last_error);
  EXPECT_EQ(*d.stats().last_error, WmvError::unsupported("WMA Pro reserved subframe bit"));
  EXPECT_EQ((*audio)->samples.size(), (2u + 1 + 3) * 512);

  // A call whose only packet fails before any frame returns the error; the decoder goes
  // on afterwards.
  BitWriter broken_first = prefixed_frame(14, silent_prefixed_body(true), false);
  auto bad = d.decode_packet(packet(1024, 14, 3, 0, broken_first), 0);
  ASSERT_FALSE(bad);
  auto next = d.decode_packet(packet_of(4, false), 0);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->samples.size(), 3u * 512);
}

TEST(WmaProPackets, StartAndEndSkips) {
  SynthStream s;
  WmaProDecoder d = open_synth(s);
  auto frame = [](unsigned start, unsigned end, bool more) {
    BitWriter b;
    b.put(1, 1);  // skip flag
    b.put_bit(start != 0);
    if (start) b.put(start, 10);  // frame_len_bits + 1
    b.put_bit(end != 0);
    if (end) b.put(end, 10);
    b.put(0, 3);  // fill, reserved, not transmitted
    return prefixed_frame(14, b, more);
  };
  BitWriter payload;
  payload.append(frame(0, 0, true));
  payload.append(frame(100, 0, true));
  payload.append(frame(0, 12, true));
  payload.append(frame(300, 300, false));
  auto audio = d.decode_packet(packet(1024, 14, 0, 0, payload), 0);
  ASSERT_TRUE(audio && *audio);
  EXPECT_EQ((*audio)->samples.size(), 412u + 500);
  EXPECT_EQ(d.stats().frames_output, 3u);
  // The last frame had an end skip: nothing more at the flush.
  auto tail = d.decode_packet({}, 0);
  ASSERT_TRUE(tail);
  EXPECT_FALSE(*tail);
}

// [SECTION] Coded rotation of a three-channel group

TEST(WmaProPackets, ThreeChannelRotationFromTheBitstream) {
  SynthStream s;
  s.channels = 3;
  s.mask = 0x7;
  WmaProDecoder d = open_synth(s);
  const unsigned nb = d.config().num_bands[0];
  const std::uint8_t angles[] = {5, 40, 17};
  const std::uint8_t signs[] = {1, 0, 1};
  auto body = [&](bool coded) {
    BitWriter b;
    b.put(0, 1), b.put(0, 1);  // post-processing, skip flag
    b.put(0, 3);               // fill, reserved, no extension
    b.put(0b111, 3);           // all three join the group
    b.put(1, 1), b.put(1, 1);  // transform on, coded rotation
    for (auto a : angles) b.put(a, 6);
    for (auto g : signs) b.put(g, 1);
    b.put(1, 1);  // all bands
    for (int k = 0; k < 3; ++k) b.put_bit(coded);
    if (coded) {
      b.put(1, 1), b.put(0, 24);
      b.put(0, 6), b.put(0, 3), b.put(0, 3);
      for (int k = 0; k < 3; ++k) put_scale_factors(b, nb);
      put_coefficients(b, 512, {{2, 100}});
      put_coefficients(b, 512, {{2, -40}, {9, 3}});
      put_coefficients(b, 512, {});
    }
    return b;
  };
  BitWriter payload = prefixed_frame(14, body(false), true);
  payload.append(prefixed_frame(14, body(true), false));
  auto audio = d.decode_packet(packet(1024, 14, 0, 0, payload), 0);
  ASSERT_TRUE(audio) << audio.error().message();
  ASSERT_TRUE(*audio);

  WmaProChannelGroup g;
  g.num_channels = 3;
  build_rotation_matrix(g, angles, signs);
  const double in2[3] = {100, -40, 0};
  const double in9[3] = {0, 3, 0};
  const double scale = std::ldexp(1.0, -8) * std::ldexp(1.0, -15);
  const double gain = std::pow(10.0, 90 / 20.0);
  for (unsigned ch = 0; ch < 3; ++ch) {
    std::vector<double> spec(512, 0.0);
    for (unsigned m = 0; m < 3; ++m) {
      spec[2] += g.at(ch, m) * in2[m] * gain;
      spec[9] += g.at(ch, m) * in9[m] * gain;
    }
    const auto y = reference_imdct_half(spec, scale);
    // The frame output is the first half of the new transform windowed against a silent
    // overlap. Second half: x[j] = y[j - 256] * t(j).
    double peak = 0;
    for (double v : y) peak = std::max(peak, std::abs(v));
    for (unsigned j = 256; j < 512; ++j) {
      const double t = std::sin((j + 0.5) * M_PI / 1024.0);
      ASSERT_NEAR((*audio)->samples[j * 3 + ch], y[j - 256] * t, 2e-5 * peak + 1e-7) << ch << " " << j;
    }
    // First half: x[j] = -y[255 - j] * t(j) (the window's time-reversed, negated half).
    for (unsigned j = 0; j < 256; ++j) {
      const double t = std::sin((j + 0.5) * M_PI / 1024.0);
      ASSERT_NEAR((*audio)->samples[j * 3 + ch], -y[255 - j] * t, 2e-5 * peak + 1e-7) << ch << " " << j;
    }
  }
}

}  // namespace
}  // namespace wmv
