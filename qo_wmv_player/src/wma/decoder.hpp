// WmaV1V2Decoder: the WMA version 1 (format tag 0x0160) and version 2
// (0x0161) audio decoder.
//
// Layers, one source file each:
//   decoder_setup.cpp   stream checks, coding flags, band/noise/code tables, MDCTs, windows
//   decoder_packet.cpp  media objects -> block_align packets -> superframes -> frames
//   decoder_block.cpp   one block: block lengths, gains, exponents (Huffman or LSP),
//                       noise bands, run-level coefficients, dequantisation, mid/side,
//                       inverse MDCT, windowing and overlap-add
//
// Usage:
//   auto dec = WMV_TRY(WmaV1V2Decoder::create(asf_audio_stream));
//   for each media object: auto out = WMV_TRY(dec->decode_packet(bytes, pts_ms));
//   at the end:            auto tail = WMV_TRY(dec->decode_packet({}, pts_ms));
//
// A packet that fails to decode is skipped (its reservoir state dropped); the
// samples of the other packets of the same call are still returned.
// The first 2 * frame_len sample frames of a stream (transform delay) are not output.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/error.hpp"
#include "asf/asf_demuxer.hpp"
#include "wma/bitstream.hpp"
#include "wma/decoded_audio.hpp"
#include "wma/lsp.hpp"
#include "wma/mdct.hpp"
#include "wma/vlc.hpp"

namespace wmv {

class WmaV1V2Decoder {
 public:
  static constexpr int kMaxChannels = 2;
  static constexpr int kMaxBlockSizes = 5;
  static constexpr int kMaxFrameLen = 2048;
  static constexpr int kHighBandMax = 16;
  static constexpr int kNoiseTableSize = 8192;
  static constexpr size_t kMaxSuperframeSize = 32768;

  // The decoder is large (tables and buffers); it lives on the heap.
  static WmvResult<std::unique_ptr<WmaV1V2Decoder>> create(const AsfAudioStream& stream);

  // One media object (empty bytes = flush). Returns the samples of every
  // packet this call completed, or nothing.
  WmvResult<std::optional<DecodedAudio>> decode_packet(std::span<const uint8_t> data, uint32_t pts);

  // Decodes one frame from `reader` into frame_len samples per channel at
  // `offset` of each channel vector.
  WmvResult<void> decode_frame(WmaBitReader& reader, std::array<float*, kMaxChannels> out, size_t offset);

  // Set-up facts (read-only).
  int version() const { return version_; }
  int channels() const { return channels_; }
  uint32_t sample_rate() const { return sample_rate_; }
  int frame_len_bits() const { return frame_len_bits_; }
  int frame_len() const { return frame_len_; }
  int nb_block_sizes() const { return nb_block_sizes_; }
  int byte_offset_bits() const { return byte_offset_bits_; }
  int coefs_start() const { return coefs_start_; }
  int coef_table_pair() const { return coef_table_pair_; }
  bool use_exp_vlc() const { return use_exp_vlc_; }
  bool use_bit_reservoir() const { return use_bit_reservoir_; }
  bool use_variable_block_len() const { return use_variable_block_len_; }
  bool use_noise_coding() const { return use_noise_coding_; }
  float high_freq() const { return high_freq_; }
  std::span<const uint16_t> exponent_bands(int k) const {
    return {exponent_bands_[k].data(), static_cast<size_t>(exponent_sizes_[k])};
  }
  std::span<const uint16_t> exponent_high_bands(int k) const {
    return {exponent_high_bands_[k].data(), static_cast<size_t>(exponent_high_sizes_[k])};
  }
  int coefs_end(int k) const { return coefs_end_[k]; }
  int high_band_start(int k) const { return high_band_start_[k]; }
  std::span<const float> noise_table() const { return {noise_table_, kNoiseTableSize}; }
  float noise_mult() const { return noise_mult_; }

 private:
  WmaV1V2Decoder() = default;
  struct CoefTable;

  // decoder_setup.cpp
  WmvResult<void> setup(const AsfAudioStream& stream);
  void compute_exponent_bands(int k);
  struct CoefCodes;
  // One of the six run-level code tables with its run, level and root-shortcut
  // lookups, built once per process and shared.
  static WmvResult<const CoefCodes*> shared_coef_codes(int table);

  // decoder_packet.cpp
  WmvResult<size_t> decode_one_packet(std::span<const uint8_t> packet);

