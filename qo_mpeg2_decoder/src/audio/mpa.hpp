// MPEG audio (ISO/IEC 11172-3, 13818-3) frame location: the frame header parser, the
// audio-frame decoder interface (implemented over libavcodec in lavc_decoder.cpp), and
// the per-packet step that cuts the audio elementary stream into frames, decodes them
// and hands out timed sample blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "output.hpp"

namespace qo_mpeg2 {

struct MpaHeader {
  std::size_t frame_length = 0;  // bytes, header included
  int layer = 0;                 // 1, 2 or 3
};

// Recognises a frame header in the first four bytes; none for anything invalid.
std::optional<MpaHeader> parse_mpa_header(std::span<const std::uint8_t> bytes);

// One decoded frame's samples, as described by the decoder.
struct MpaBlock {
  std::uint32_t sample_rate = 0;
  std::uint64_t channel_mask = 0;
  std::size_t frames = 0;  // sample frames (samples per channel)
};

struct MpaFailure {
  bool data_error = false;  // a damaged frame (skipped) rather than a decoder failure
  std::string text;
};

// Decodes whole MPEG audio frames, one at a time.
class MpaFrameDecoder {
 public:
  virtual ~MpaFrameDecoder() = default;
  virtual std::expected<MpaBlock, MpaFailure> decode(std::span<const std::uint8_t> frame) = 0;
  // Copies the last decoded block as interleaved floats (frames x channels values).
  virtual void copy_interleaved(std::span<float> out) const = 0;
};

using MpaDecoderFactory =
    std::function<std::expected<std::unique_ptr<MpaFrameDecoder>, std::string>(int layer)>;

// The libavcodec decoder for layer I, II or III.
std::expected<std::unique_ptr<MpaFrameDecoder>, std::string> create_lavc_mpa_decoder(int layer);

// MPEG-audio state of the front end.
class MpegAudioStep {
 public:
  explicit MpegAudioStep(MpaDecoderFactory factory = create_lavc_mpa_decoder)
      : factory_(std::move(factory)) {}

  // One audio packet: cuts complete frames out of the buffered bytes, decodes them and
  // hands each block to `out`. Fails with MpegError::AudioCodec.
  MpegResult<void> push(std::span<const std::uint8_t> payload, std::optional<std::int64_t> pts,
                        const OutputCallback& out);

  std::size_t buffered() const { return bytes_.size(); }

 private:
  MpegResult<void> decode_frame(std::span<const std::uint8_t> frame, int layer, const OutputCallback& out);

  std::optional<std::int64_t> pending_time_ms_;
  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<MpaFrameDecoder> decoder_;
  std::vector<float> samples_;
  MpaDecoderFactory factory_;
};

}  // namespace qo_mpeg2
