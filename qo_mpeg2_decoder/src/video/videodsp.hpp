// Pixel kernels of MPEG-1/2 reconstruction (ISO/IEC 13818-2 7.6.4, 7.6.7, 7.6.8):
// half-sample interpolation of a prediction block, averaging of a second prediction,
// edge extension of reference blocks, and writing / adding IDCT output with clamping.
//
// Each kernel has a plain `_reference` form; the unsuffixed form is the one the decoder
// uses (AVX2 or SSE2 where available) and a test checks they all give the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qo_mpeg2::dsp {

// Forms a w x h prediction (w is 8 or 16) from `src` at half-sample offsets (hx, hy),
// reading (w + hx) x (h + hy) source samples. With `average` the result is averaged
// into `dst` as (p + q + 1) >> 1; otherwise it is stored.
void predict_block(std::uint8_t* dst, std::ptrdiff_t dst_stride, const std::uint8_t* src,
                   std::ptrdiff_t src_stride, int w, int h, int hx, int hy, bool average);
// The SSE2 form (plain without SSE2), and the AVX2 form: false (nothing written) when the
// CPU or the build has no AVX2, or for a height that is not a whole number of its row
// groups (2 rows of 16, 4 rows of 8); predict_block uses it when it can.
void predict_block_baseline(std::uint8_t* dst, std::ptrdiff_t dst_stride, const std::uint8_t* src,
                            std::ptrdiff_t src_stride, int w, int h, int hx, int hy, bool average);
bool predict_block_avx2(std::uint8_t* dst, std::ptrdiff_t dst_stride, const std::uint8_t* src,
                        std::ptrdiff_t src_stride, int w, int h, int hx, int hy, bool average);
void predict_block_reference(std::uint8_t* dst, std::ptrdiff_t dst_stride, const std::uint8_t* src,
                             std::ptrdiff_t src_stride, int w, int h, int hx, int hy, bool average);

// The prediction kernels for heights that are a multiple of 4, one per (w, hx, hy,
// average) at predict_index: the AVX2 forms when the running CPU has AVX2 (picked once),
// the baseline otherwise. A kernel takes (dst, dst_stride, src, src_stride, h).
using PredictFn = void (*)(std::uint8_t*, std::ptrdiff_t, const std::uint8_t*, std::ptrdiff_t, int);
using PredictKernels = std::array<PredictFn, 16>;
const PredictKernels& predict_kernels();
constexpr int predict_index(int w, int hx, int hy, bool average) {
  return (w == 16 ? 8 : 0) | (hx & 1) << 2 | (hy & 1) << 1 | (average ? 1 : 0);
}

// Copies the w x h block at (x, y) of a plane of plane_w x plane_h samples into `buf`
// (stride buf_stride), repeating the plane's edge samples for coordinates outside it.
void extend_edges(std::uint8_t* buf, std::ptrdiff_t buf_stride, const std::uint8_t* plane,
                  std::ptrdiff_t plane_stride, int plane_w, int plane_h, int x, int y, int w, int h);

// Writes an 8x8 IDCT output clamped to 0..255 / adds it to the prediction with clamping.
void put_block(const std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride);
void add_block(const std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride);
// The same for a flat block (all 64 values `v`), without the block.
void put_flat(int v, std::uint8_t* dst, std::ptrdiff_t stride);
void add_flat(int v, std::uint8_t* dst, std::ptrdiff_t stride);
void put_block_reference(const std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride);
void add_block_reference(const std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride);

}  // namespace qo_mpeg2::dsp
