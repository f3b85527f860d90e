// Frame conversion (BT.601 integer matrix, nearest scaling), MPEG audio frame location,
// and error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>

#include "audio/mpa.hpp"
#include "convert.hpp"
#include "error.hpp"

namespace {

using qo_mpeg2::MpegFrame;

// Converts a uniform 2x2 picture and returns its first pixel, which takes its chroma from the
// first sample of each plane. Arguments have to lie in 0..255, as the casts would wrap others.
std::array<std::uint8_t, 4> rgba_of(int y, int cb, int cr) {
  MpegFrame f = MpegFrame::blank(2, 2, 0);
  std::fill(f.y.begin(), f.y.end(), static_cast<std::uint8_t>(y));
  f.cb[0] = static_cast<std::uint8_t>(cb);
  f.cr[0] = static_cast<std::uint8_t>(cr);
  std::vector<std::uint8_t> out(16);
  f.to_rgba(out);
  return {out[0], out[1], out[2], out[3]};
}

// Luma is studio range: 16 is black, 235 is white, and values below 16 clamp to black. The triple
// 81, 90, 240 is saturated red, so its red channel has to reach 255.
TEST(Convert, Bt601Examples) {
  using A = std::array<std::uint8_t, 4>;
  EXPECT_EQ(rgba_of(16, 128, 128), (A{0, 0, 0, 255}));
  EXPECT_EQ(rgba_of(235, 128, 128), (A{255, 255, 255, 255}));
  EXPECT_EQ(rgba_of(0, 128, 128), rgba_of(16, 128, 128));
  EXPECT_EQ(rgba_of(81, 90, 240)[0], 255);
}

TEST(Convert, ChromaFormatsSampleTheirPlanes) {
  MpegFrame f = MpegFrame::blank(4, 2, 2);  // 4:4:4
  std::fill(f.y.begin(), f.y.end(), 128);
  f.cr[3] = 240;  // only pixel (3, 0) is red-shifted
  std::vector<std::uint8_t> out(4 * 2 * 4);
  f.to_rgba(out);
  // Pixel 3 of the first row starts at byte 12 and pixel 2 at byte 8. If chroma were looked up at
  // half width, both would read the same sample and come out equal.
  EXPECT_GT(out[3 * 4], out[2 * 4]);
  EXPECT_EQ(out[0], out[2 * 4]);
}

TEST(Convert, NearestScaling) {
  const std::vector<std::uint8_t> src2 = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
  const auto up = qo_mpeg2::scale_rgba_nearest(src2, 2, 2, 4, 4);
  ASSERT_EQ(up.size(), 64u);
  // Doubling turns each source pixel into a 2x2 block; one channel per pixel is compared.
  const int expect_up[16] = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(up[static_cast<std::size_t>(i) * 4], expect_up[i]) << i;
  std::vector<std::uint8_t> src4(64);
  for (int i = 0; i < 16; ++i) std::fill_n(src4.begin() + i * 4, 4, static_cast<std::uint8_t>(i));
  const auto down = qo_mpeg2::scale_rgba_nearest(src4, 4, 4, 2, 2);
  // Halving takes columns and rows 0 and 2 of the source, hence pixels 0, 2, 8 and 10.
  EXPECT_EQ(down, (std::vector<std::uint8_t>{0, 0, 0, 0, 2, 2, 2, 2, 8, 8, 8, 8, 10, 10, 10, 10}));
  // An empty target size still gives one pixel of four bytes, not an empty buffer.
  EXPECT_EQ(qo_mpeg2::scale_rgba_nearest(src4, 4, 4, 0, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(MpaHeader, FrameLengths) {
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    std::size_t length;
    int layer;
  };
  // Lengths round down before padding is added: 144 * 128000 / 44100 = 417.96 gives 417, and the
  // padding bit makes it 418. The MPEG-2.5 layer III case uses 72 in place of 144: 72 * 80000 /
  // 11025 = 522.4.
  const Case cases[] = {
      {{0xFF, 0xFB, 0x90, 0x00}, 417, 3},  // MPEG-1 layer III 128 kbit/s 44100 Hz
      {{0xFF, 0xFB, 0x92, 0x00}, 418, 3},  // with padding
      {{0xFF, 0xFD, 0x84, 0x00}, 384, 2},  // MPEG-1 layer II 128 kbit/s 48000 Hz
      {{0xFF, 0xE3, 0x90, 0x00}, 522, 3},  // MPEG-2.5 layer III 80 kbit/s 11025 Hz
      {{0xFF, 0xFF, 0x90, 0x00}, 312, 1},  // MPEG-1 layer I 288 kbit/s 44100 Hz: (12000*288/44100)*4
  };
  for (const auto& c : cases) {
    const auto h = qo_mpeg2::parse_mpa_header(c.bytes);
    ASSERT_TRUE(h) << int(c.bytes[1]);
    EXPECT_EQ(h->frame_length, c.length) << int(c.bytes[1]);
    EXPECT_EQ(h->layer, c.layer);
  }
  // One broken field each, in order: free-format bit rate, bit rate index 15, reserved sample
  // rate, reserved layer, reserved version, and a damaged sync word.
  for (std::array<std::uint8_t, 4> bad : {std::array<std::uint8_t, 4>{0xFF, 0xFB, 0x00, 0x00},
                                          {0xFF, 0xFB, 0xF0, 0x00},
                                          {0xFF, 0xFB, 0x9C, 0x00},
                                          {0xFF, 0xF9, 0x90, 0x00},
                                          {0xFF, 0xEB, 0x90, 0x00},
                                          {0xFE, 0xFB, 0x90, 0x00}}) {
    EXPECT_FALSE(qo_mpeg2::parse_mpa_header(bad)) << int(bad[1]) << " " << int(bad[2]);
  }
}

// A stand-in decoder: every frame yields 4 stereo sample frames at 48 kHz.
class FakeDecoder final : public qo_mpeg2::MpaFrameDecoder {
 public:
  // The counter belongs to the test and has to outlive the decoder, which the audio step owns.
  explicit FakeDecoder(int* decoded) : decoded_(decoded) {}
  std::expected<qo_mpeg2::MpaBlock, qo_mpeg2::MpaFailure> decode(std::span<const std::uint8_t> f) override {
    // Byte 4, the first after the header, selects the outcome. A failure built with true makes the
    // step skip the frame and go on; one built with false ends the push with an error.
    if (f.size() > 4 && f[4] == 0xEE) return std::unexpected(qo_mpeg2::MpaFailure{true, "damaged"});
    if (f.size() > 4 && f[4] == 0xDD) return std::unexpected(qo_mpeg2::MpaFailure{false, "broken"});
    ++*decoded_;
    // Sample rate, channel mask and sample frames: mask 3 has two bits set, hence stereo, and 4 *
    // 2 = 8 samples per block.
    return qo_mpeg2::MpaBlock{48000, 3, 4};
  }
  void copy_interleaved(std::span<float> out) const override { std::fill(out.begin(), out.end(), 0.5f); }

 private:
  int* decoded_;
};

// The size has to equal the length the header encodes, 144 * 128000 / 48000 = 384, or the next
// frame would not start where the step looks for it.
std::vector<std::uint8_t> layer2_frame(std::uint8_t marker) {
  std::vector<std::uint8_t> f(384, 0);  // MPEG-1 layer II 128 kbit/s 48 kHz
  f[0] = 0xFF;
  f[1] = 0xFD;
  f[2] = 0x84;
  f[4] = marker;
  return f;
}

TEST(MpaStep, CutsFramesAcrossPacketsAndTimesThem) {
  int decoded = 0;
  int created = 0;
  qo_mpeg2::MpegAudioStep step(
      [&](int layer) -> std::expected<std::unique_ptr<qo_mpeg2::MpaFrameDecoder>, std::string> {
        ++created;
        EXPECT_EQ(layer, 2);
        return std::make_unique<FakeDecoder>(&decoded);
      });
  std::vector<qo_mpeg2::MpegOutput::Audio> blocks;
  auto on = [&](qo_mpeg2::MpegOutput&& o) { blocks.push_back(o.audio()); };
  std::vector<std::uint8_t> data = {1, 2, 3};  // garbage before the first frame
  for (int i = 0; i < 3; ++i) {
    const auto f = layer2_frame(static_cast<std::uint8_t>(i == 1 ? 0xEE : 0));
    data.insert(data.end(), f.begin(), f.end());
  }
  // After 3 garbage bytes this holds 197 of the first frame's 384 bytes, so nothing can come out
  // yet. The stamp has to be kept until the rest arrives.
  ASSERT_TRUE(step.push(std::span(data).first(200), 90000, on));
  EXPECT_TRUE(blocks.empty());
  ASSERT_TRUE(step.push(std::span(data).subspan(200), std::nullopt, on));
  // The same decoder serves all frames of the layer; the damaged frame does not cause a new one to
  // be made.
  EXPECT_EQ(created, 1);
  ASSERT_EQ(blocks.size(), 2u);  // the damaged frame is skipped
  EXPECT_EQ(blocks[0].pts_ms, 1000);
  EXPECT_EQ(blocks[1].pts_ms, 1000);  // 4 frames at 48 kHz advance by 0 ms
  EXPECT_EQ(blocks[0].channels, 2);
  EXPECT_EQ(blocks[0].sample_rate, 48000u);
  EXPECT_EQ(blocks[0].samples.size(), 8u);
  const auto broken = layer2_frame(0xDD);
  const auto r = step.push(broken, std::nullopt, on);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "libavcodec audio error: broken");
}

TEST(MpaStep, LibavcodecDecodesLayerTwo) {
  auto dec = qo_mpeg2::create_lavc_mpa_decoder(2);
  ASSERT_TRUE(dec) << dec.error();
  // A silent MPEG-1 layer II frame: header plus zero allocation bits.
  auto frame = layer2_frame(0);
  // The top two bits of this byte are the channel mode, and 11 means one channel.
  frame[3] = 0xC4;  // mono
  const auto block = (*dec)->decode(frame);
  ASSERT_TRUE(block) << block.error().text;
  EXPECT_EQ(block->sample_rate, 48000u);
  EXPECT_EQ(block->frames, 1152u);
  // The buffer has to hold frames times channels, with the channels counted as set bits of the
  // mask.
  std::vector<float> pcm(block->frames * static_cast<std::size_t>(std::popcount(block->channel_mask)));
  (*dec)->copy_interleaved(pcm);
  for (float s : pcm) EXPECT_EQ(s, 0.0f);
}

// Pins the exact wording, including the prefixes that MpegError puts before the inner text, and
// the numeric value of Kind::Internal. Changing any of them is visible to callers that match on
// them.
TEST(Errors, DisplayTexts) {
  using qo_mpeg2::MpegDecodeError;
  using qo_mpeg2::MpegError;
  EXPECT_EQ(MpegDecodeError::invalid_data("qscale==0").display(), "invalid data: qscale==0");
  EXPECT_EQ(MpegDecodeError::overread().display(), "bitstream overread");
  EXPECT_EQ(MpegDecodeError::unsupported("picture type").display(), "unsupported: picture type");
  EXPECT_EQ(MpegDecodeError::internal("no current frame").display(), "internal: no current frame");
  EXPECT_EQ(static_cast<int>(MpegDecodeError::Kind::Internal), 3);
  EXPECT_EQ(MpegError::video(MpegDecodeError::invalid_data("slice mismatch")).display(),
            "video decode error: invalid data: slice mismatch");
  EXPECT_EQ(MpegError::audio("x").display(), "audio decode error: x");
  EXPECT_EQ(MpegError::video(MpegDecodeError::overread()).debug(), "Video(Overread)");
  EXPECT_EQ(MpegDecodeError::invalid_data("ac").debug(), "InvalidData(\"ac\")");
}

}  // namespace

namespace {

// Checks to_rgba against to_rgba_reference byte for byte, over the three chroma formats and widths
// that are multiples of 16.
TEST(Convert, FastConversionMatchesReference) {
  std::uint32_t seed = 1;
  // A fixed seed gives the same samples on each run, and the sequence runs on from case to case.
  // Unsigned overflow wraps by definition, and bits 16 to 23 are used because the low bits of such
  // a generator repeat quickly.
  auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (std::uint8_t format = 0; format < 3; ++format) {
    for (std::uint64_t w : {16u, 32u, 48u}) {
      MpegFrame f = MpegFrame::blank(w, 6, format);
      for (auto* plane : {&f.y, &f.cb, &f.cr})
        for (auto& v : *plane) v = next();
      std::vector<std::uint8_t> a(w * 6 * 4), b(w * 6 * 4);
      f.to_rgba(a);
      f.to_rgba_reference(b);
      EXPECT_EQ(a, b) << int(format) << " " << w;
    }
  }
}

}  // namespace
