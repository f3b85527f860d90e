/*
 * Converts planar YUV pictures to RGBA bytes, scaling by nearest neighbour on the way. The picture
 * function picks a source row for each target row and hands it to a row kernel: plain, SSE2 or
 * AVX2, chosen by the caller's kernel argument and what the CPU offers. The vector kernels compute
 * the same integers as the scalar pixel code, which also finishes the pixels that do not fill a
 * vector step. Kernels do not clamp chroma positions, so the picture function gives them only as
 * many pixels as the chroma row covers, or rows it has gathered itself.
 */
#include "subsystem/resources/videoplayer/yuv_convert.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELK_YUV_X86 1
#endif

// Index
//   [SECTION] plain      the reference pixel and rows
//   [SECTION] sse2       16 pixels a step in 16-bit lanes
//   [SECTION] avx2       32 pixels a step, picked at run time
//   [SECTION] picture    rows, scaling and dispatch

namespace velk {

namespace {

// A row kernel converts `n` pixels; "half" rows take chroma sample i >> 1 for
// pixel i, "full" rows take chroma sample i.
using RowFn = void (*)(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::size_t n,
                       std::uint8_t* out, bool raise16);

// [SECTION] plain

inline std::uint8_t clamp_u8(std::int32_t value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Fixed-point BT.601 scaled by 256, with 128 added to round before the shift. Luma 235 with
// neutral chroma gives c = 219 and (65262 + 128) >> 8 = 255; luma 255 gives 278, which the clamp
// cuts to 255.
inline void pixel(std::uint8_t y, std::uint8_t u, std::uint8_t v, bool raise16, std::uint8_t* out) {
  // Raising matters when chroma is strong: y = 0, v = 255 gives red 184 as it stands, but 203 once
  // luma is lifted to 16.
  const std::int32_t c = std::int32_t{raise16 ? std::max<std::uint8_t>(y, 16) : y} - 16;
  const std::int32_t d = std::int32_t{u} - 128;
  const std::int32_t e = std::int32_t{v} - 128;
  out[0] = clamp_u8((298 * c + 409 * e + 128) >> 8);
  out[1] = clamp_u8((298 * c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clamp_u8((298 * c + 516 * d + 128) >> 8);
  out[3] = 255;
}

void plain_half(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::size_t n,
                std::uint8_t* out, bool raise16) {
  // For odd n the last pixel has a chroma sample to itself, so u and v need (n + 1) / 2 samples.
  for (std::size_t i = 0; i < n; ++i) pixel(y[i], u[i >> 1], v[i >> 1], raise16, out + i * 4);
}

void plain_full(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::size_t n,
                std::uint8_t* out, bool raise16) {
  for (std::size_t i = 0; i < n; ++i) pixel(y[i], u[i], v[i], raise16, out + i * 4);
}

#ifdef VELK_YUV_X86

// [SECTION] sse2

// R, G, B of 8 pixels in 16-bit lanes from C (luma - 16) and the pixels' D, E.
struct Rgb16 {
  __m128i r, g, b;
};

// 298 * 239 does not fit a signed 16-bit lane, so multiples of 256 are taken out of the factors:
// 298 = 256 + 42, 409 = 256 + 153, -208 = -256 + 48, 516 = 512 + 4. Such a multiple passes through
// >> 8 without a remainder, so the whole parts are added after the shift and the result equals
// that of pixel() before its clamp.
inline Rgb16 sse2_rgb(__m128i c, __m128i d, __m128i e) {
  const __m128i t = _mm_add_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(42)), _mm_set1_epi16(128));
  // The largest sum here is 42 * 239 + 153 * 127 + 128 = 29597, within the 32767 a lane holds. For
  // c = 65, e = 112 it is 19994, which shifts to 78; added to c + e = 177 that makes 255.
  const __m128i r_frac = _mm_add_epi16(t, _mm_mullo_epi16(e, _mm_set1_epi16(153)));
  const __m128i g_frac = _mm_add_epi16(
      t, _mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(-100)), _mm_mullo_epi16(e, _mm_set1_epi16(48))));
  const __m128i b_frac = _mm_add_epi16(t, _mm_slli_epi16(d, 2));
  return {_mm_add_epi16(_mm_add_epi16(c, e), _mm_srai_epi16(r_frac, 8)),
          _mm_add_epi16(_mm_sub_epi16(c, e), _mm_srai_epi16(g_frac, 8)),
          _mm_add_epi16(_mm_add_epi16(c, _mm_slli_epi16(d, 1)), _mm_srai_epi16(b_frac, 8))};
}

// Saturates two halves of 8 pixels to bytes and stores 16 RGBA pixels.
inline void sse2_store(const Rgb16& lo, const Rgb16& hi, std::uint8_t* out) {
  // Unsigned saturation does the work of clamp_u8: 278 becomes 255 and negative values become 0.
  const __m128i r = _mm_packus_epi16(lo.r, hi.r);
  const __m128i g = _mm_packus_epi16(lo.g, hi.g);
  const __m128i b = _mm_packus_epi16(lo.b, hi.b);
  const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
  const __m128i ba_lo = _mm_unpacklo_epi8(b, a), ba_hi = _mm_unpackhi_epi8(b, a);
  // Joining the RG and BA byte pairs as 16-bit units gives R, G, B, A in memory order, four pixels
  // a store.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(rg_lo, ba_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(rg_lo, ba_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(rg_hi, ba_hi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(rg_hi, ba_hi));
}

inline __m128i sse2_luma(const std::uint8_t* y, bool raise16) {
  __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  // An unsigned maximum, as bytes from 128 up would count as negative in a signed one.
  if (raise16) luma = _mm_max_epu8(luma, _mm_set1_epi8(16));
  return luma;
}

void sse2_half(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::size_t n,
               std::uint8_t* out, bool raise16) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k16 = _mm_set1_epi16(16), k128 = _mm_set1_epi16(128);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i luma = sse2_luma(y + i, raise16);
    const __m128i c_lo = _mm_sub_epi16(_mm_unpacklo_epi8(luma, zero), k16);
    const __m128i c_hi = _mm_sub_epi16(_mm_unpackhi_epi8(luma, zero), k16);
    // Eight chroma bytes cover 16 pixels, and loadl reads exactly eight, so the load does not run
    // past the samples these pixels use.
    const __m128i d8 = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i / 2)), zero), k128);
    const __m128i e8 = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i / 2)), zero), k128);
    // Unpacking d8 with itself doubles each sample: lanes 0 to 3 serve pixels 0 to 7, lanes 4 to 7
    // serve pixels 8 to 15.
    const Rgb16 lo = sse2_rgb(c_lo, _mm_unpacklo_epi16(d8, d8), _mm_unpacklo_epi16(e8, e8));
    const Rgb16 hi = sse2_rgb(c_hi, _mm_unpackhi_epi16(d8, d8), _mm_unpackhi_epi16(e8, e8));
    sse2_store(lo, hi, out + i * 4);
  }
  // i is a multiple of 16 here, so i >> 1 goes on where the vector steps stopped. With n = 37 the
  // loop above takes 32 pixels and this one the last 5, on chroma samples 16 to 18.
  for (; i < n; ++i) pixel(y[i], u[i >> 1], v[i >> 1], raise16, out + i * 4);
}

