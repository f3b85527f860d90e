// Motion-compensated prediction of MPEG-1/2 video (ISO/IEC 13818-2 7.6): choice of the
// reference picture and field, frame / field / 16x8 / dual-prime prediction of one
// macroblock, chroma vector scaling, and edge extension for vectors reaching outside the
// reference picture (coordinates are clamped: edge samples repeat without limit).
//
// Field pictures are written into the frame-sized picture on their own lines (the top
// field on even lines, the bottom field on odd lines), so the two fields of a frame are
// woven into one picture; the second field of a P frame may predict from the first.
#include <cstdint>

#include "video/decoder.hpp"
#include "video/videodsp.hpp"

namespace qo_mpeg2 {
namespace {

constexpr int kMotionFrame = 0, kMotion16x8 = 1, kMotionField = 2, kMotionDualPrime = 3;

struct PlaneView {
  const std::uint8_t* data;
  std::ptrdiff_t stride;
  int width, height;
};

PlaneView plane_of(const MpegFrame& f, int plane) {
  const int hs = plane ? MpegFrame::chroma_shift_x(f.chroma_format_index) : 0;
  const int vs = plane ? MpegFrame::chroma_shift_y(f.chroma_format_index) : 0;
  const std::uint8_t* d = plane == 0 ? f.y.data() : plane == 1 ? f.cb.data() : f.cr.data();
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(plane == 0 ? f.y_stride : f.cb_stride);
  return {d, stride, static_cast<int>(f.width >> hs), static_cast<int>(f.height >> vs)};
}

}  // namespace

const MpegFrame* MpegVideoDecoder::reference_for(int dir, int field_select) const {
  if (picture_coding_type_ == 3) return dir == 0 ? forward_ref_.get() : backward_ref_.get();
  // P: the newest reference; the second field of a frame may also use the first field.
  if (second_field_ && is_field() && field_select != parity()) return current_.get();
  return backward_ref_.get();
}

// Predicts a w x h block of one plane. (x, y) and the vector are in the sample grid of
// the picture being predicted: the frame, or a field when dst_field / ref_field are 0 or 1
// (-1: frame). Vectors are in half samples.
void MpegVideoDecoder::predict_plane_block(int plane, const MpegFrame* ref, int ref_field, int dst_field,
                                           int x, int y, int w, int h, int mvx, int mvy, bool average) {
  PlaneView src = plane_of(*ref, plane);
  if (ref_field >= 0) {
    src.data += ref_field * src.stride;
    src.stride *= 2;
    src.height /= 2;
  }
  MpegFrame& cur = *current_;
  std::uint8_t* dst = plane == 0 ? cur.y.data() : plane == 1 ? cur.cb.data() : cur.cr.data();
  std::ptrdiff_t dst_stride = static_cast<std::ptrdiff_t>(plane == 0 ? cur.y_stride : cur.cb_stride);
  if (dst_field >= 0) {
    dst += dst_field * dst_stride;
    dst_stride *= 2;
  }
  dst += static_cast<std::ptrdiff_t>(y) * dst_stride + x;

  const int hx = mvx & 1, hy = mvy & 1;
  const int sx = x + (mvx >> 1), sy = y + (mvy >> 1);
  const int need_w = w + hx, need_h = h + hy;
  if (src.width <= 0 || src.height <= 0) return;
  // Blocks are 8 or 16 wide and 4, 8 or 16 high: one kernel each, called directly.
  const dsp::PredictFn kernel =
      (h & 3) == 0 && (w == 8 || w == 16)
          ? (*predict_kernels_)[static_cast<std::size_t>(dsp::predict_index(w, hx, hy, average))]
          : nullptr;
  auto run = [&](const std::uint8_t* from, std::ptrdiff_t from_stride) {
    if (kernel) {
      kernel(dst, dst_stride, from, from_stride, h);
    } else {
      dsp::predict_block(dst, dst_stride, from, from_stride, w, h, hx, hy, average);
    }
  };
  if (sx >= 0 && sy >= 0 && sx + need_w <= src.width && sy + need_h <= src.height) {
    run(src.data + sy * src.stride + sx, src.stride);
    return;
  }
  std::uint8_t* buf = scratch_[0].data();
  dsp::extend_edges(buf, 17, src.data, src.stride, src.width, src.height, sx, sy, need_w, need_h);
  run(buf, 17);
}

bool MpegVideoDecoder::predict_macroblock(int dirs) {
  // A prediction whose reference slot is empty is left out.
  bool have = false;
  for (int d = 0; d < 2; ++d) {
    if (dirs & (1 << d)) have |= predict_direction(d, have);
  }
  return have;
}

bool MpegVideoDecoder::predict_direction(int d, bool average) {
  const int hs = MpegFrame::chroma_shift_x(chroma_index_), vs = MpegFrame::chroma_shift_y(chroma_index_);
  const bool field_pic = is_field();
  const int par = parity();
  const int mbx = static_cast<int>(mb_x_);
  // Macroblock origin in the picture being coded (field rows in field pictures).
  const int row = static_cast<int>(field_pic ? mb_y_ >> 1 : mb_y_);

  // One luma + chroma prediction of a (16 x lh) luma area at luma row offset `y0`
  // (in the grid of ref_field / dst_field).
  auto predict = [&](const MpegFrame* ref, int ref_field, int dst_field, int y0, int lh, int mvx, int mvy,
                     bool avg) {
    if (!ref) return false;
    predict_plane_block(0, ref, ref_field, dst_field, 16 * mbx, y0, 16, lh, mvx, mvy, avg);
    const int cmx = hs ? mvx / 2 : mvx, cmy = vs ? mvy / 2 : mvy;
    const int cw = 16 >> hs, ch = lh >> vs;
    predict_plane_block(1, ref, ref_field, dst_field, mbx * cw, y0 >> vs, cw, ch, cmx, cmy, avg);
    predict_plane_block(2, ref, ref_field, dst_field, mbx * cw, y0 >> vs, cw, ch, cmx, cmy, avg);
    return true;
  };
  bool done = false;

  if (!field_pic) {
    const MpegFrame* ref = reference_for(d, -1);
    switch (motion_type_) {
      case kMotionFrame:
        done = predict(ref, -1, -1, 16 * row, 16, vectors_[0][d][0], vectors_[0][d][1], average);
        break;
      case kMotionField:
        for (int r = 0; r < 2; ++r)
          done |=
              predict(ref, field_select_[r][d], r, 8 * row, 8, vectors_[r][d][0], vectors_[r][d][1], average);
        break;
      case kMotionDualPrime:
        for (int r = 0; r < 2; ++r) {
          done |= predict(ref, r, r, 8 * row, 8, vectors_[0][d][0], vectors_[0][d][1], average);
          predict(ref, 1 - r, r, 8 * row, 8, dmv_[r][0], dmv_[r][1], true);
        }
        break;
      default:
        break;
    }
    return done;
  }
  switch (motion_type_) {
    case kMotionField:
    case kMotionFrame:
      done = predict(reference_for(d, field_select_[0][d]), field_select_[0][d], par, 16 * row, 16,
                     vectors_[0][d][0], vectors_[0][d][1], average);
      break;
    case kMotion16x8:
      for (int r = 0; r < 2; ++r)
        done |= predict(reference_for(d, field_select_[r][d]), field_select_[r][d], par, 16 * row + 8 * r, 8,
                        vectors_[r][d][0], vectors_[r][d][1], average);
      break;
    case kMotionDualPrime:
      done = predict(reference_for(d, par), par, par, 16 * row, 16, vectors_[0][d][0], vectors_[0][d][1],
                     average);
      if (done) predict(reference_for(d, 1 - par), 1 - par, par, 16 * row, 16, dmv_[0][0], dmv_[0][1], true);
      break;
    default:
      break;
  }
  return done;
}

}  // namespace qo_mpeg2
