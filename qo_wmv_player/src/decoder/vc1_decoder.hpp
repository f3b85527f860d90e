// Vc1Decoder: the WMV3 (VC-1 Simple/Main) and WVC1 (VC-1 Advanced,
// progressive) video decoder. Opens from the ASF codec-private bytes, takes
// one media object per call and hands out pictures in display order (a
// one-picture reorder delay when the stream may carry B pictures; `flush`
// releases the held picture at the end of the stream).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/error.hpp"
#include "api/log.hpp"
#include "api/yuv_frame.hpp"
#include "decoder/vc1_context.hpp"
#include "vc1/vc1_picture_header.hpp"
#include "vc1/vc1_sequence_header.hpp"

namespace wmv {

// Largest coded picture side accepted by the decoder.
inline constexpr uint32_t kVc1MaxSide = 8192;

class Vc1Decoder {
 public:
  static WmvResult<Vc1Decoder> open_wmv3(uint32_t width, uint32_t height,
                                         std::span<const uint8_t> codec_private);
  static WmvResult<Vc1Decoder> open_wvc1(uint32_t width, uint32_t height,
                                         std::span<const uint8_t> codec_private);

  // Nothing when the media object completes no picture for output. A
  // `truncated` object (the file ended inside it) gives the picture as far as
  // its data reaches: macroblocks past the end keep the newest reference (mid
  // grey without one), and a warning names what stopped the picture.
  WmvResult<std::optional<YuvFrame>> decode(std::span<const uint8_t> data, bool key_frame, uint32_t pts_ms,
                                            bool truncated = false);
  // The picture held back for reordering, if any.
  std::optional<YuvFrame> flush();

  // The same pictures as `decode` and `flush`, read where the decoder keeps
  // them (valid until the next call on the decoder).
  WmvResult<std::optional<YuvView>> decode_view(std::span<const uint8_t> data, bool key_frame,
                                                uint32_t pts_ms, bool truncated = false);
  std::optional<YuvView> flush_view();

  const Vc1SequenceHeader& sequence() const { return seq_; }

  // Where the decoder's diagnostics go (nowhere until set).
  void set_log_sink(WmvLogSink sink) { log_sink_ = std::move(sink); }

 private:
  struct Anchor {
    YuvFrame pic;
    bool rangered = false;
    std::vector<Vc1Mv> mvs;
    bool valid = false;
  };
  struct IntensityComp {
    bool active = false;
    int lumscale = 32;
    int lumshift = 0;
  };

  Vc1Decoder() = default;
  WmvResult<void> init_buffers();
  // `codec` names the stream kind ("WMV3", "WVC1") in the key-frame warning.
  WmvResult<std::optional<YuvView>> decode_wmv3_view(std::span<const uint8_t> data, bool key_frame,
                                                     uint32_t pts_ms, bool truncated);
  WmvResult<std::optional<YuvView>> decode_wvc1_view(std::span<const uint8_t> data, bool key_frame,
                                                     uint32_t pts_ms, bool truncated);
  WmvResult<std::optional<YuvView>> decode_frame_data(std::span<const uint8_t> data, bool key_frame,
                                                      const char* codec, uint32_t pts_ms, bool truncated);
  // Decodes a picture whose data is cut short: cur_ starts as the newest
  // reference, and a data error ends the picture where it stands.
  WmvResult<bool> decode_truncated_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h);
  void warn_key_frame_mismatch(const char* codec, PictureType type) const;
  // Decodes into cur_; false when the picture has no references and yields nothing.
  WmvResult<bool> decode_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h);
  WmvResult<void> decode_intra_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h);
  WmvResult<void> decode_p_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h);
  WmvResult<void> decode_b_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h);
  void update_anchors(const Vc1PictureHeader& h);
  const YuvFrame& prepare_reference(const Anchor& a, bool rangered, const IntensityComp* ic,
                                    YuvFrame& scratch);
  // The visible area of a working picture; a range-reduced one is expanded
  // into out_ first.
  YuvView output_picture(const YuvFrame& pic, bool rangered);
  Vc1BlockParams block_params(const Vc1PictureHeader& h) const;

  Vc1SequenceHeader seq_;
  const Vc1VlcTables* tables_ = nullptr;
  Vc1WorkArrays work_;
  YuvFrame cur_;
  Anchor newest_;
  Anchor previous_;
  IntensityComp anchor_ic_;
  YuvFrame ref_scratch_[2];
  YuvFrame out_;  // expanded output of range-reduced pictures
  // Unchanged areas. copies_[mb]: in how many anchors in a row, ending with
  // the newest, macroblock mb was its predecessor's samples unchanged (a
  // skipped macroblock with a zero vector from an untransformed reference,
  // no loop filter; at most 255). cur_lag_: cur_ holds the anchor that many
  // anchors older than the newest (0: no anchor, e.g. after a B picture or a
  // failed decode). A zero-vector skipped macroblock with copies_ >= cur_lag_
  // already holds its samples in cur_ and is not written. The P picture being
  // decoded fills copies_next_; `tracked_` says it did.
  std::vector<uint8_t> copies_, copies_next_;
  int cur_lag_ = 0;
  int elide_lag_ = 0;  // cur_lag_ as the picture being decoded may use it
  bool tracked_ = false;
  std::vector<Vc1Mv> b_fwd_, b_bwd_;
  uint32_t aligned_w_ = 0, aligned_h_ = 0;
  uint32_t out_w_ = 0, out_h_ = 0;
  int rnd_ = 0;
  bool advanced_ = false;
  bool reorder_ = false;
  bool holding_ = false;  // the newest anchor waits to be output (display order)
  WmvLogSink log_sink_;
};

}  // namespace wmv
