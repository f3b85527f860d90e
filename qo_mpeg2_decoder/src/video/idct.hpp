// Inverse DCT of MPEG-1/2 video: the integer separable 8x8 transform with the constants
// W1..W7 (rows: rounding 1024, shift 11, 16-bit intermediates; columns: rounding
// W4 x 32, shift 20). Its accuracy meets IEEE 1180 as ISO/IEC 13818-2 Annex A asks.
//
// `idct_reference` computes every term. The fast forms give identical results:
// `idct_baseline` skips the terms of zero coefficients in the rows and runs the columns
// with SSE2; `idct_avx2` runs both passes as AVX2 vector passes. `idct` uses the AVX2
// form when the running CPU has it (picked once), the baseline otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qo_mpeg2 {

void idct_reference(std::int16_t block[64]);
void idct(std::int16_t block[64]);
void idct_baseline(std::int16_t block[64]);
// False (block untouched) when the CPU or the build has no AVX2.
bool idct_avx2(std::int16_t block[64]);
// For a block whose only nonzero coefficient is block[0]: the same result, a constant.
void idct_dc_only(std::int16_t block[64]);
// That constant, for a DC coefficient `dc`.
int idct_dc_value(int dc);
// The transform written to (put) or added to (add) the 8x8 samples at `dst`, clamped to
// 0..255: the bytes of idct then dsp::put_block / dsp::add_block, the AVX2 form without
// storing the transformed block (its contents are unspecified afterwards). A block with
// coefficients in row 0 alone but for a last coefficient of 0 or 1 (a DC block after
// mismatch control) is written from row 0's transform and a constant table (SSE2).
// `may_be_row0` false: the caller knows a coefficient other than the last lies outside
// row 0, and the test for that form is skipped.
void idct_put(std::int16_t block[64], std::uint8_t* dst, std::ptrdiff_t stride, bool may_be_row0 = true);
void idct_add(std::int16_t block[64], std::uint8_t* dst, std::ptrdiff_t stride, bool may_be_row0 = true);
// The same for a block stored column by column (coefficient (u, v), row v, at 8 u + v;
// the decoder stores its blocks so): the AVX2 form's row pass then takes the stored rows
// as they are.
void idct_put_columns(std::int16_t block[64], std::uint8_t* dst, std::ptrdiff_t stride,
                      bool may_be_row0 = true);
void idct_add_columns(std::int16_t block[64], std::uint8_t* dst, std::ptrdiff_t stride,
                      bool may_be_row0 = true);

}  // namespace qo_mpeg2
