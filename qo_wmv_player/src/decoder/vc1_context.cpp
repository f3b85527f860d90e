// Allocation and per-picture reset of the VC-1 work arrays.
#include "decoder/vc1_context.hpp"

#include <algorithm>

namespace wmv {

void Vc1WorkArrays::allocate(uint32_t mb_width, uint32_t mb_height) {
  mb_w = mb_width;
  mb_h = mb_height;
  size_t mbs = size_t{mb_width} * mb_height;
  dc_pred.allocate(size_t{2} * mb_width * 6);
  intra.assign(mbs * 6, 0);
  mb_q.assign(mbs, 0);
  ac_row.allocate(size_t{2} * mb_width * 6 * 7);
  ac_col.allocate(size_t{2} * mb_width * 6 * 7);
  block_store.allocate(size_t{2} * mb_width * 6 * 64);
  cbp_grid.assign(mbs * 4, 0);
  csp.assign(mbs * 6, 0);
  block_tt.assign(mbs * 6, 0);
  mb_mv.assign(mbs, {});
  block_mvs.assign(mbs * 4, {});
  chroma_mv.assign(mbs, {});
  overflags.assign(mbs, 0);
  esc3_level_length = 0;
  esc3_run_length = 0;
}

void Vc1WorkArrays::reset_picture() {
  // dc_pred, ac_row and ac_col are read only for blocks whose `intra` flag was
  // set in this picture (which wrote them first), so they need no clearing.
  std::fill(intra.begin(), intra.end(), 0);
  std::fill(mb_q.begin(), mb_q.end(), 0);
  std::fill(cbp_grid.begin(), cbp_grid.end(), 0);
  std::fill(csp.begin(), csp.end(), 0);
  std::fill(block_tt.begin(), block_tt.end(), 0);
  std::fill(mb_mv.begin(), mb_mv.end(), Vc1Mv{});
  std::fill(block_mvs.begin(), block_mvs.end(), Vc1Mv{});
  std::fill(chroma_mv.begin(), chroma_mv.end(), Vc1Mv{});
  std::fill(overflags.begin(), overflags.end(), 0);
  esc3_level_length = 0;
  esc3_run_length = 0;
}

}  // namespace wmv