void sse2_full(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::size_t n,
               std::uint8_t* out, bool raise16) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k16 = _mm_set1_epi16(16), k128 = _mm_set1_epi16(128);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i luma = sse2_luma(y + i, raise16);
    const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    // Each pixel has its own chroma, so the three planes are widened alike and nothing is doubled.
    const Rgb16 lo = sse2_rgb(_mm_sub_epi16(_mm_unpacklo_epi8(luma, zero), k16),
                              _mm_sub_epi16(_mm_unpacklo_epi8(cb, zero), k128),
                              _mm_sub_epi16(_mm_unpacklo_epi8(cr, zero), k128));
    const Rgb16 hi = sse2_rgb(_mm_sub_epi16(_mm_unpackhi_epi8(luma, zero), k16),
                              _mm_sub_epi16(_mm_unpackhi_epi8(cb, zero), k128),
                              _mm_sub_epi16(_mm_unpackhi_epi8(cr, zero), k128));
    sse2_store(lo, hi, out + i * 4);
  }
  for (; i < n; ++i) pixel(y[i], u[i], v[i], raise16, out + i * 4);
}

// [SECTION] avx2

struct Rgb16x16 {
  __m256i r, g, b;
};

// The same split as in sse2_rgb, over 16 lanes. The target attribute lets the function use AVX2 in
// a build for older CPUs, so it must not be reached before the CPU was asked; rows_for does that.
__attribute__((target("avx2"))) inline Rgb16x16 avx2_rgb(__m256i c, __m256i d, __m256i e) {
  const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(c, _mm256_set1_epi16(42)), _mm256_set1_epi16(128));
  const __m256i r_frac = _mm256_add_epi16(t, _mm256_mullo_epi16(e, _mm256_set1_epi16(153)));
  const __m256i g_frac = _mm256_add_epi16(t, _mm256_add_epi16(_mm256_mullo_epi16(d, _mm256_set1_epi16(-100)),
                                                              _mm256_mullo_epi16(e, _mm256_set1_epi16(48))));
  const __m256i b_frac = _mm256_add_epi16(t, _mm256_slli_epi16(d, 2));
  return {_mm256_add_epi16(_mm256_add_epi16(c, e), _mm256_srai_epi16(r_frac, 8)),
          _mm256_add_epi16(_mm256_sub_epi16(c, e), _mm256_srai_epi16(g_frac, 8)),
          _mm256_add_epi16(_mm256_add_epi16(c, _mm256_slli_epi16(d, 1)), _mm256_srai_epi16(b_frac, 8))};
}

