// VC-1 motion compensation (SMPTE 421M 8.3.6): quarter-sample bicubic and
// half-sample bilinear luma prediction, bilinear chroma, four-vector and
// bidirectional macroblocks, and the intra/residual block writers.
//
// Reference reads are bounds-checked once per block: a block whose filter
// footprint reaches outside the plane is first copied into an
// edge-extended scratch block (border samples repeated), so the kernels
// never read outside a plane.
#pragma once

#include <cstdint>

#include "api/yuv_frame.hpp"
#include "decoder/vc1_context.hpp"

namespace wmv {

struct Vc1McParams {
  int mode = 1;  // effective motion vector mode: 0 bilinear half-pel, others bicubic
  bool fastuvmc = false;
  int rnd = 0;
  // Visible (coded) luma size: references are read as if their samples
  // beyond it repeated the last visible row and column.
  int edge_w = 0;
  int edge_h = 0;
};

// Chroma vector component from a luma component (quarter units each).
inline int32_t derive_vc1_chroma_mv(int32_t v) { return ((v & 3) == 3) ? (v + 1) >> 1 : v >> 1; }

// 16x16 luma (four_mv false) plus chroma, or one 8x8 luma block.
void vc1_motion_compensate(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, const YuvFrame& ref, Vc1Mv mv,
                           const Vc1McParams& p, bool four_mv, int block, bool backward_flag);
void vc1_chroma_motion_compensate(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, const YuvFrame& ref,
                                  Vc1Mv mv, const Vc1McParams& p, bool backward_flag);
// Whether a one-vector macroblock with `mv` is predicted by plain copies
// (whole-sample luma and chroma vectors).
bool vc1_whole_sample_prediction(Vc1Mv mv, const Vc1McParams& p);
// Predicts `count` one-vector macroblocks of row `mb_row` from `first_col`
// on, all with the vector `mv`: the samples vc1_motion_compensate gives each
// of them, taken as one copy per row of the run when the vector is a
// whole-sample one and the run's source lies inside the reference.
void vc1_copy_macroblock_run(YuvFrame& cur, uint32_t mb_row, uint32_t first_col, uint32_t count,
                             const YuvFrame& ref, Vc1Mv mv, const Vc1McParams& p);
// Returns the derived chroma vector, or (0, 0) when no chroma prediction was
// made; `source` (if given) receives the luma-domain vector chroma was
// predicted with (the macroblock's representative vector), or (0, 0).
Vc1Mv vc1_motion_compensate_4mv(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, const YuvFrame& ref,
                                const Vc1Mv mvs[4], const uint8_t intra[4], const Vc1McParams& p,
                                Vc1Mv* source = nullptr);
void vc1_motion_compensate_bidirectional(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, const YuvFrame& fwd,
                                         const YuvFrame& bwd, Vc1Mv fmv, Vc1Mv bmv, const Vc1McParams& p);

// Repeats the last coded row and column of each plane of a finished anchor
// picture into the macroblock-aligned margin beyond `coded_w` x `coded_h`.
// Prediction from the extended picture can then use the aligned size as its
// edge (the margin holds what clamping to the coded size would read), so
// blocks of the last macroblock row and column need no edge extension.
void extend_vc1_reference_margin(YuvFrame& pic, uint32_t coded_w, uint32_t coded_h);

// clamp(v + offset) into the picture (cropped to the plane); the offset is
// the 128 output level, or 0 for values that already carry it.
void put_vc1_intra_block(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, int block, const int32_t* values,
                         int32_t offset = 128);
// clamp(p + r) into the picture.
void add_vc1_residual_block(YuvFrame& cur, uint32_t mb_row, uint32_t mb_col, int block,
                            const int32_t* residual);

// Reference kernels (any size) and the fast fixed-size kernels the
// predictors use; tests run both on the same inputs.
void vc1_bicubic_block(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size, int fx,
                       int fy, int rnd);
void vc1_bilinear_block(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int w, int h,
                        int fx, int fy, int scale, int rnd);
void vc1_bicubic_block_fast(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size,
                            int fx, int fy, int rnd);
void vc1_bilinear_block_fast(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int w, int h,
                             int fx, int fy, int scale, int rnd);

}  // namespace wmv
