// WmaProDecoder: the WMA Pro (WAVEFORMATEX tag 0x0162) audio decoder.
//
// Layers, top-down:
//   packet.cpp     packets of block_align bytes, the bit reservoir that carries frames
//                  across packets, frames and their subframe tiling, output and flush;
//   subframe.cpp   one subframe: channel groups, quantizer, scale factors, vector and
//                  run-level coefficients, inverse channel transform, dequantisation,
//                  inverse MDCT and the windowed overlap with the previous subframe;
//   setup.cpp      everything fixed for a stream (sizes, band tables, MDCTs, windows,
//                  code books, channel states);
//   config.hpp, channel_transform.hpp, tables.hpp   pure arithmetic and constant data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/error.hpp"
#include "wma/bitstream.hpp"
#include "wma/decoded_audio.hpp"
#include "wma/mdct.hpp"
#include "wma/pro/channel_transform.hpp"
#include "wma/pro/config.hpp"
#include "wma/vlc.hpp"

namespace wmv {

struct AsfAudioStream;

inline constexpr unsigned kWmaProChannelBufferLen = 12288;  // 8192-sample frame + half-frame overlap
inline constexpr unsigned kWmaProMaxSubframesPerChannel = 32;
inline constexpr std::uint64_t kWmaProMaxReservoirBits = 262144;

struct WmaProChannel {
  // [0, F/2): overlap from the previous frame; the current frame's subframes follow.
  std::vector<float> buffer = std::vector<float>(kWmaProChannelBufferLen, 0.0f);
  unsigned prev_block_len = 0;
  std::array<unsigned, kWmaProMaxSubframesPerChannel> subframe_len{};
  std::array<unsigned, kWmaProMaxSubframesPerChannel> subframe_offset{};
  unsigned num_subframes = 0;
  unsigned cur_subframe = 0;
  unsigned decoded_samples = 0;
  std::array<std::array<int, kWmaProResampleBands>, 2> saved_scale_factors{};
  unsigned scale_factor_idx = 0;
  unsigned table_idx = 0;
  unsigned num_vec_coeffs = 0;
  int quant_step = 0;
  int scale_factor_step = 1;
  int max_scale_factor = 0;
  std::array<int, kWmaProResampleBands> scale_factors{};
  bool transmit_coefs = false;
  bool grouped = false;
  bool reuse_sf = false;
};

struct WmaProCodebooks {
  WmaVlc scale;     // scale-factor difference, offset -60
  WmaVlc scale_rl;  // scale-factor run-level index
  WmaVlc coef0;     // coefficient book 0 run-level index
  WmaVlc coef1;     // coefficient book 1 run-level index
  WmaVlc vec4;      // four packed magnitudes, -1 escape
  WmaVlc vec2;      // two packed magnitudes, -1 escape
  WmaVlc vec1;      // one magnitude 0..99, 100 escape
};

// Counters of what the decoder has done; they let tests check the bitstream walk
// without relying on the (often near-silent) samples alone.
struct WmaProStats {
  std::uint64_t packets = 0;
  std::uint64_t packet_errors = 0;  // packets skipped because their data was bad
  std::uint64_t frames = 0;         // frames decoded (including the first, silent one)
  std::uint64_t frames_output = 0;  // frames that produced samples
  std::uint64_t subframes = 0;
  std::uint64_t coded_subframes = 0;  // subframes in which some channel carried coefficients
  std::uint64_t nonzero_coefficients = 0;
  std::uint64_t reservoir_decodes = 0;     // reservoirs completed by a packet header and decoded
  std::uint64_t reservoir_exact_ends = 0;  // ... whose last frame ended exactly at the last bit
  std::uint64_t prefixed_frames = 0;       // length-prefixed frames decoded inside their packet
  std::uint64_t prefixed_frame_bits = 0;   // ... and their declared lengths, summed
  std::uint64_t saved_bits = 0;            // packet tails kept in the reservoir, summed
  std::optional<WmvError> last_error;
};

class WmaProDecoder {
 public:
  // Opens the stream: validates it and builds every table (the stream's own
  // bits_per_sample field is not used; the codec-private bytes carry it).
  static WmvResult<WmaProDecoder> create(const AsfAudioStream& stream);
  static WmvResult<WmaProDecoder> create(const WmaProStreamParams& stream);

