// WMA Pro (WAVEFORMATEX tag 0x0162) stream configuration: what the codec-private bytes and
// the stream description fix for the life of a stream — frame and subframe sizes, the
// scale-factor band layout of every block size, the band resampling map between block
// sizes and the low-frequency (LFE) cutoffs. Pure arithmetic, no bitstream access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "api/error.hpp"

namespace wmv {

inline constexpr std::uint16_t kWmaProFormatTag = 0x0162;
inline constexpr unsigned kWmaProMaxChannels = 8;
inline constexpr unsigned kWmaProMaxBlockSizes = 8;   // block-size indices 0..7
inline constexpr unsigned kWmaProMaxBands = 28;       // scale-factor bands per block size
inline constexpr unsigned kWmaProBandOffsets = 30;    // offset slots per block size
inline constexpr unsigned kWmaProResampleBands = 29;  // band slots of the resampling map
inline constexpr unsigned kWmaProMinLog2Block = 6;    // smallest block: 64 samples
inline constexpr unsigned kWmaProMaxLog2Block = 13;   // largest block: 8192 samples

// Scale-factor band edges in Hz.
inline constexpr std::array<std::uint16_t, 28> kWmaProBandEdgesHz = {
    100,  200,  300,  400,  510,  630,  770,  920,  1080,  1270,  1480,  1720,  2000,  2320,
    2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 20675, 28575, 41375, 63875};

// The stream fields the set-up reads (a subset of the ASF audio stream description).
struct WmaProStreamParams {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint16_t block_align = 0;
  std::uint32_t sample_rate = 0;
  std::span<const std::uint8_t> codec_private;
};

struct WmaProConfig {
  // From the codec-private bytes.
  unsigned bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  std::uint8_t decode_flags = 0;
  bool len_prefix = false;
  bool drc_present = false;

  // Stream shape.
  unsigned num_channels = 0;
  std::optional<unsigned> lfe_channel;
  unsigned block_align = 0;
  std::uint32_t sample_rate = 0;
  unsigned frame_len_bits = 0;
  unsigned frame_size_bits = 0;  // width of the packet's and frame's bit-count fields
  unsigned samples_per_frame = 0;
  unsigned log2_max_subframes = 0;  // s
  unsigned max_subframes = 0;
  unsigned subframe_len_bits = 0;
  unsigned min_subframe_len = 0;
  unsigned num_block_sizes = 0;
  bool max_subframe_len_bit = false;

  // [block-size index] band count; [block-size index][band] start offsets (entry num_bands
  // is the block length).
  std::array<unsigned, kWmaProMaxBlockSizes> num_bands{};
  std::array<std::array<std::uint16_t, kWmaProBandOffsets>, kWmaProMaxBlockSizes> band_offsets{};
  // [block-size index i][block-size index x][band b of i]: the band of x holding b's centre.
  std::array<std::array<std::array<std::uint8_t, kWmaProResampleBands>, kWmaProMaxBlockSizes>,
             kWmaProMaxBlockSizes>
      band_resample{};
  // [block-size index]: first coefficient zeroed on the LFE channel.
  std::array<unsigned, kWmaProMaxBlockSizes> subwoofer_cutoffs{};
};

// Validates the stream description and derives the configuration; the refusals carry the
// "WMA Pro ..." texts.
WmvResult<WmaProConfig> parse_wmapro_config(const WmaProStreamParams& stream);

}  // namespace wmv
