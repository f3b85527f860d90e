// MPEG audio frame location and the front end's audio step; see mpa.hpp.
#include "audio/mpa.hpp"

#include <bit>

namespace qo_mpeg2 {
namespace {

// kbit/s by bitrate index 0..15 (0 free format, 15 forbidden).
constexpr int kMpeg1Rates[3][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // layer III
};
// Used for MPEG-2 and MPEG-2.5 alike.
constexpr int kMpeg2Rates[2][16] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},  // layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},       // layers II and III
};
// Rows are MPEG-1, MPEG-2 and MPEG-2.5, in Hz; columns follow the header's sampling index.
constexpr int kSampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

}  // namespace

// Works out the frame length from the header alone. For FF FB 90 00: version 3, layer III, bitrate
// index 9 (128 kbit/s), 44100 Hz, no padding, so 144000 * 128 / 44100 = 417 bytes.
std::optional<MpaHeader> parse_mpa_header(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  if (b[0] != 0xFF || b[1] < 0xE0) return std::nullopt;
  const int version = (b[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  if (version == 1) return std::nullopt;
  const int layer_bits = (b[1] >> 1) & 3;
  if (layer_bits == 0) return std::nullopt;
  // The field counts down: 3 is layer I, 2 is layer II, 1 is layer III.
  const int layer = 4 - layer_bits;
  const int bitrate_index = b[2] >> 4;
  const int sampling_index = (b[2] >> 2) & 3;
  const int padding = (b[2] >> 1) & 1;
  // Free format (index 0) names no bitrate to compute a length from, and sampling index 3 has no
  // table column.
  if (bitrate_index < 1 || bitrate_index > 14 || sampling_index == 3) return std::nullopt;
  const int rate = kSampleRates[version == 3 ? 0 : version == 2 ? 1 : 2][sampling_index];
  const int kbps =
      version == 3 ? kMpeg1Rates[layer - 1][bitrate_index] : kMpeg2Rates[layer == 1 ? 0 : 1][bitrate_index];
  std::size_t length;
  if (layer == 1) {
    length = static_cast<std::size_t>((12000 * kbps / rate + padding) * 4);
  } else if (layer == 2 || version == 3) {
    length = static_cast<std::size_t>(144000 * kbps / rate + padding);
  } else {
    // Layer III frames of the lower sampling rates hold 576 samples instead of 1152, hence half
    // the factor.
    length = static_cast<std::size_t>(72000 * kbps / rate + padding);
  }
  if (length < 4) return std::nullopt;
  return MpaHeader{length, layer};
}

MpegResult<void> MpegAudioStep::push(std::span<const std::uint8_t> payload, std::optional<std::int64_t> pts,
                                     const OutputCallback& out) {
  // Converts 90 kHz ticks to milliseconds, multiplying first to keep precision: 3003 ticks become
  // 33 ms.
  if (pts) pending_time_ms_ = *pts * 1000 / 90000;
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  std::size_t pos = 0;
  MpegResult<void> result{};
  while (bytes_.size() - pos >= 4) {
    const auto header = parse_mpa_header(std::span(bytes_).subspan(pos));
    if (!header) {
      // Not a frame start, so the search slides on by one byte until a header parses.
      ++pos;
      continue;
    }
    // The frame's end has not arrived; its bytes stay buffered for the next push.
    if (header->frame_length > bytes_.size() - pos) break;
    result = decode_frame(std::span(bytes_).subspan(pos, header->frame_length), header->layer, out);
    // Advances before the result is checked, so a failing frame is consumed and the next push
    // resumes after it.
    pos += header->frame_length;
    if (!result) break;
  }
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

MpegResult<void> MpegAudioStep::decode_frame(std::span<const std::uint8_t> frame, int layer,
                                             const OutputCallback& out) {
  const std::int64_t time = pending_time_ms_.value_or(0);
  // Created for the first frame's layer and then kept. If creation fails, decoder_ stays null and
  // the next frame tries again.
  if (!decoder_) {
    auto created = factory_(layer);
    if (!created) return std::unexpected(MpegError::audio_codec(created.error()));
    decoder_ = std::move(*created);
  }
  auto block = decoder_->decode(frame);
  if (!block) {
    if (block.error().data_error) return {};  // a damaged frame is skipped
    return std::unexpected(MpegError::audio_codec(block.error().text));
  }
  const int channels = std::popcount(block->channel_mask);
  const std::size_t count = block->frames * static_cast<std::size_t>(channels);
  // The buffer only grows, so it may be longer than this block; the code below uses just its first
  // count values.
  if (samples_.size() < count) samples_.resize(count);
  decoder_->copy_interleaved(std::span(samples_).first(count));
  if (out) {
    MpegOutput::Audio a;
    a.samples.assign(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
    a.pts_ms = time;
    a.sample_rate = block->sample_rate;
    a.channels = static_cast<std::uint16_t>(channels);
    out(MpegOutput{std::move(a)});
  }
  // Predicts the next block's time for when no new pts arrives: 1152 frames at 48000 Hz add 24 ms.
  // The test also prevents a division by zero.
  if (block->sample_rate != 0 && block->frames > 0)
    pending_time_ms_ = time + static_cast<std::int64_t>(block->frames) * 1000 / block->sample_rate;
  return {};
}

}  // namespace qo_mpeg2
