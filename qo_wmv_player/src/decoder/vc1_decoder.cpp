// Vc1Decoder: opening, the WMV3 and WVC1 frame drivers (access-unit
// splitting at start codes), picture dispatch, anchors, reference
// preparation (range reduction, intensity compensation) and display-order
// output.
#include "decoder/vc1_decoder.hpp"

#include <algorithm>
#include <string>

#include "decoder/vc1_intensity.hpp"
#include "decoder/vc1_mc.hpp"

namespace wmv {

namespace {

uint32_t align16(uint32_t v) { return (v + 15) & ~15u; }

WmvResult<void> check_size(uint32_t w, uint32_t h, const char* codec) {
  if (w > 0xFFFFFFF0u) return invalid_data(std::string(codec) + " width overflow");
  if (h > 0xFFFFFFF0u) return invalid_data(std::string(codec) + " height overflow");
  // Sound limit on top of the overflow checks: no picture side above 8192.
  if (w == 0 || h == 0 || w > kVc1MaxSide || h > kVc1MaxSide) {
    return unsupported(std::string(codec) + " picture size " + std::to_string(w) + "x" + std::to_string(h) +
                       " is outside 1..8192");
  }
  return {};
}

std::optional<YuvFrame> to_frame(const std::optional<YuvView>& v) {
  if (!v) return std::nullopt;
  return v->to_frame();
}

WmvResult<std::optional<YuvFrame>> to_frame(const WmvResult<std::optional<YuvView>>& v) {
  if (!v) return std::unexpected(v.error());
  return to_frame(*v);
}

}  // namespace

WmvResult<Vc1Decoder> Vc1Decoder::open_wmv3(uint32_t width, uint32_t height, std::span<const uint8_t> priv) {
  Vc1Decoder d;
  d.seq_ = WMV_TRY(parse_wmv3_sequence_header(priv));
  WMV_TRY(check_size(width, height, "WMV3"));
  d.seq_.coded_width = d.seq_.display_width = width;
  d.seq_.coded_height = d.seq_.display_height = height;
  d.advanced_ = false;
  d.reorder_ = d.seq_.max_b_frames > 0;
  d.out_w_ = width;
  d.out_h_ = height;
  WMV_TRY(d.init_buffers());
  return d;
}

WmvResult<Vc1Decoder> Vc1Decoder::open_wvc1(uint32_t width, uint32_t height, std::span<const uint8_t> priv) {
  Vc1Decoder d;
  d.seq_ = WMV_TRY(parse_wvc1_extradata(priv));
  if (d.seq_.interlace) {
    return unsupported("VC-1 Advanced interlaced pictures are not implemented by the native decoder");
  }
  if (d.seq_.range_mapy || d.seq_.range_mapuv) {
    return unsupported("VC-1 Advanced range mapping is not implemented by the native decoder");
  }
  if (width != 0) {
    if (width > d.seq_.coded_width) {
      return invalid_data("WVC1 ASF width " + std::to_string(width) + " exceeds coded width " +
                          std::to_string(d.seq_.coded_width));
    }
    d.seq_.display_width = width;
  }
  if (height != 0) {
    if (height > d.seq_.coded_height) {
      return invalid_data("WVC1 ASF height " + std::to_string(height) + " exceeds coded height " +
                          std::to_string(d.seq_.coded_height));
    }
    d.seq_.display_height = height;
  }
  WMV_TRY(check_size(d.seq_.coded_width, d.seq_.coded_height, "WVC1"));
  d.advanced_ = true;
  // An Advanced stream may carry B pictures anywhere.
  d.reorder_ = true;
  d.out_w_ = std::min(d.seq_.display_width, d.seq_.coded_width);
  d.out_h_ = std::min(d.seq_.display_height, d.seq_.coded_height);
  WMV_TRY(d.init_buffers());
  return d;
}

WmvResult<void> Vc1Decoder::init_buffers() {
  aligned_w_ = align16(seq_.coded_width);
  aligned_h_ = align16(seq_.coded_height);
  tables_ = &Vc1VlcTables::get();
  work_.allocate(aligned_w_ / 16, aligned_h_ / 16);
  cur_ = YuvFrame::make(aligned_w_, aligned_h_);
  const size_t mbs = size_t{work_.mb_w} * work_.mb_h;
  b_fwd_.assign(mbs, {});
  b_bwd_.assign(mbs, {});
  copies_.assign(mbs, 0);
  copies_next_.assign(mbs, 0);
  return {};
}

WmvResult<std::optional<YuvFrame>> Vc1Decoder::decode(std::span<const uint8_t> data, bool key_frame,
                                                      uint32_t pts, bool truncated) {
  return to_frame(decode_view(data, key_frame, pts, truncated));
}

std::optional<YuvFrame> Vc1Decoder::flush() { return to_frame(flush_view()); }

WmvResult<std::optional<YuvView>> Vc1Decoder::decode_view(std::span<const uint8_t> data, bool key_frame,
                                                          uint32_t pts, bool truncated) {
  return advanced_ ? decode_wvc1_view(data, key_frame, pts, truncated)
                   : decode_wmv3_view(data, key_frame, pts, truncated);
}

WmvResult<std::optional<YuvView>> Vc1Decoder::decode_wmv3_view(std::span<const uint8_t> data, bool key_frame,
                                                               uint32_t pts, bool truncated) {
  if (data.empty()) return std::optional<YuvView>{};
  return decode_frame_data(data, key_frame, "WMV3", pts, truncated);
}

WmvResult<std::optional<YuvView>> Vc1Decoder::decode_wvc1_view(std::span<const uint8_t> data, bool key_frame,
                                                               uint32_t pts, bool truncated) {
  if (data.empty()) return std::optional<YuvView>{};
  std::optional<std::vector<uint8_t>> frame;
  auto first = find_start_code(data, 0);
  if (!first) {
    frame = unescape_vc1(data);
  } else {
    // Bytes before the first start code are a frame without its start code
    // (an access unit that ends with, e.g., an end-of-sequence code).
    if (*first > 0) frame = unescape_vc1(data.first(*first));
    size_t pos = *first;
    while (true) {
      uint8_t suffix = data[pos + 3];
      size_t begin = pos + 4;
      size_t end = find_start_code(data, begin).value_or(data.size());
      auto unit = data.subspan(begin, end - begin);
      switch (suffix) {
        case 0x0B:
          return unsupported("VC-1 Advanced slice start codes are not implemented by the native decoder");
        case 0x0C:
          return unsupported("VC-1 Advanced field start codes require interlaced decoding");
        case 0x0D:
          frame = unescape_vc1(unit);
          break;
        case 0x0E: {
          uint32_t old_w = seq_.coded_width, old_h = seq_.coded_height;
          WMV_TRY(parse_vc1_entry_point(seq_, unescape_vc1(unit)));
          if (seq_.coded_width != old_w || seq_.coded_height != old_h) {
            return unsupported("in-band WVC1 coded-size change " + std::to_string(old_w) + "x" +
                               std::to_string(old_h) + " -> " + std::to_string(seq_.coded_width) + "x" +
                               std::to_string(seq_.coded_height) + " requires decoder reinitialization");
          }
          if (seq_.interlace) {
            return unsupported("VC-1 Advanced interlaced pictures are not implemented by the native decoder");
          }
          if (seq_.range_mapy || seq_.range_mapuv) {
            return unsupported("VC-1 Advanced range mapping is not implemented by the native decoder");
          }
          break;
        }
        case 0x0F:
          return unsupported("in-band VC-1 Advanced sequence changes are not supported");
        default:
          break;
      }
      if (end >= data.size()) break;
      pos = end;
    }
    if (!frame) return invalid_data("WVC1 access unit has no VC-1 frame start code");
  }
  if (frame->empty()) return std::optional<YuvView>{};
  return decode_frame_data(*frame, key_frame, "WVC1", pts, truncated);
}

void Vc1Decoder::warn_key_frame_mismatch(const char* codec, PictureType type) const {
  if (!log_sink_) return;
  const std::string message =
      std::string("ASF key-frame flag disagrees with ") + codec + " PTYPE: " + to_string(type);
  log_sink_(WmvLogRecord{WmvLogLevel::Debug, kWmvApiLogTarget, message});
}

WmvResult<std::optional<YuvView>> Vc1Decoder::decode_frame_data(std::span<const uint8_t> data, bool key_frame,
                                                                const char* codec, uint32_t pts,
                                                                bool truncated) {
  Vc1PictureHeader h = WMV_TRY(parse_vc1_picture_header(data, seq_, pts, work_.mb_w, work_.mb_h));
  // Only a note: the picture decodes as its own header says.
  if (key_frame && h.ptype != PictureType::I && h.ptype != PictureType::BI)
    warn_key_frame_mismatch(codec, h.ptype);
  if (h.respic != 0) return unsupported("VC-1 multiresolution pictures (RESPIC) are not supported");
  // cur_ is about to be written: whatever anchor it held is gone unless the
  // picture completes as an anchor (update_anchors says which cur_ holds then).
  elide_lag_ = truncated ? 0 : cur_lag_;
  cur_lag_ = 0;
  tracked_ = false;
  bool produced = truncated ? WMV_TRY(decode_truncated_picture(data, h)) : WMV_TRY(decode_picture(data, h));
  if (!produced) return std::optional<YuvView>{};
  const bool anchor =
      h.ptype == PictureType::I || h.ptype == PictureType::P || h.ptype == PictureType::Skipped;
  if (!reorder_ || !anchor) {
    // The rotation below swaps buffers without moving them, and writes the
    // new anchor only past its coded size: the view stays good.
    const YuvView out =
        output_picture(cur_, h.ptype == PictureType::Skipped ? newest_.rangered : h.rangeredfrm);
    if (anchor) update_anchors(h);
    return std::optional<YuvView>(out);
  }
  // The anchor held back for display order stays in its reference buffer (anchors are
  // not written after their decode) and is given out only when released: after the
  // rotation it is the previous anchor.
  update_anchors(h);
  std::optional<YuvView> released;
  if (holding_) released = output_picture(previous_.pic, previous_.rangered);
  holding_ = true;
  return released;
}

std::optional<YuvView> Vc1Decoder::flush_view() {
  if (!holding_) return std::nullopt;
  holding_ = false;
  return output_picture(newest_.pic, newest_.rangered);
}

WmvResult<bool> Vc1Decoder::decode_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h) {
  if (h.rndctrl <= 1) {
    rnd_ = h.rndctrl;
  } else if (h.ptype == PictureType::I || h.ptype == PictureType::BI) {
    rnd_ = 1;
  } else if (h.ptype == PictureType::P) {
    rnd_ = 1 - rnd_;
  }
  switch (h.ptype) {
    case PictureType::I:
    case PictureType::BI:
      WMV_TRY(decode_intra_picture(data, h));
      return true;
    case PictureType::P:
      // A P picture without its reference yields no picture.
      if (!newest_.valid) return false;
      WMV_TRY(decode_p_picture(data, h));
      return true;
    case PictureType::B:
      if (!newest_.valid || !previous_.valid) return false;
      WMV_TRY(decode_b_picture(data, h));
      return true;
    case PictureType::Skipped:
      if (!newest_.valid) return false;
      cur_.y = newest_.pic.y;
      cur_.u = newest_.pic.u;
      cur_.v = newest_.pic.v;
      // A skipped picture repeats its reference with zero motion: no stale
      // vectors may reach the direct mode of a following B picture.
      std::fill(work_.mb_mv.begin(), work_.mb_mv.end(), Vc1Mv{});
      return true;
  }
  return false;
}

