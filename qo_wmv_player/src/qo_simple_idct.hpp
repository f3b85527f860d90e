// qo_simple_idct: integer approximation of the orthonormal 8x8 inverse DCT
// with 8x4, 4x8 and 4x4 variants, on 16-bit values (WMV3 without
// RES_FASTTX). Blocks are 64 values, row-major, transformed in place.
#pragma once

#include <cstdint>

namespace wmv {

void simple_idct_8x8(int16_t* block);
// Rows [row0, row0+4) of an 8-wide block.
void simple_idct_8x4(int16_t* block, int row0);
// Columns [col0, col0+4) of an 8-row block.
void simple_idct_4x8(int16_t* block, int col0);
void simple_idct_4x4(int16_t* block, int row0, int col0);

}  // namespace wmv