  // decoder_block.cpp
  WmvResult<bool> decode_block(WmaBitReader& r);
  WmvResult<void> read_block_lengths(WmaBitReader& r);
  WmvResult<void> decode_exp_huffman(WmaBitReader& r, int ch, int bsize);
  void decode_exp_lsp(WmaBitReader& r, int ch);
  WmvResult<void> decode_run_level(WmaBitReader& r, int ch, int table, int coef_nb_bits, int nb_coefs);
  void dequantize(int ch, int bsize, float mult, float mdct_norm, int nb_coefs);
  bool synthesize_block(int bsize);
  float next_noise() {
    float v = noise_table_[static_cast<size_t>(noise_index_)];
    noise_index_ = (noise_index_ + 1) & (kNoiseTableSize - 1);
    return v;
  }

  // Stream
  int version_ = 0;
  int channels_ = 0;
  uint32_t sample_rate_ = 0;
  uint32_t bit_rate_ = 0;
  uint32_t block_align_ = 0;
  // Coding flags
  bool use_exp_vlc_ = false;
  bool use_bit_reservoir_ = false;
  bool use_variable_block_len_ = false;
  bool use_noise_coding_ = false;
  // Sizes
  int frame_len_bits_ = 0;
  int frame_len_ = 0;
  int nb_block_sizes_ = 0;
  int byte_offset_bits_ = 0;
  int coefs_start_ = 0;
  int coef_table_pair_ = 0;
  float high_freq_ = 0;
  // Per block size
  std::array<std::array<uint16_t, 25>, kMaxBlockSizes> exponent_bands_{};
  std::array<int, kMaxBlockSizes> exponent_sizes_{};
  std::array<int, kMaxBlockSizes> coefs_end_{};
  std::array<int, kMaxBlockSizes> high_band_start_{};
  std::array<std::array<uint16_t, kHighBandMax>, kMaxBlockSizes> exponent_high_bands_{};
  std::array<int, kMaxBlockSizes> exponent_high_sizes_{};
  std::vector<Mdct> mdct_;
  std::array<const float*, kMaxBlockSizes> windows_{};           // shared, per block size
  std::array<const float*, kMaxBlockSizes> windows_reversed_{};  // w[L - 1 - i], for the falling halves
  // Code tables and constants: shared, built once per process.
  const WmaVlc* exp_vlc_ = nullptr;    // only with use_exp_vlc
  const WmaVlc* hgain_vlc_ = nullptr;  // only with use_noise_coding
  std::array<const CoefCodes*, 2> coef_{};
  const float* pow_tab_ = nullptr;  // 10^(e/16), e = -60 .. 95, indexed e + 60
  // Noise
  float noise_mult_ = 0;
  const float* noise_table_ = nullptr;  // kNoiseTableSize values
  int noise_index_ = 0;
  const WmaLspCurve* lsp_ = nullptr;  // only without use_exp_vlc
  // Block state
  int block_len_bits_ = 0;
  int prev_block_len_bits_ = 0;
  int next_block_len_bits_ = 0;
  int block_len_ = 0;
  int block_pos_ = 0;
  bool reset_block_lengths_ = true;
  bool ms_stereo_ = false;
  // Per channel
  struct Channel {
    std::array<float, kMaxFrameLen> exponents{};
    int exponents_bsize = 0;
    bool exponents_initialized = false;
    float max_exponent = 1.0f;
    std::array<float, kMaxFrameLen> coefs1{};
    std::array<float, kMaxFrameLen> coefs{};
    std::array<float, 2 * kMaxFrameLen> frame_out{};
    bool channel_coded = false;
    std::array<bool, kHighBandMax> high_band_coded{};
    std::array<int, kHighBandMax> high_band_values{};
  };
  std::array<Channel, kMaxChannels> ch_{};
  std::array<float, 2 * kMaxFrameLen> output_{};
  // Superframes
  std::vector<uint8_t> reservoir_;  // kMaxSuperframeSize + 64
  size_t last_superframe_len_ = 0;
  int last_bitoffset_ = 0;
  // Packet assembly
  std::vector<uint8_t> pending_;
  bool pending_pts_valid_ = false;
  uint32_t pending_pts_ = 0;
  bool flushed_ = false;
  // Sample frames still to drop at the start of the stream: the first two
  // frames are the synthesis delay of the overlapped transform (the reference
  // decoders drop them too, so timestamps line up).
  size_t start_skip_ = 0;
  std::array<std::vector<float>, kMaxChannels> packet_out_;  // per-packet channel vectors
};

struct WmaV1V2Decoder::CoefCodes {
  WmaVlc vlc;
  std::vector<uint16_t> run;
  std::vector<float> level;
  // Root-table shortcut for run-level codes of at most 9 bits: indexed by the
  // next 9 bits; len 0 = take the general path (escape, end, longer codes).
  struct Fast {
    float level = 0;
    uint16_t run = 0;
    uint8_t len = 0;
    uint8_t bits = 0;  // len + 1: the code and its sign bit
  };
  std::array<Fast, 512> fast{};
};

}  // namespace wmv