WmvResult<bool> Vc1Decoder::decode_truncated_picture(std::span<const uint8_t> data,
                                                     const Vc1PictureHeader& h) {
  if (newest_.valid) {
    cur_.y = newest_.pic.y;
    cur_.u = newest_.pic.u;
    cur_.v = newest_.pic.v;
  } else {
    std::fill(cur_.y.begin(), cur_.y.end(), 128);
    std::fill(cur_.u.begin(), cur_.u.end(), 128);
    std::fill(cur_.v.begin(), cur_.v.end(), 128);
  }
  auto produced = decode_picture(data, h);
  if (produced || produced.error().kind() != WmvError::Kind::InvalidData) return produced;
  if (log_sink_) {
    const std::string message = std::string("media object cut short: ") + to_string(h.ptype) +
                                " picture ends where its data does (" + produced.error().message() + ")";
    log_sink_(WmvLogRecord{WmvLogLevel::Warn, kWmvApiLogTarget, message});
  }
  return true;
}

void Vc1Decoder::update_anchors(const Vc1PictureHeader& h) {
  // Rotate the buffers: previous <- newest <- current; the old previous
  // picture becomes the next working buffer (every picture rewrites it whole).
  // A stream without B pictures (nothing reordered) never reads the previous
  // anchor: newest and current trade places, and two pictures do.
  const bool rangered = h.ptype == PictureType::Skipped ? newest_.rangered : h.rangeredfrm;
  // The buffer cur_ takes over held the anchor one (two buffers) or two
  // (three) anchors older than the new newest, if it held one.
  const bool cur_gets_anchor = reorder_ ? previous_.valid : newest_.valid;
  if (reorder_) std::swap(previous_, newest_);
  std::swap(newest_.pic, cur_);
  extend_vc1_reference_margin(newest_.pic, seq_.coded_width, seq_.coded_height);
  if (cur_.y.size() != newest_.pic.y.size()) cur_ = YuvFrame::make(aligned_w_, aligned_h_);
  cur_lag_ = cur_gets_anchor && cur_.y.size() == newest_.pic.y.size() ? (reorder_ ? 2 : 1) : 0;
  if (tracked_) {
    std::swap(copies_, copies_next_);
  } else {
    std::fill(copies_.begin(), copies_.end(), 0);
  }
  newest_.mvs = work_.mb_mv;
  newest_.valid = true;
  newest_.rangered = rangered;
  anchor_ic_ = {h.ptype == PictureType::P && h.mvmode == Vc1MvMode::IntensityComp, h.lumscale, h.lumshift};
}

