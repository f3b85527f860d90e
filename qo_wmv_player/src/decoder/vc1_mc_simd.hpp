// SSE2 versions of the VC-1 motion compensation kernels (x86-64 baseline),
// and AVX2 forms the predictors take instead when the processor has AVX2. Each computes exactly what its
// reference kernel in vc1_mc.hpp computes; the predictors call them through vc1_bicubic_block_fast /
// vc1_bilinear_block_fast.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#define WMV_VC1_SSE2 1

namespace wmv::sse2 {

// Bicubic luma prediction of an 8x8 or 16x16 block (`size`), fractions fx, fy
// in quarter samples; `src` points at the block's top-left sample and may be
// read from one sample before to two samples after the block.
void vc1_bicubic_block(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size, int fx,
                       int fy, int rnd);
// Bilinear prediction of a size x size block (8 or 16) with weights in 1/`scale`
// (4 luma, 8 chroma); reads one sample past the block right and down.
void vc1_bilinear_block(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size, int fx,
                        int fy, int scale, int rnd);
// dst = (a + b + 1) >> 1 over a size x size block (8 or 16); `a` and `b`
// share one stride.
void vc1_average_block(uint8_t* dst, int dst_stride, const uint8_t* a, const uint8_t* b, int ab_stride,
                       int size);

}  // namespace wmv::sse2

// The same bicubic and bilinear kernels with AVX2 where it pays (the
// one-dimensional filters, the bilinear filter and the 16x16 two-dimensional
// bicubic filter; the rest as in SSE2). Only for processors with AVX2.
namespace wmv::avx2 {

void vc1_bicubic_block(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size, int fx,
                       int fy, int rnd);
void vc1_bilinear_block(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int size, int fx,
                        int fy, int scale, int rnd);

}  // namespace wmv::avx2

namespace wmv {

// Whether the processor runs AVX2 (asked once).
bool vc1_has_avx2();

}  // namespace wmv

#endif
