// VC-1 overlap smoothing (SMPTE 421M 8.5) on the reconstructed 32-bit intra
// blocks, and the in-loop deblocking filter (8.6) on the finished picture.
#pragma once

#include <cstdint>

#include "api/yuv_frame.hpp"
#include "decoder/vc1_context.hpp"

namespace wmv {

// Which block edges overlap smoothing treats: those between two intra
// blocks, or those of macroblocks whose OVERFLAGS are set.
enum class OverlapEdges { IntraPairs, Overflags };

// Overlap smoothing of macroblock row `mb_row`, run once the row is decoded
// (its blocks and the row above are in `work.block_store`): every vertical
// edge of the row, then its internal horizontal edges and those with the row
// above. Run row after row this equals smoothing all vertical edges of the
// picture before all horizontal ones; the row above is final afterwards.
void smooth_overlap_row(Vc1WorkArrays& work, uint32_t mb_row, OverlapEdges edges);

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
// Eight lines of an edge as two four-line halves, filtering those set in
// `halves` (bit 0 lines 0-3, bit 1 lines 4-7); reads all eight lines when
// bit 1 is set, the first four otherwise.
void loop_filter_edge_halves(uint8_t* pos, int step_along, int step_across, int halves, int pquant);
void loop_filter_edge_halves_reference(uint8_t* pos, int step_along, int step_across, int halves, int pquant);

}  // namespace wmv