const YuvFrame& Vc1Decoder::prepare_reference(const Anchor& a, bool rangered, const IntensityComp* ic,
                                              YuvFrame& scratch) {
  const bool scale_down = rangered && !a.rangered;
  const bool scale_up = !rangered && a.rangered;
  const bool comp = ic && ic->active;
  if (!scale_down && !scale_up && !comp) return a.pic;
  scratch.width = a.pic.width;
  scratch.height = a.pic.height;
  scratch.y = a.pic.y;
  scratch.u = a.pic.u;
  scratch.v = a.pic.v;
  // Each reference is brought to the current picture's range by its own flag.
  if (scale_down) range_reduce_picture(scratch);
  if (scale_up) range_expand_picture(scratch);
  if (comp) apply_intensity_compensation(scratch, ic->lumscale, ic->lumshift);
  return scratch;
}

YuvView Vc1Decoder::output_picture(const YuvFrame& pic, bool rangered) {
  const YuvView view{pic.y.data(), pic.u.data(), pic.v.data(), pic.width, pic.width / 2, out_w_, out_h_};
  if (!rangered) return view;
  // A range-reduced picture is decoded and kept reduced; its output is expanded.
  out_ = view.to_frame();
  range_expand_picture(out_);
  return out_.view();
}

Vc1BlockParams Vc1Decoder::block_params(const Vc1PictureHeader& h) const {
  Vc1BlockParams p;
  p.tables = tables_;
  p.advanced = advanced_;
  p.overlap = seq_.overlap;
  p.integer_transform = advanced_ || seq_.res_fasttx;
  p.res_rtm_flag = seq_.res_rtm_flag;
  p.pquant = h.pquant;
  p.pqindex = h.pqindex;
  p.halfqp = h.halfqp;
  p.uniform = h.pquantizer;
  p.dquantfrm = h.dquantfrm;
  p.transdctab = h.transdctab;
  p.transacfrm = h.transacfrm;
  p.picture_level_transform = h.picture_level_transform;
  return p;
}

}  // namespace wmv