// Pixels 0-15 in `a`, 16-31 in `b` (16-bit lanes in order): 32 RGBA pixels.
// The in-lane packs and unpacks leave the 128-bit halves crossed; the two
// permutes at the end put them back in order.
__attribute__((target("avx2"))) inline void avx2_store(const Rgb16x16& a, const Rgb16x16& b,
                                                       std::uint8_t* out) {
  const __m256i r = _mm256_packus_epi16(a.r, b.r);  // [r0-7 r16-23 | r8-15 r24-31]
  const __m256i g = _mm256_packus_epi16(a.g, b.g);
  const __m256i bl = _mm256_packus_epi16(a.b, b.b);
  const __m256i al = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i rg_lo = _mm256_unpacklo_epi8(r, g);  // [px0-7 | px8-15]
  const __m256i rg_hi = _mm256_unpackhi_epi8(r, g);  // [px16-23 | px24-31]
  const __m256i ba_lo = _mm256_unpacklo_epi8(bl, al);
  const __m256i ba_hi = _mm256_unpackhi_epi8(bl, al);
  const __m256i p0 = _mm256_unpacklo_epi16(rg_lo, ba_lo);  // [px0-3 | px8-11]
  const __m256i p1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);  // [px4-7 | px12-15]
  const __m256i p2 = _mm256_unpacklo_epi16(rg_hi, ba_hi);  // [px16-19 | px24-27]
  const __m256i p3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);  // [px20-23 | px28-31]
  // 0x20 joins the two low halves, pixels 0-3 and 4-7; 0x31 joins the high halves, 8-11 and 12-15.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 96), _mm256_permute2x128_si256(p2, p3, 0x31));
}

