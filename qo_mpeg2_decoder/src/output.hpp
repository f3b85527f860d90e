// What the MPEG library hands its caller: decoded pictures as RGBA8 (or their YCbCr
// planes, for a caller that converts them itself) and audio blocks as
// interleaved 32-bit float samples, each with a time in milliseconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "video/frame.hpp"

namespace qo_mpeg2 {

struct MpegOutput {
  struct Video {
    std::vector<std::uint8_t> rgba;  // width x height x 4, rows top to bottom; empty with planes
    // The decoded planes, given instead of `rgba` to a decoder set to hand
    // out planes (MpegDecoder::set_picture_form); the decoder may reuse them
    // once the callback has returned.
    std::shared_ptr<const MpegFrame> planes;
    std::int64_t pts_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Audio {
    std::vector<float> samples;  // interleaved
    std::int64_t pts_ms = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
  };
  std::variant<Video, Audio> value;

  bool is_video() const { return std::holds_alternative<Video>(value); }
  const Video& video() const { return std::get<Video>(value); }
  const Audio& audio() const { return std::get<Audio>(value); }
};

using OutputCallback = std::function<void(MpegOutput&&)>;

}  // namespace qo_mpeg2
