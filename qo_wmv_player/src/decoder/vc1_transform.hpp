// VC-1 inverse transforms (SMPTE 421M 8.1.3): the integer 8x8/8x4/4x8/4x4
// transforms and the dispatch between them and qo_simple_idct (WMV3 without
// RES_FASTTX). Blocks are 64 values, row-major, transformed in place.
#pragma once

#include <cstdint>

namespace wmv {

// Fast versions (SSE2 where available) and the plain row-by-row versions
// they are tested against.
void vc1_inverse_transform_8x8(int32_t* block);
void vc1_inverse_transform_8x4(int32_t* block, int row0);
void vc1_inverse_transform_4x8(int32_t* block, int col0);
void vc1_inverse_transform_4x4(int32_t* block, int row0, int col0);
void vc1_inverse_transform_8x8_reference(int32_t* block);
void vc1_inverse_transform_8x4_reference(int32_t* block, int row0);
void vc1_inverse_transform_4x8_reference(int32_t* block, int col0);
void vc1_inverse_transform_4x4_reference(int32_t* block, int row0, int col0);

// Transform type codes: 0 8x8, 1/2/3 8x4 bottom/top/both, 4/5/6 4x8
// right/left/both, 7 4x4 (all quarters); others as 0.
void inverse_transform_block(int32_t* block, int type, bool use_integer_transform);

}  // namespace wmv