__attribute__((target("avx2"))) inline __m256i avx2_c(const std::uint8_t* y, bool raise16) {
  __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  if (raise16) luma = _mm_max_epu8(luma, _mm_set1_epi8(16));
  // cvtepu8 widens across both 128-bit halves in order, unlike the in-lane unpacks, so lane k is
  // pixel k.
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(luma), _mm256_set1_epi16(16));
}

// Eight chroma samples, each repeated for two pixels, as 16 lanes minus 128.
__attribute__((target("avx2"))) inline __m256i avx2_chroma_pairs(const std::uint8_t* p) {
  const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(eight, eight)), _mm256_set1_epi16(128));
}

__attribute__((target("avx2"))) inline __m256i avx2_chroma(const std::uint8_t* p) {
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                          _mm256_set1_epi16(128));
}

__attribute__((target("avx2"))) void avx2_half(const std::uint8_t* y, const std::uint8_t* u,
                                               const std::uint8_t* v, std::size_t n, std::uint8_t* out,
                                               bool raise16) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Each half of the 32 pixels uses 16 luma and 8 chroma bytes, hence the + 16 beside the + 8
    // below.
    const Rgb16x16 a =
        avx2_rgb(avx2_c(y + i, raise16), avx2_chroma_pairs(u + i / 2), avx2_chroma_pairs(v + i / 2));
    const Rgb16x16 b = avx2_rgb(avx2_c(y + i + 16, raise16), avx2_chroma_pairs(u + i / 2 + 8),
                                avx2_chroma_pairs(v + i / 2 + 8));
    avx2_store(a, b, out + i * 4);
  }
  for (; i < n; ++i) pixel(y[i], u[i >> 1], v[i >> 1], raise16, out + i * 4);
}

__attribute__((target("avx2"))) void avx2_full(const std::uint8_t* y, const std::uint8_t* u,
                                               const std::uint8_t* v, std::size_t n, std::uint8_t* out,
                                               bool raise16) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const Rgb16x16 a = avx2_rgb(avx2_c(y + i, raise16), avx2_chroma(u + i), avx2_chroma(v + i));
    const Rgb16x16 b =
        avx2_rgb(avx2_c(y + i + 16, raise16), avx2_chroma(u + i + 16), avx2_chroma(v + i + 16));
    avx2_store(a, b, out + i * 4);
  }
  for (; i < n; ++i) pixel(y[i], u[i], v[i], raise16, out + i * 4);
}

#endif  // VELK_YUV_X86

struct Rows {
  RowFn half;
  RowFn full;
};

Rows rows_for(YuvKernel kernel) {
#ifdef VELK_YUV_X86
  // An AVX2 request on a CPU without it falls to the next line and gets the SSE2 rows.
  if (kernel == YuvKernel::Avx2 && yuv_kernel_supported(YuvKernel::Avx2)) return {avx2_half, avx2_full};
  if (kernel != YuvKernel::Plain) return {sse2_half, sse2_full};
#endif
  (void)kernel;
  return {plain_half, plain_full};
}

}  // namespace

// [SECTION] picture

bool yuv_kernel_supported(YuvKernel kernel) {
#ifdef VELK_YUV_X86
  if (kernel == YuvKernel::Avx2) return __builtin_cpu_supports("avx2");
  return true;
#else
  return kernel == YuvKernel::Plain;
#endif
}

YuvKernel best_yuv_kernel() {
  // Worked out once, on the first call; later calls return the stored value.
  static const YuvKernel best = yuv_kernel_supported(YuvKernel::Avx2)   ? YuvKernel::Avx2
                                : yuv_kernel_supported(YuvKernel::Sse2) ? YuvKernel::Sse2
                                                                        : YuvKernel::Plain;
  return best;
}

