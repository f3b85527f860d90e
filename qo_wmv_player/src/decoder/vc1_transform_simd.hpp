// SSE2 version of the VC-1 8x8 integer inverse transform (x86-64 baseline).
// Same results as the plain version in vc1_transform.cpp: 32-bit lanes,
// constant multiplications as shifts and adds (both wrap modulo 2^32).
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#define WMV_VC1_TRANSFORM_SSE2 1

namespace wmv::sse2 {

void vc1_inverse_transform_8x8(int32_t* block);

}  // namespace wmv::sse2

#endif
