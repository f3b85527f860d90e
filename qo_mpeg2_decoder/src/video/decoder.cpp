// MPEG-1/2 video decoder: units, headers and picture management; see decoder.hpp.
//
// Index:
//   [SECTION] Tables (default matrix, scans, frame rates)
//   [SECTION] Unit splitting
//   [SECTION] Sequence header and extensions
//   [SECTION] Picture header, picture begin and finish
//   [SECTION] Slices
#include "video/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "video/scan.hpp"

namespace qo_mpeg2 {
namespace {

// [SECTION] Tables (default matrix, scans, frame rates)

// ISO/IEC 13818-2 6.3.11 default intra matrix, natural (row-major) order.
constexpr std::uint8_t kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

// frame_rate_code 1..8 as numerator / denominator (ISO/IEC 13818-2 Table 6-4).
constexpr int kFrameRates[9][2] = {{0, 1},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                   {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};

// First 00 00 01 prefix at or after `from` whose fourth byte is present, or npos.
std::size_t find_prefix(const std::vector<std::uint8_t>& b, std::size_t from) {
  const std::size_t n = b.size();
  std::size_t i = from;
  while (i + 3 < n) {
    const std::uint8_t c = b[i + 2];
    if (c > 1) {
      i += 3;
    } else if (c == 0) {
      ++i;
    } else {
      if (b[i] == 0 && b[i + 1] == 0) return i;
      i += 3;
    }
  }
  return std::string::npos;
}

// A padded copy for the bit reader (zero bits read past the end).
void copy_padded(std::vector<std::uint8_t>& dst, std::span<const std::uint8_t> src) {
  dst.resize(src.size() + vlc::kBitReaderPadding);
  if (!src.empty()) std::memcpy(dst.data(), src.data(), src.size());
  std::memset(dst.data() + src.size(), 0, vlc::kBitReaderPadding);
}

// Reads a 64-value matrix in zigzag order into `a` and `b` (natural order); false when a
// value is 0. Intra matrices keep 8 at position 0.
bool read_matrix(vlc::BitReader& br, std::array<std::uint16_t, 64>* a, std::array<std::uint16_t, 64>* b,
                 bool intra) {
  std::array<std::uint16_t, 64> m{};
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t v = br.get(8);
    if (v == 0) return false;
    m[scan::kZigzag[i]] = static_cast<std::uint16_t>(v);
  }
  if (intra) m[0] = 8;
  if (a) *a = m;
  if (b) *b = m;
  return true;
}

}  // namespace

MpegVideoDecoder::MpegVideoDecoder() {
  for (int i = 0; i < 64; ++i) {
    intra_luma_[i] = intra_chroma_[i] = kDefaultIntra[i];
    non_intra_luma_[i] = non_intra_chroma_[i] = 16;
  }
}

// [SECTION] Unit splitting

std::optional<MpegDecodeError> MpegVideoDecoder::decode(std::span<const std::uint8_t> bytes,
                                                        std::optional<std::int64_t> pts,
                                                        std::vector<SharedFrame>& out) {
  if (pts && !bytes.empty()) pts_marks_.push_back(PtsMark{units_base_ + units_.size(), *pts, false});
  units_.insert(units_.end(), bytes.begin(), bytes.end());
  return process_units(out, false);
}

std::optional<MpegDecodeError> MpegVideoDecoder::flush(std::vector<SharedFrame>& out, bool input_cut) {
  // End of input acts as a start code: the bytes after the last one form the last unit.
  auto err = process_units(out, true, input_cut);
  units_.clear();
  resume_offset_ = 0;
  pts_marks_.clear();
  if (!err) {
    finish_picture(out);
  } else {
    header_pending_ = false;
    finalize_current(out);
  }
  if (!low_delay_ && backward_ref_) emit(backward_ref_, out);
  forward_ref_.reset();
  backward_ref_.reset();
  return err;
}

std::optional<MpegDecodeError> MpegVideoDecoder::process_units(std::vector<SharedFrame>& out, bool at_end,
                                                               bool input_cut) {
  std::size_t pos = 0;
  std::optional<MpegDecodeError> err;
  const std::size_t n = units_.size();
  while (n - pos >= 4) {
    const std::size_t start = find_prefix(units_, pos);
    if (start == std::string::npos) {
      pos = n - 3;  // keep what may begin a prefix
      break;
    }
    pos = start;
    // Resume the search for the unit's end where the previous call stopped.
    std::size_t next = find_prefix(units_, start + std::max<std::size_t>(4, resume_offset_));
    bool ended_by_input = false;
    if (next == std::string::npos) {
      if (at_end) {
        next = n;
        ended_by_input = true;
      } else if (n - start > kMaxUnitSize) {
        pos = n - 3;  // an endless unit: drop it
        resume_offset_ = 0;
        break;
      } else {
        resume_offset_ = n - 3 - start;
        break;
      }
    }
    resume_offset_ = 0;
    const std::uint8_t code = units_[start + 3];
    std::span<const std::uint8_t> payload(units_.data() + start + 4, next - start - 4);
    unit_cut_ = ended_by_input && input_cut;
    err = handle_unit(code, payload, units_base_ + start, out);
    unit_cut_ = false;
    pos = next;
    if (err) break;  // the failing unit is dropped; the rest waits for the next call
  }
  if (at_end && !err) pos = n;
  units_.erase(units_.begin(), units_.begin() + static_cast<std::ptrdiff_t>(pos));
  units_base_ += pos;
  while (pts_marks_.size() >= 2 && pts_marks_[1].offset <= units_base_) pts_marks_.pop_front();
  return err;
}

std::optional<MpegDecodeError> MpegVideoDecoder::handle_unit(std::uint8_t code,
                                                             std::span<const std::uint8_t> p,
                                                             std::size_t unit_offset,
                                                             std::vector<SharedFrame>& out) {
  DecodeResult<void> r{};
  if (code == 0x00) {
    r = parse_picture_header(p, unit_offset, out);
  } else if (code <= 0xAF) {
    r = handle_slice(code, p, out);
  } else if (code == 0xB3) {
    finish_picture(out);
    r = parse_sequence_header(p);
  } else if (code == 0xB5) {
    r = parse_extension(p);
  } else if (code == 0xB7) {
    finish_picture(out);
  } else if (code == 0xB8) {
    if (header_pending_) begin_picture(out);  // a picture without slices, under the old group's flags
    parse_group_header(p);
  }
  if (!r) return r.error();
  return std::nullopt;
}

// [SECTION] Sequence header and extensions

void MpegVideoDecoder::update_mb_size() {
  mb_width_ = (horizontal_size_ + 15) >> 4;
  // ISO/IEC 13818-2 6.3.3: an interlaced sequence codes frames as two fields of whole
  // macroblock rows, so its frame height rounds to 32 lines.
  mb_height_ = progressive_sequence_ ? (vertical_size_ + 15) >> 4 : 2 * ((vertical_size_ + 31) >> 5);
}

DecodeResult<void> MpegVideoDecoder::parse_sequence_header(std::span<const std::uint8_t> p) {
  if (p.size() < 3) return std::unexpected(MpegDecodeError::invalid_data("sequence size"));
  const std::uint64_t h = (static_cast<std::uint64_t>(p[0]) << 4) | (p[1] >> 4);
  const std::uint64_t v = (static_cast<std::uint64_t>(p[1] & 0x0F) << 8) | p[2];
  if (h == 0 || v == 0) return std::unexpected(MpegDecodeError::invalid_data("sequence size"));
  if (p.size() < 7 || !(p[6] & 0x20))
    return std::unexpected(MpegDecodeError::invalid_data("sequence marker"));
  std::vector<std::uint8_t> buf;
  copy_padded(buf, p);
  vlc::BitReader br(buf.data(), p.size());
  br.skip(62);
  matrices_stored_ = false;  // the matrices change below
  if (p.size() >= 8 && br.get_bit()) {
    if (!read_matrix(br, &intra_luma_, &intra_chroma_, true))
      return std::unexpected(MpegDecodeError::invalid_data("matrix"));
  } else {
    for (int i = 0; i < 64; ++i) intra_luma_[i] = intra_chroma_[i] = kDefaultIntra[i];
  }
  if (br.get_bit()) {
    if (!read_matrix(br, &non_intra_luma_, &non_intra_chroma_, false))
      return std::unexpected(MpegDecodeError::invalid_data("matrix"));
  } else {
    non_intra_luma_.fill(16);
    non_intra_chroma_.fill(16);
  }
  horizontal_size_ = h;
  vertical_size_ = v;
  frame_rate_code_ = p[3] & 0x0F;
  frame_rate_ext_n_ = frame_rate_ext_d_ = 0;
  mpeg2_ = false;
  progressive_sequence_ = true;
  progressive_frame_ = true;
  picture_structure_ = 3;
  frame_pred_frame_dct_ = true;
  chroma_format_ = 1;
  chroma_index_ = 0;
  low_delay_ = false;
  update_mb_size();
  return {};
}

DecodeResult<void> MpegVideoDecoder::parse_extension(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::unexpected(MpegDecodeError::invalid_data("extension id"));
  std::vector<std::uint8_t> buf;
  copy_padded(buf, p);
  vlc::BitReader br(buf.data(), p.size());
  const unsigned id = br.get(4);
  if (id == 1) {  // sequence extension (6.2.2.3)
    br.skip(8);   // profile and level
    const bool progressive = br.get_bit();
    unsigned chroma = br.get(2);
    const unsigned h_ext = br.get(2), v_ext = br.get(2);
    br.skip(12);  // bit_rate_extension
    if (!br.get_bit()) return std::unexpected(MpegDecodeError::invalid_data("seqext marker"));
    br.skip(8);  // vbv_buffer_size_extension
    const bool low_delay = br.get_bit();
    const int fr_n = static_cast<int>(br.get(2)), fr_d = static_cast<int>(br.get(5));
    if (chroma == 0) chroma = 1;
    const std::uint64_t h = (horizontal_size_ & 0xFFF) | (static_cast<std::uint64_t>(h_ext) << 12);
    const std::uint64_t v = (vertical_size_ & 0xFFF) | (static_cast<std::uint64_t>(v_ext) << 12);
    if (h > kMaxDimension || v > kMaxDimension) {
      horizontal_size_ = vertical_size_ = mb_width_ = mb_height_ = 0;  // no picture until a usable sequence
      return std::unexpected(MpegDecodeError::unsupported("sequence size"));
    }
    progressive_sequence_ = progressive;
    chroma_format_ = chroma;
    horizontal_size_ = h;
    vertical_size_ = v;
    low_delay_ = low_delay;
    frame_rate_ext_n_ = fr_n;
    frame_rate_ext_d_ = fr_d;
    mpeg2_ = true;
    chroma_index_ = chroma == 3 ? 2 : chroma == 2 ? 1 : 0;
    if (horizontal_size_ != 0 && vertical_size_ != 0) update_mb_size();
  } else if (id == 3) {  // quant matrix extension (6.2.3.2)
    matrices_stored_ = false;
    if (br.get_bit() && !read_matrix(br, &intra_luma_, &intra_chroma_, true))
      return std::unexpected(MpegDecodeError::invalid_data("matrix"));
    if (br.get_bit() && !read_matrix(br, &non_intra_luma_, &non_intra_chroma_, false))
      return std::unexpected(MpegDecodeError::invalid_data("matrix"));
    if (br.get_bit() && !read_matrix(br, &intra_chroma_, nullptr, true))
      return std::unexpected(MpegDecodeError::invalid_data("matrix"));
    if (br.get_bit() && !read_matrix(br, &non_intra_chroma_, nullptr, false))
      return std::unexpected(MpegDecodeError::invalid_data("matrix"));
  } else if (id == 8) {  // picture coding extension (6.2.3.1)
    for (auto& dir : f_code_) {
      for (auto& f : dir) {
        f = br.get(4);
        if (f == 0) f = 1;
      }
    }
    intra_dc_precision_ = br.get(2);
    picture_structure_ = br.get(2);
    top_field_first_ = br.get_bit();
    frame_pred_frame_dct_ = br.get_bit();
    concealment_motion_vectors_ = br.get_bit();
    q_scale_type_ = br.get_bit();
    intra_vlc_format_ = br.get_bit();
    alternate_scan_ = br.get_bit();
    repeat_first_field_ = br.get_bit();
    chroma_420_type_ = br.get_bit();
    progressive_frame_ = br.get_bit();
    full_pel_[0] = full_pel_[1] = false;
  }
  return {};
}

// [SECTION] Group of pictures

void MpegVideoDecoder::parse_group_header(std::span<const std::uint8_t> p) {
  // ISO/IEC 13818-2 6.3.8: a 25-bit time code, then closed_gop and broken_link. A short
  // header reads as an open group with its link intact.
  std::vector<std::uint8_t> buf;
  copy_padded(buf, p);
  vlc::BitReader br(buf.data(), p.size());
  br.skip(25);
  closed_gop_ = br.get_bit();
  broken_link_ = br.get_bit();
  references_in_gop_ = 0;
}

bool MpegVideoDecoder::drops_leading_b_picture() const {
  // A B picture predicts from the two latest reference pictures. Where the earlier one is
  // not in the stream (the stream starts with an open group, or an edit broke the link)
  // the picture would be built from a missing reference, so it is not shown. A closed
  // group promises that its leading B pictures predict backwards only.
  if (picture_coding_type_ != 3 || closed_gop_) return false;
  return !forward_ref_ || (broken_link_ && references_in_gop_ < 2);
}

// [SECTION] Picture header, picture begin and finish

DecodeResult<void> MpegVideoDecoder::parse_picture_header(std::span<const std::uint8_t> p,
                                                          std::size_t unit_offset,
                                                          std::vector<SharedFrame>& out) {
  // A header that never received a slice still makes its (blank) picture.
  if (header_pending_) begin_picture(out);
  // A complete frame is finished now; a lone first field waits for its pair.
  if (current_ && awaiting_field_ == 0) finalize_current(out);
  picture_active_ = false;
  const std::optional<std::int64_t> pts = take_pts_for(unit_offset);
  if (horizontal_size_ == 0 || vertical_size_ == 0)
    return std::unexpected(MpegDecodeError::invalid_data("picture before sequence"));
  if (p.size() < 2) return std::unexpected(MpegDecodeError::unsupported("picture type"));
  std::vector<std::uint8_t> buf;
  copy_padded(buf, p);
  vlc::BitReader br(buf.data(), p.size());
  const unsigned temporal_reference = br.get(10);
  const unsigned type = br.get(3);
  if (type < 1 || type > 3) return std::unexpected(MpegDecodeError::unsupported("picture type"));
  br.skip(16);  // vbv_delay
  // The MPEG-1 vector fields are coded in MPEG-2 streams too (as 0 and 7), unused there.
  for (int dir = 0; dir < 2 && dir < static_cast<int>(type) - 1; ++dir) {
    const bool full_pel = br.get_bit();
    unsigned f = br.get(3);
    if (f == 0) f = 1;  // forbidden value; keeps the vector range defined
    if (!mpeg2_) {
      full_pel_[dir] = full_pel;
      f_code_[dir][0] = f_code_[dir][1] = f;
    }
  }
  while (br.get_bit()) br.skip(8);
  if (br.overrun()) return std::unexpected(MpegDecodeError::invalid_data("slice extra bits"));

  temporal_reference_ = temporal_reference;
  picture_coding_type_ = static_cast<int>(type);
  intra_dc_precision_ = 0;
  picture_structure_ = 3;
  top_field_first_ = false;
  frame_pred_frame_dct_ = true;
  q_scale_type_ = false;
  concealment_motion_vectors_ = intra_vlc_format_ = alternate_scan_ = false;
  repeat_first_field_ = chroma_420_type_ = false;
  progressive_frame_ = progressive_sequence_;
  if (mpeg2_) full_pel_[0] = full_pel_[1] = false;
  header_pts_ = pts;
  header_pending_ = true;
  return {};
}

std::optional<std::int64_t> MpegVideoDecoder::take_pts_for(std::size_t unit_offset) {
  // ISO/IEC 13818-1 2.4.3.7: a PTS belongs to the first picture whose start code begins
  // in its PES packet.
  while (pts_marks_.size() >= 2 && pts_marks_[1].offset <= unit_offset) pts_marks_.pop_front();
  if (!pts_marks_.empty() && pts_marks_.front().offset <= unit_offset && !pts_marks_.front().used) {
    pts_marks_.front().used = true;
    return pts_marks_.front().pts;
  }
  return std::nullopt;
}

void MpegVideoDecoder::begin_picture(std::vector<SharedFrame>& out) {
  header_pending_ = false;
  if (drops_leading_b_picture()) {
    finalize_current(out);  // its slices are skipped: no current picture
    return;
  }
  const bool field = is_field();
  const bool b_now = picture_coding_type_ == 3, b_first = current_type_ == 3;
  const bool pairs = current_ && awaiting_field_ != 0 && field &&
                     static_cast<int>(picture_structure_) != awaiting_field_ && b_now == b_first &&
                     current_->width == 16 * mb_width_ && current_->height == 16 * mb_height_ &&
                     current_->chroma_format_index == chroma_index_;
  if (pairs) {
    second_field_ = true;
    awaiting_field_ = 0;
    if (!current_->pts && header_pts_) current_->pts = header_pts_;
    // The second field may predict from the first: its unwritten areas are black first.
    blacken_unpainted(1 - parity());
  } else {
    finalize_current(out);
    current_ = new_picture();
    // A picture that may predict from a missing reference keeps black where it cannot.
    const bool refs_missing = (picture_coding_type_ == 2 && !backward_ref_) ||
                              (picture_coding_type_ == 3 && (!forward_ref_ || !backward_ref_));
    cleared_ = refs_missing;
    if (cleared_) {
      std::fill(current_->y.begin(), current_->y.end(), 0);
      std::fill(current_->cb.begin(), current_->cb.end(), 128);
      std::fill(current_->cr.begin(), current_->cr.end(), 128);
    } else {
      painted_.assign(mb_width_ * mb_height_, 0);
      painted_fields_ = field;
    }
    current_->pts = header_pts_;
    current_type_ = picture_coding_type_;
    if (current_type_ != 3 && references_in_gop_ < 2) ++references_in_gop_;
    second_field_ = false;
    awaiting_field_ = field ? static_cast<int>(picture_structure_) : 0;
  }
  mb_types_.assign(mb_width_ * mb_height_, 0);
  block_count_ = chroma_index_ == 0 ? 6 : chroma_index_ == 1 ? 8 : 12;
  picture_active_ = true;
}

std::shared_ptr<MpegFrame> MpegVideoDecoder::new_picture() {
  const std::uint64_t w = 16 * mb_width_, h = 16 * mb_height_;
  for (auto& f : pool_) {
    if (f.use_count() != 1 || f->width != w || f->height != h || f->chroma_format_index != chroma_index_)
      continue;
    f->pts.reset();
    return f;
  }
  // Not cleared, as a recycled picture is not.
  auto f = std::make_shared<MpegFrame>(MpegFrame::unwritten(w, h, chroma_index_));
  if (pool_.size() < kPoolSize) {
    pool_.push_back(f);
  } else {
    // Replace a pooled picture of another size that nobody holds, if any.
    for (auto& p : pool_) {
      if (p.use_count() == 1) {
        p = f;
        break;
      }
    }
  }
  return f;
}

void MpegVideoDecoder::finish_picture(std::vector<SharedFrame>& out) {
  if (header_pending_) begin_picture(out);
  finalize_current(out);
}

void MpegVideoDecoder::blacken_unpainted(int parity) {
  if (cleared_ || !current_) return;
  MpegFrame& f = *current_;
  const int hs = MpegFrame::chroma_shift_x(f.chroma_format_index);
  const int vs = MpegFrame::chroma_shift_y(f.chroma_format_index);
  // The picture's own size: a sequence extension may have changed the decoder's since.
  const std::uint64_t mbw = f.width / 16, mbh = f.height / 16, cw = 16u >> hs, ch = 16u >> vs;
  if (painted_.size() != mbw * mbh) painted_.assign(mbw * mbh, 0);
  for (std::uint64_t my = 0; my < mbh; ++my) {
    if (painted_fields_ && parity >= 0 && static_cast<int>(my & 1) != parity) continue;
    for (std::uint64_t mx = 0; mx < mbw; ++mx) {
      if (painted_[my * mbw + mx]) continue;
      painted_[my * mbw + mx] = 1;
      // Lines of this macroblock: 16 frame lines, or 16 lines of one field. Fields hold whole
      // pairs of rows only, so an odd picture's last row is filled as frame lines.
      const bool by_field = painted_fields_ && my < (mbh & ~std::uint64_t{1});
      auto fill = [&](Plane& plane, std::uint64_t stride, std::uint64_t x0, std::uint64_t w, std::uint64_t h,
                      std::uint8_t value) {
        for (std::uint64_t k = 0; k < h; ++k) {
          const std::uint64_t line = by_field ? 2 * (h * (my >> 1) + k) + (my & 1) : h * my + k;
          std::fill_n(plane.data() + line * stride + x0, w, value);
        }
      };
      fill(f.y, f.y_stride, 16 * mx, 16, 16, 0);
      fill(f.cb, f.cb_stride, cw * mx, cw, ch, 128);
      fill(f.cr, f.cr_stride, cw * mx, cw, ch, 128);
    }
  }
}

void MpegVideoDecoder::finalize_current(std::vector<SharedFrame>& out) {
  picture_active_ = false;
  awaiting_field_ = 0;
  second_field_ = false;
  if (!current_) return;
  blacken_unpainted(-1);
  std::shared_ptr<MpegFrame> frame = std::move(current_);
  current_.reset();
  if (current_type_ != 1 && current_type_ != 2) {
    emit(std::move(frame), out);
  } else if (low_delay_) {
    emit(frame, out);
    backward_ref_ = std::move(frame);
    forward_ref_.reset();
  } else {
    if (backward_ref_) {
      forward_ref_ = backward_ref_;
      emit(backward_ref_, out);
    }
    backward_ref_ = std::move(frame);
  }
}

void MpegVideoDecoder::emit(std::shared_ptr<MpegFrame> frame, std::vector<SharedFrame>& out) {
  // Pictures without a time stamp (elementary streams, packets without PTS) are timed
  // from the last stamped picture in display order and the sequence's frame rate.
  if (frame->pts) {
    last_pts_ = frame->pts;
    frames_since_pts_ = 0;
  } else if (frame_rate_code_ >= 1 && frame_rate_code_ <= 8) {
    const std::int64_t num =
        static_cast<std::int64_t>(kFrameRates[frame_rate_code_][0]) * (frame_rate_ext_n_ + 1);
    const std::int64_t den =
        static_cast<std::int64_t>(kFrameRates[frame_rate_code_][1]) * (frame_rate_ext_d_ + 1);
    const std::int64_t step = 90000 * den;  // one frame, in 90 kHz units times num
    if (last_pts_) {
      ++frames_since_pts_;
      frame->pts = *last_pts_ + frames_since_pts_ * step / num;
    } else {
      frame->pts = frames_since_pts_ * step / num;  // an unstamped stream starts at 0
      ++frames_since_pts_;
    }
  }
  out.push_back(std::move(frame));
}

// [SECTION] Slices

DecodeResult<void> MpegVideoDecoder::handle_slice(std::uint8_t code, std::span<const std::uint8_t> payload,
                                                  std::vector<SharedFrame>& out) {
  if (header_pending_) begin_picture(out);
  if (!current_ || !picture_active_) return {};
  // A sequence extension between slices may not resize the picture being decoded.
  if (current_->width != 16 * mb_width_ || current_->height != 16 * mb_height_ ||
      current_->chroma_format_index != chroma_index_)
    return {};
  std::uint64_t row = code - 1u;
  if (is_field()) row = 2 * row + static_cast<std::uint64_t>(parity());
  auto r = decode_slice(row, payload);
  if (!r && r.error().kind() == MpegDecodeError::Kind::InvalidData &&
      r.error().what() != std::string_view("slice mb_y overflow")) {
    // A slice the input's end cut off: what arrived of it is kept, unreported.
    if (log_ && !unit_cut_) {
      log_(kVideoLogTarget, "Video slice decode error (row=" + std::to_string(row) + " pict_type=" +
                                std::to_string(picture_coding_type_) + "): " + r.error().display());
    }
    return {};
  }
  return r;
}

}  // namespace qo_mpeg2