void yuv_to_rgba(const YuvPlanes& planes, LumaFloor floor, std::uint8_t* out, std::size_t out_stride,
                 std::uint32_t target_width, std::uint32_t target_height, YuvKernel kernel) {
  const Rows rows = rows_for(kernel);
  const bool raise16 = floor == LumaFloor::Raise16;
  const std::uint32_t sw = std::max<std::uint32_t>(1, planes.width);
  const std::uint32_t sh = std::max<std::uint32_t>(1, planes.height);
  const std::uint32_t cw = std::max<std::uint32_t>(1, planes.chroma_width);
  const std::uint32_t ch = std::max<std::uint32_t>(1, planes.chroma_height);
  const std::uint32_t tw = std::max<std::uint32_t>(1, target_width);
  const std::uint32_t th = std::max<std::uint32_t>(1, target_height);
  auto chroma_x = [&](std::uint32_t sx) { return std::min<std::uint32_t>(sx >> planes.shift_x, cw - 1); };

  // Columns: at the picture's own width with chroma every one or two pixels
  // the rows are converted in place; otherwise each row is first gathered.
  const bool same_width = tw == sw && planes.shift_x <= 1;
  std::size_t direct = 0;  // pixels the row kernel takes; the rest clamp their chroma
  std::vector<std::uint32_t> luma_x, chroma_xs;
  std::vector<std::uint8_t> gathered;
  if (same_width) {
    // The kernels would read past the chroma row here. A picture 5 wide with 2 chroma samples and
    // shift 1 gives min(5, 4) = 4, and pixel 4 is then done apart with sample 1.
    direct = std::min<std::size_t>(sw, std::size_t{cw} << planes.shift_x);
  } else {
    // The column maps are the same for every row, so they are built once.
    luma_x.resize(tw);
    chroma_xs.resize(tw);
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      // The product is taken in 64 bits, since tx * sw can outgrow 32. From 640 to 320 columns, tx
      // = 3 picks source column 6.
      const auto sx =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{tx} * sw / tw, sw - 1));
      luma_x[tx] = sx;
      chroma_xs[tx] = chroma_x(sx);
    }
    // One block for three rows of tw bytes: Y, then U, then V.
    gathered.resize(std::size_t{tw} * 3);
  }

  std::uint32_t previous_sy = 0;
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    const auto sy = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{ty} * sh / th, sh - 1));
    std::uint8_t* dst = out + std::size_t{ty} * out_stride;
    // The test ty > 0 is needed because previous_sy starts at 0, which row 0 would match with
    // nothing above it to copy. Two rows stretched to 4 give sy 0, 0, 1, 1, so rows 1 and 3 are
    // copies.
    if (ty > 0 && sy == previous_sy) {  // the same source row: the same pixels
      std::memcpy(dst, dst - out_stride, std::size_t{tw} * 4);
      continue;
    }
    previous_sy = sy;
    const std::uint32_t cy = std::min<std::uint32_t>(sy >> planes.shift_y, ch - 1);
    const std::uint8_t* y_row = planes.y + std::size_t{sy} * planes.y_stride;
    const std::uint8_t* u_row = planes.u + std::size_t{cy} * planes.u_stride;
    const std::uint8_t* v_row = planes.v + std::size_t{cy} * planes.v_stride;
    if (same_width) {
      (planes.shift_x == 1 ? rows.half : rows.full)(y_row, u_row, v_row, direct, dst, raise16);
      for (std::size_t x = direct; x < sw; ++x) {
        const std::uint32_t c = chroma_x(static_cast<std::uint32_t>(x));
        pixel(y_row[x], u_row[c], v_row[c], raise16, dst + x * 4);
      }
      continue;
    }
    std::uint8_t* gy = gathered.data();
    std::uint8_t* gu = gy + tw;
    std::uint8_t* gv = gu + tw;
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      gy[tx] = y_row[luma_x[tx]];
      gu[tx] = u_row[chroma_xs[tx]];
      gv[tx] = v_row[chroma_xs[tx]];
    }
    // Chroma was picked for each target pixel, so the full kernel fits whatever shift_x is.
    rows.full(gy, gu, gv, tw, dst, raise16);
  }
}

}  // namespace velk
