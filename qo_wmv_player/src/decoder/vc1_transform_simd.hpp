// SSE2 versions of the VC-1 integer inverse transforms (x86-64 baseline).
// Same results as the plain version in vc1_transform.cpp: 32-bit lanes,
// constant multiplications as shifts and adds (both wrap modulo 2^32).
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#define WMV_VC1_TRANSFORM_SSE2 1

namespace wmv::sse2 {

void vc1_inverse_transform_8x8(int32_t* block);
void vc1_inverse_transform_8x4(int32_t* block, int row0);
void vc1_inverse_transform_4x8(int32_t* block, int col0);
void vc1_inverse_transform_4x4(int32_t* block, int row0, int col0);

}  // namespace wmv::sse2

#endif