  // One media object's bytes and its pts (ms); empty bytes flush. A packet whose data is
  // bad is skipped: the audio of the other packets of the call is still returned, and the
  // error is returned only when the call produced no audio at all. Data after a flush is
  // refused. The flush first decodes the frames waiting in the reservoir when the last
  // packet claimed more bits for them than it held (those complete with the bits present),
  // then returns the last overlap unless the last frame ended the stream with an end skip.
  WmvResult<std::optional<DecodedAudio>> decode_packet(std::span<const std::uint8_t> bytes,
                                                       std::uint32_t pts);

  const WmaProConfig& config() const { return config_; }
  const WmaProStats& stats() const { return stats_; }
  const WmaProChannel& channel(unsigned c) const { return channels_[c]; }
  unsigned num_channels() const { return config_.num_channels; }

 private:
  WmaProDecoder() = default;

  // [SECTION] setup.cpp
  static std::vector<WmaProChannel> alloc_channel_states(unsigned samples_per_frame, unsigned num_channels);
  static WmvResult<WmaProCodebooks> build_codebooks();

  // [SECTION] packet.cpp
  std::optional<DecodedAudio> flush(std::uint32_t pts);
  void decode_frames_at_end();
  bool frame_may_start(const WmaBitReader& r, std::uint64_t bits) const;
  void restart_after_bad_packet();
  WmvResult<void> decode_one_packet(std::span<const std::uint8_t> packet);
  WmvResult<void> decode_reservoir();
  WmvResult<void> decode_prefixed_frames(WmaBitReader& packet_reader, std::uint64_t packet_bits);
  WmvResult<bool> decode_frame(WmaBitReader& r, std::uint64_t budget);
  WmvResult<void> decode_tile_header(WmaBitReader& r, bool fixed_tiling);
  void output_frame(bool keep, unsigned start, unsigned end);

  // [SECTION] subframe.cpp
  WmvResult<void> decode_subframe(WmaBitReader& r, std::uint64_t budget, std::span<const std::uint8_t> list,
                                  unsigned offset, unsigned length);
  WmvResult<void> decode_channel_transform(WmaBitReader& r, std::span<const std::uint8_t> list,
                                           unsigned num_bands);
  WmvResult<void> decode_scale_factors(WmaBitReader& r, std::span<const std::uint8_t> list,
                                       unsigned block_idx, unsigned num_bands);
  WmvResult<void> decode_coefficients(WmaBitReader& r, WmaProChannel& ch, float* coefs, unsigned length,
                                      bool vector_count_flag);
  WmvResult<void> overlap_window(WmaProChannel& ch, unsigned position, unsigned length);

  WmaProConfig config_;
  std::vector<Mdct> mdcts_;                         // [log2(len) - 6], 64 .. 8192
  std::vector<const std::vector<float>*> windows_;  // [log2(len) - 6], sine windows (shared)
  const WmaProCodebooks* books_ = nullptr;          // shared, built once per process
  std::vector<WmaProChannel> channels_;

  // Packet layer state.
  std::vector<std::uint8_t> reservoir_;
  std::uint64_t saved_bits_ = 0;
  std::vector<std::uint8_t> input_buffer_;
  std::optional<std::uint32_t> pending_pts_;
  bool packet_seen_ = false;
  unsigned last_packet_seq_ = 0;
  bool packet_loss_ = true;
  bool skip_next_frame_ = true;
  bool flushed_ = false;
  bool last_frame_end_skip_ = false;
  // The last packet's header declared more bits for the frame in the reservoir than
  // the packet held: if no packet follows, the frame ends with the stream.
  bool reservoir_awaits_more_ = false;

  // Per-subframe work (kept to avoid allocating per subframe).
  std::vector<WmaProChannelGroup> groups_;
  std::vector<float> work_;

  // Samples of the frames finished during the current decode_packet call, interleaved.
  std::vector<float> output_;
  std::uint64_t output_frames_ = 0;

  WmaProStats stats_;
};

// Copies `bits` bits from the reader into new bytes (MSB first, last byte zero-padded)
// and advances the reader.
std::vector<std::uint8_t> read_bits_to_bytes(WmaBitReader& r, std::uint64_t bits);

// The WMA Pro variable-width value: 0 -> 8 bits, 10 -> 16, 110 -> 24, 111 -> 31.
std::uint32_t read_large_value(WmaBitReader& r);

}  // namespace wmv
