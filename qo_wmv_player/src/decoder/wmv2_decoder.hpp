// WMV2 video decoder (Windows Media Video 8): picture layer, macroblock layer
// and block coefficients of the MPEG-4 part 2 derived WMV2 syntax, decoding
// each ASF media object into a planar YUV 4:2:0 picture.
//
// Streams tagged WMV1 use a different picture syntax and are refused by the
// dispatch; this decoder serves WMV2 only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "api/error.hpp"
#include "api/yuv_frame.hpp"

namespace wmv {

// Settings read once from the stream's codec-private bytes.
struct Wmv2StreamFlags {
  bool mc_filter_allowed = false;         // P pictures carry the mc_filter bit
  bool loop_filter = false;               // pictures are deblocked after decoding
  bool transform_switch_allowed = false;  // P pictures carry transform-size fields
  bool intra_variant_allowed = false;     // I pictures carry the intra_variant bit
  bool mv_choice_allowed = false;         // left/top predictor choice bit
  bool per_mb_tables_allowed = false;     // pictures carry the per_mb_tables bit
  uint64_t slice_height = 1;              // macroblock rows per slice (0: no slice starts)
};

// One probe result of the picture-start search.
struct Wmv2HeaderReading {
  uint64_t bit_position = 0;  // first bit after the quantiser: 6 (P) or 13 (I)
  uint8_t qscale = 0;         // 1..31
  bool p_picture = false;
  bool all_skipped = false;  // P reading whose row/column skip flags are all 1
};

// Largest width or height the decoder opens.
inline constexpr uint32_t kWmv2MaxDimension = 4096;

Wmv2StreamFlags parse_wmv2_extradata(std::span<const uint8_t> extradata, uint32_t mb_height);

// Probe of the bytes from one candidate picture start: zero or one reading.
std::optional<Wmv2HeaderReading> scan_wmv2_header_candidates(std::span<const uint8_t> bytes,
                                                             uint32_t mb_width, uint32_t mb_height);

struct Wmv2Context;

class Wmv2Decoder {
 public:
  // Fails only for a zero or oversized picture size.
  static WmvResult<Wmv2Decoder> open(uint32_t width, uint32_t height, std::span<const uint8_t> extradata);
  Wmv2Decoder(Wmv2Decoder&&) noexcept;
  Wmv2Decoder& operator=(Wmv2Decoder&&) noexcept;
  ~Wmv2Decoder();

  // Decodes one media object; nothing when it holds no picture.
  WmvResult<std::optional<YuvFrame>> decode(std::span<const uint8_t> object, bool key_frame);
  // The same picture read where the decoder keeps it (valid until the next
  // call on the decoder).
  WmvResult<std::optional<YuvView>> decode_view(std::span<const uint8_t> object, bool key_frame);

  const Wmv2StreamFlags& stream_flags() const;
  uint32_t width() const;
  uint32_t height() const;

 private:
  explicit Wmv2Decoder(std::unique_ptr<Wmv2Context> ctx);
  std::unique_ptr<Wmv2Context> ctx_;
};

}  // namespace wmv
