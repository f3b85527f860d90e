// VC-1 overlap smoothing (SMPTE 421M 8.5) on the reconstructed 32-bit intra
// blocks, and the in-loop deblocking filter (8.6) on the finished picture.
#pragma once

#include <cstdint>

#include "api/yuv_frame.hpp"
#include "decoder/vc1_context.hpp"

namespace wmv {

// Smooths every edge between two intra blocks; doubles all values afterwards
// when `expand_range`.
void smooth_overlap_picture(Vc1WorkArrays& work, bool expand_range);
// Smoothing gated by the per-macroblock OVERFLAGS.
void smooth_overflags_picture(Vc1WorkArrays& work);

void smooth_vertical_edge(int32_t* left, int32_t* right);
void smooth_horizontal_edge(int32_t* upper, int32_t* lower);

// I, BI and B pictures: every 8x8 block edge.
void loop_filter_picture(YuvFrame& pic, int pquant, uint32_t mb_w, uint32_t mb_h);
// P pictures: edges chosen from the per-block coding data.
void loop_filter_p_picture(YuvFrame& pic, const Vc1WorkArrays& work, int pquant);

// One edge piece: `pos` is the first sample after the edge on the first line.
// The fast version (SSE2 on x86-64, eight lines at a time) and the plain
// line-by-line reference it is tested against.
void loop_filter_edge(uint8_t* pos, int step_along, int step_across, int lines, int pquant);
void loop_filter_edge_reference(uint8_t* pos, int step_along, int step_across, int lines, int pquant);

}  // namespace wmv
