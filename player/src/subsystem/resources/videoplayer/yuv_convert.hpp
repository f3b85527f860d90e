// Planar YCbCr (4:2:0, 4:2:2, 4:4:4) to RGBA8 with the integer BT.601
// limited-range matrix and nearest-neighbour scaling, in one pass over the
// target:
//   R = clamp((298 C + 409 E + 128) >> 8)
//   G = clamp((298 C - 100 D - 208 E + 128) >> 8)
//   B = clamp((298 C + 516 D + 128) >> 8),  A = 255
// with D = Cb - 128, E = Cr - 128 and C = Y - 16 (WMV pictures) or
// max(Y, 16) - 16 (MPEG pictures, whose luma below 16 is raised to 16).
//
// Three kernels compute the same bytes: `Plain` (the reference), `Sse2` (the
// x86-64 baseline) and `Avx2` (picked at run time when the CPU has it). The
// SIMD kernels work in 16-bit lanes: with 298 = 256 + 42, 409 = 256 + 153,
// -208 = -256 + 48 and 516 = 512 + 4 every product that is shifted stays
// within 16 bits, and the whole multiples of 256 pass the shift unchanged, so
// the results equal the 32-bit formula bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk {

// One planar picture: the luma plane and two chroma planes of
// chroma_width x chroma_height samples, each with its own row stride.
struct YuvPlanes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;  // Cb
  const std::uint8_t* v = nullptr;  // Cr
  std::size_t y_stride = 0;
  std::size_t u_stride = 0;
  std::size_t v_stride = 0;
  std::uint32_t width = 0;  // luma size, each at least 1
  std::uint32_t height = 0;
  std::uint32_t chroma_width = 0;  // each at least 1; indexes are clamped to it
  std::uint32_t chroma_height = 0;
  std::uint8_t shift_x = 1;  // luma column >> shift_x = chroma column (4:2:0 and 4:2:2: 1)
  std::uint8_t shift_y = 1;  // luma row >> shift_y = chroma row (4:2:0: 1)
};

enum class LumaFloor : std::uint8_t {
  None,     // C = Y - 16
  Raise16,  // C = max(Y, 16) - 16
};

enum class YuvKernel : std::uint8_t { Plain, Sse2, Avx2 };

// The fastest kernel this CPU runs.
YuvKernel best_yuv_kernel();
// Whether this CPU runs `kernel`.
bool yuv_kernel_supported(YuvKernel kernel);

// Writes target_width x target_height RGBA8 pixels (each side 0 taken as 1) to
// `out`, rows `out_stride` bytes apart. Target pixel (tx, ty) shows source
// pixel (min(tx sw / tw, sw - 1), min(ty sh / th, sh - 1)) with the chroma
// sample (min(sx >> shift_x, chroma_width - 1), min(sy >> shift_y,
// chroma_height - 1)). The planes must hold every sample those indexes reach.
void yuv_to_rgba(const YuvPlanes& planes, LumaFloor floor, std::uint8_t* out, std::size_t out_stride,
                 std::uint32_t target_width, std::uint32_t target_height,
                 YuvKernel kernel = best_yuv_kernel());

}  // namespace velk
