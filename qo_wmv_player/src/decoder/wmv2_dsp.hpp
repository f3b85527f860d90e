// WMV2 reconstruction kernels: the integer inverse transforms fused with pixel
// output (8x8 put/add, 8x4 and 4x8 half-block add), the half-sample and
// four-tap ("mspel") motion-compensation kernels, and the H.263 Annex J style
// deblocking edge filters.
//
// All kernels work on pointer + stride over the decoder's picture buffers,
// which cover whole macroblocks and carry an extended border, so no kernel
// needs bounds checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wmv {

// [SECTION] Inverse transforms. `block` is 64 coefficients, row-major.
// The 8x8 operations leave the spatial result in `block`; the half-block
// operations use it as scratch.
void wmv2_idct_put(uint8_t* dst, ptrdiff_t stride, int16_t* block);
void wmv2_idct_add(uint8_t* dst, ptrdiff_t stride, int16_t* block);
void wmv2_idct8x4_add(uint8_t* dst, ptrdiff_t stride, int16_t* block);
void wmv2_idct4x8_add(uint8_t* dst, ptrdiff_t stride, int16_t* block);
// The 8x8 transform alone, in place.
void wmv2_idct8x8(int16_t* block);

// The 8x8 operations above run the fastest kernels the CPU has (SSE2 or
// AVX2 on x86-64); every level gives the same results as the plain one.
enum class Wmv2IdctLevel { Plain, Sse2, Avx2 };
struct Wmv2IdctKernels {
  void (*idct)(int16_t* block);
  void (*put)(uint8_t* dst, ptrdiff_t stride, int16_t* block);
  void (*add)(uint8_t* dst, ptrdiff_t stride, int16_t* block);
};
// The kernels of one level; false when this build or CPU lacks it.
bool wmv2_idct_kernels(Wmv2IdctLevel level, Wmv2IdctKernels& out);
void wmv2_idct8x8_reference(int16_t* block);
void wmv2_idct_put_reference(uint8_t* dst, ptrdiff_t stride, int16_t* block);
void wmv2_idct_add_reference(uint8_t* dst, ptrdiff_t stride, int16_t* block);

// [SECTION] Motion compensation.
// Half-sample bilinear block: fx, fy in {0, 1}. With `no_rounding` the
// averages round down by one step ((a+b)>>1, (a+b+c+d+1)>>2).
void interpolate_halfpel_block(uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                               int fx, int fy, int w, int h, bool no_rounding);
// One 8x8 luma block of the four-tap filtered prediction, mode 0..7.
// `src` needs one sample of context to the left and above and two to the
// right and below.
void mspel_block(int mode, uint8_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride);

// [SECTION] Deblocking (H.263 Annex J edge filter), 8 samples along the edge.
// Horizontal edge: between row p[-stride] and row p[0], filtered vertically.
void wmv2_deblock_horizontal_edge(uint8_t* p, ptrdiff_t stride, int qscale);
// Vertical edge: between column p[-1] and column p[0], filtered horizontally.
void wmv2_deblock_vertical_edge(uint8_t* p, ptrdiff_t stride, int qscale);
// The plain sample-by-sample filters the two above (SSE2 on x86-64) are
// tested against.
void wmv2_deblock_horizontal_edge_reference(uint8_t* p, ptrdiff_t stride, int qscale);
void wmv2_deblock_vertical_edge_reference(uint8_t* p, ptrdiff_t stride, int qscale);

}  // namespace wmv
