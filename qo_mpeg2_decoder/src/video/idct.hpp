// Inverse DCT of MPEG-1/2 video: the integer separable 8x8 transform with the constants
// W1..W7 (rows: rounding 1024, shift 11, 16-bit intermediates; columns: rounding
// W4 x 32, shift 20). Its accuracy meets IEEE 1180 as ISO/IEC 13818-2 Annex A asks.
//
// `idct_reference` computes every term; `idct` skips the terms of zero coefficients
// (and uses SSE2 for the columns where available) and gives identical results.
#pragma once

#include <cstdint>

namespace qo_mpeg2 {

void idct_reference(std::int16_t block[64]);
void idct(std::int16_t block[64]);

}  // namespace qo_mpeg2
