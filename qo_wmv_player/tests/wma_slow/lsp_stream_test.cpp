// LSP-coded WMA v2 streams (no ffmpeg encoder makes them): frames are written
// here bit by bit with random envelopes and coefficients, wrapped in ASF, and
// decoded both by the library and by ffmpeg; the two must agree within 1 LSB
// at 16 bits. Covers mono and mid/side stereo, with and without noise coding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/decoder.hpp"
#include "asf/asf_builder.hpp"
#include "command_output.hpp"
#include "wma/tables_v1v2.hpp"

namespace wmv {
namespace {

namespace fs = std::filesystem;
using namespace wmv::testing;

// Writes bits from the highest to the lowest, the order in which the decoder reads them. Putting 1
// in one bit and then 5 in three bits gives 1101, stored as 0xD0. A new byte is added whenever the
// position reaches a multiple of eight.
class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (pos_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (pos_ % 8));
      ++pos_;
    }
  }
  size_t bits() const { return pos_; }
  // Pads with zeros up to size, but would also cut a longer buffer, so the caller checks bits()
  // first. The buffer is moved out, which leaves the writer spent.
  std::vector<uint8_t> take(size_t size) {
    bytes_.resize(size, 0);
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

// noise is an expectation as well as an input: the test compares it with the decoder's own choice
// before it writes any frame.
struct StreamCase {
  const char* name;
  uint16_t channels;
  uint32_t bit_rate;
  bool noise;  // the set-up turns noise coding on at this rate
};

int to_s16(float v) {
  float s = v * 32768.0f;
  if (std::isnan(s)) return 0;
  return static_cast<int>(std::lrintf(std::fmin(std::fmax(s, -32768.0f), 32767.0f)));
}

class LspStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(LspStream, MatchesReferenceDecode) {
  if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  const StreamCase& c = GetParam();
  const uint16_t block_align = 1500;
  AudioSpec spec;
  spec.stream = 1;
  spec.tag = 0x161;
  spec.channels = c.channels;
  spec.rate = 44100;
  spec.avg_bytes = c.bit_rate / 8;
  spec.block_align = block_align;
  spec.cp = {0, 0, 0, 0, 0x00, 0, 0, 0, 0, 0};  // LSP exponents, no reservoir, fixed blocks

  // Describes the same stream for direct use by the library, while ffmpeg learns it from the ASF
  // header built from spec. The two must agree or the decoders would read different formats.
  AsfAudioStream desc;
  desc.format_tag = spec.tag;
  desc.channels = spec.channels;
  desc.sample_rate = spec.rate;
  desc.bit_rate = c.bit_rate;
  desc.block_align = block_align;
  desc.codec_private = spec.cp;
  // The probe decodes nothing. It supplies the band layout, table pair and coefficient range that
  // the frames must follow, so the writer does not repeat those set-up rules.
  auto probe = WmaV1V2Decoder::create(desc);
  ASSERT_TRUE(probe) << probe.error().message();
  ASSERT_FALSE((*probe)->use_exp_vlc());
  ASSERT_EQ((*probe)->use_noise_coding(), c.noise);
  const int n_high = static_cast<int>((*probe)->exponent_high_bands(0).size());
  const int pair = (*probe)->coef_table_pair();
  int nb_coefs = (*probe)->coefs_end(0) - (*probe)->coefs_start();

  // Fixed seeds make each case repeatable, and adding channels and bit rate gives the cases
  // different data.
  std::mt19937 rng(1234 + c.channels + c.bit_rate);
  std::vector<std::vector<uint8_t>> packets;
  const int frames = 24;
  for (int f = 0; f < frames; ++f) {
    BitWriter w;
    // From here the order of the fields is the bitstream order. Every put must stay in its place,
    // since a misplaced bit would shift all that follows.
    if (c.channels == 2) w.put(1, 1);                     // mid/side
    for (int ch = 0; ch < c.channels; ++ch) w.put(1, 1);  // coded
    // Values run from 20 to 59, or from 60 to 99 with noise coding, so one 7-bit field is enough.
    w.put((c.noise ? 60 : 20) + rng() % 40, 7);           // total gain
    int ch_coefs = nb_coefs;
    if (c.noise) {
      // First high band noise-coded, the others carried as coefficients.
      for (int ch = 0; ch < c.channels; ++ch)
        for (int j = 0; j < n_high; ++j) w.put(j == 0 ? 1 : 0, 1);
      // Just one band per channel is noise-coded, so one 7-bit gain per channel is enough and no
      // coded gain differences follow. The flags of both channels come before the first gain.
      for (int ch = 0; ch < c.channels; ++ch) w.put(10 + rng() % 30, 7);
      // The noise-coded band carries no coefficients, so the space for them shrinks by its width.
      ch_coefs -= (*probe)->exponent_high_bands(0)[0];
    }
    for (int ch = 0; ch < c.channels; ++ch)  // LSP indices
      for (int i = 0; i < 10; ++i) w.put(rng() % (i == 0 || i >= 8 ? 8 : 16), i == 0 || i >= 8 ? 3 : 4);
    for (int ch = 0; ch < c.channels; ++ch) {
      // Each pair holds one table for the first channel and one for the second, which carries the
      // side signal here. Pair 2 gives table 4 for channel 0 and table 5 for channel 1.
      const int t = 2 * pair + ((ch == 1) ? 1 : 0);
      std::span<const uint32_t> codes;
      std::span<const uint8_t> lens;
      std::span<const uint16_t> levels;
      switch (t) {
        case 0:
          codes = wma_tables::kCoef0Codes;
          lens = wma_tables::kCoef0Lens;
          levels = wma_tables::kCoef0Levels;
          break;
        case 1:
          codes = wma_tables::kCoef1Codes;
          lens = wma_tables::kCoef1Lens;
          levels = wma_tables::kCoef1Levels;
          break;
        case 2:
          codes = wma_tables::kCoef2Codes;
          lens = wma_tables::kCoef2Lens;
          levels = wma_tables::kCoef2Levels;
          break;
        case 3:
          codes = wma_tables::kCoef3Codes;
          lens = wma_tables::kCoef3Lens;
          levels = wma_tables::kCoef3Levels;
          break;
        case 4:
          codes = wma_tables::kCoef4Codes;
          lens = wma_tables::kCoef4Lens;
          levels = wma_tables::kCoef4Levels;
          break;
        default:
          codes = wma_tables::kCoef5Codes;
          lens = wma_tables::kCoef5Lens;
          levels = wma_tables::kCoef5Levels;
          break;
      }
      // Run of each symbol (symbols 2.. in level order, runs 0.. within a level).
      std::vector<int> run_of(codes.size(), 0);
      // In table 0 the first level has 317 symbols, so symbols 2 to 318 stand for runs 0 to 316,
      // and symbol 319 starts the next level at run 0 again.
      for (size_t lv = 0, i = 2; lv < levels.size(); ++lv)
        for (int r = 0; r < levels[lv] && i < codes.size(); ++r) run_of[i++] = r;
      int offset = 0;
      // At most 120 symbols of up to 22 bits plus a sign take 2760 bits per channel, well within
      // the 12000 bits of a packet.
      for (int k = 0; k < 120; ++k) {
        // Symbols 0 and 1 are left out of the draw: 1 would end the block early, and 0 has no run
        // or level in the table.
        const uint32_t sym = 2 + rng() % static_cast<uint32_t>(codes.size() - 2);
        // A symbol covers its run of zeros and one coefficient, so run 3 moves the offset by 4.
        // Stopping before the range is full means that the decoder still expects more, and the
        // end-of-block code below is needed.
        if (offset + run_of[sym] + 1 >= ch_coefs) break;
        offset += run_of[sym] + 1;
        w.put(codes[sym], lens[sym]);
        w.put(rng() & 1, 1);
        if (w.bits() > size_t{block_align} * 8 - 200) break;
      }
      w.put(codes[1], lens[1]);  // end of block
    }
    ASSERT_LE(w.bits(), size_t{block_align} * 8);
    packets.push_back(w.take(block_align));
  }

  // ASF: one packet per frame, each payload a whole media object.
  std::vector<std::vector<uint8_t>> asf_packets;
  const uint32_t packet_size = block_align + 64;
  // A frame of 2048 samples at 44100 Hz lasts about 46.4 ms, hence the time step of 46.
  for (int f = 0; f < frames; ++f)
    asf_packets.push_back(packet(packet_size, {{1, true, static_cast<uint8_t>(f), 0, block_align,
                                                static_cast<uint32_t>(f * 46), packets[f]}}));
  const auto file = asf_file({file_properties(packet_size, 0, 0), audio_stream(spec)}, asf_packets);
  const fs::path dir = fs::path(VELK_BINARY_DIR) / "wma_reference_scratch";
  fs::create_directories(dir);
  const fs::path path = dir / (std::string("lsp_") + c.name + ".wma");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // ffmpeg reads it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  auto ref_bytes = test::command_output("ffmpeg -v error -i '" + path.string() + "' -f f32le -");
  std::vector<float> ref(ref_bytes.size() / sizeof(float));
  std::memcpy(ref.data(), ref_bytes.data(), ref.size() * sizeof(float));
  ASSERT_FALSE(ref.empty()) << "ffmpeg decoded nothing from " << path;

  auto dec = WmaDecoder::open(desc);
  ASSERT_TRUE(dec);
  std::vector<float> ours;
  // The library gets the frames directly, without the ASF layer, and each must decode without
  // error.
  for (const auto& p : packets) {
    auto r = dec->decode_packet(p, 0);
    ASSERT_TRUE(r) << r.error().message();
    if (*r) ours.insert(ours.end(), (*r)->samples.begin(), (*r)->samples.end());
  }
  auto tail = dec->decode_packet({}, 0);
  if (tail && *tail) ours.insert(ours.end(), (*tail)->samples.begin(), (*tail)->samples.end());
  ASSERT_EQ(ours.size(), ref.size());
  size_t bad = 0, first = 0;
  float peak = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    peak = std::max(peak, std::fabs(ref[i]));
    if (std::abs(to_s16(ours[i]) - to_s16(ref[i])) > 1 && bad++ == 0) first = i;
  }
  // Two silent outputs would agree trivially, so the reference must reach a minimum level for the
  // comparison to mean anything.
  EXPECT_GT(peak, 1e-3f);  // the frames carry real signal
  EXPECT_EQ(bad, 0u) << "first differing sample " << first;
}

// The low bit rates turn noise coding on and the high ones leave it off, each for mono and stereo.
INSTANTIATE_TEST_SUITE_P(Wma, LspStream,
                         ::testing::Values(StreamCase{"mono", 1, 128000, false},
                                           StreamCase{"stereo", 2, 128000, false},
                                           StreamCase{"mono_noise", 1, 20000, true},
                                           StreamCase{"stereo_noise", 2, 32000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wmv
