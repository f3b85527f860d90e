// Vector versions of the WMV2 8x8 inverse transform and its fused pixel
// output, eight rows (then eight columns) at a time in 32-bit lanes: the
// same wrapping products, arithmetic shifts and 16-bit truncations as the
// plain row-by-row transform in wmv2_dsp.cpp, so the results are identical.
// One source serves two instruction sets: the SSE2 baseline of x86-64 and
// AVX2, chosen at run time.
#include <cstring>

#include "decoder/wmv2_dsp.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#define WMV2_SIMD 1
#endif

namespace wmv {

#if defined(WMV2_SIMD)

// The 32-byte vectors pass only between always-inlined helpers (no lambdas:
// a lambda is a call of its own, which an unoptimized build keeps), so no
// call boundary can pass them differently in the SSE2 and AVX2 versions; the build turns
// the compiler's note on that calling convention off for this file (gcc prints it whatever
// a diagnostic pragma says).

namespace {

typedef int16_t v8hi __attribute__((vector_size(16)));
typedef int32_t v8si __attribute__((vector_size(32)));
typedef uint32_t v8su __attribute__((vector_size(32)));

constexpr uint32_t W0 = 2048, W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

#define WMV2_INLINE inline __attribute__((always_inline))

WMV2_INLINE v8su widen(__m128i v) { return (v8su) __builtin_convertvector((v8hi)v, v8si); }
WMV2_INLINE __m128i narrow(v8su v) { return (__m128i) __builtin_convertvector((v8si)v, v8hi); }
WMV2_INLINE v8su sar(v8su v, int s) { return (v8su)((v8si)v >> s); }

// 8x8 transpose of 16-bit values in eight registers.
WMV2_INLINE void transpose(__m128i r[8]) {
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// The column pass scales the products down by 8 before the butterflies.
template <bool kColumn>
WMV2_INLINE v8su pre(v8su v, uint32_t round) {
  return kColumn ? sar(v + round, 3) : v;
}

// One pass over eight lines: r[k] holds input k of every line on entry and
// output k on exit. The row pass (kColumn false) rounds by 128 >> 8; the
// column pass prescales by >> 3 and rounds by 8192 >> 14.
template <bool kColumn>
WMV2_INLINE void pass(__m128i r[8]) {
  const v8su b0 = widen(r[0]), b1 = widen(r[1]), b2 = widen(r[2]), b3 = widen(r[3]);
  const v8su b4 = widen(r[4]), b5 = widen(r[5]), b6 = widen(r[6]), b7 = widen(r[7]);
  const v8su a1 = pre<kColumn>(W1 * b1 + W7 * b7, 4), a7 = pre<kColumn>(W7 * b1 - W1 * b7, 4);
  const v8su a5 = pre<kColumn>(W5 * b5 + W3 * b3, 4), a3 = pre<kColumn>(W3 * b5 - W5 * b3, 4);
  const v8su a2 = pre<kColumn>(W2 * b2 + W6 * b6, 4), a6 = pre<kColumn>(W6 * b2 - W2 * b6, 4);
  const v8su a0 = pre<kColumn>(W0 * b0 + W0 * b4, 0), a4 = pre<kColumn>(W0 * b0 - W0 * b4, 0);
  const v8su s1 = sar(181u * (a1 - a5 + a7 - a3) + 128u, 8);
  const v8su s2 = sar(181u * (a1 - a5 - a7 + a3) + 128u, 8);
  constexpr uint32_t round = kColumn ? 8192 : 128;
  constexpr int shift = kColumn ? 14 : 8;
  r[0] = narrow(sar(a0 + a2 + a1 + a5 + round, shift));
  r[1] = narrow(sar(a4 + a6 + s1 + round, shift));
  r[2] = narrow(sar(a4 - a6 + s2 + round, shift));
  r[3] = narrow(sar(a0 - a2 + a7 + a3 + round, shift));
  r[4] = narrow(sar(a0 - a2 - a7 - a3 + round, shift));
  r[5] = narrow(sar(a4 - a6 - s2 + round, shift));
  r[6] = narrow(sar(a4 + a6 - s1 + round, shift));
  r[7] = narrow(sar(a0 + a2 - a1 - a5 + round, shift));
}

// The transform of `block` into r[0..7] (row y in r[y]).
WMV2_INLINE void transform(const int16_t* block, __m128i r[8]) {
  for (int y = 0; y < 8; ++y) r[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * y));
  transpose(r);  // r[k]: coefficient k of every row
  pass<false>(r);
  transpose(r);  // r[y]: row y of the row pass
  pass<true>(r);
}

WMV2_INLINE void store(int16_t* block, const __m128i r[8]) {
  for (int y = 0; y < 8; ++y) _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * y), r[y]);
}

// clip(v) into eight samples.
WMV2_INLINE void put_row(uint8_t* dst, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
}
// clip(dst + v): a saturated 16-bit sum lies beyond 0..255 exactly when the
// true sum does, so the clamped result is exact.
WMV2_INLINE void add_row(uint8_t* dst, __m128i v) {
  const __m128i p =
      _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), _mm_setzero_si128());
  put_row(dst, _mm_adds_epi16(p, v));
}

WMV2_INLINE void idct_impl(int16_t* block) {
  __m128i r[8];
  transform(block, r);
  store(block, r);
}
WMV2_INLINE void put_impl(uint8_t* dst, ptrdiff_t stride, int16_t* block) {
  __m128i r[8];
  transform(block, r);
  store(block, r);
  for (int y = 0; y < 8; ++y) put_row(dst + y * stride, r[y]);
}
WMV2_INLINE void add_impl(uint8_t* dst, ptrdiff_t stride, int16_t* block) {
  __m128i r[8];
  transform(block, r);
  store(block, r);
  for (int y = 0; y < 8; ++y) add_row(dst + y * stride, r[y]);
}

#define WMV2_AVX2 __attribute__((target("avx2")))
WMV2_AVX2 void idct_avx2(int16_t* block) { idct_impl(block); }
WMV2_AVX2 void put_avx2(uint8_t* dst, ptrdiff_t stride, int16_t* block) { put_impl(dst, stride, block); }
WMV2_AVX2 void add_avx2(uint8_t* dst, ptrdiff_t stride, int16_t* block) { add_impl(dst, stride, block); }
void idct_sse2(int16_t* block) { idct_impl(block); }
void put_sse2(uint8_t* dst, ptrdiff_t stride, int16_t* block) { put_impl(dst, stride, block); }
void add_sse2(uint8_t* dst, ptrdiff_t stride, int16_t* block) { add_impl(dst, stride, block); }

struct Kernels {
  void (*idct)(int16_t*);
  void (*put)(uint8_t*, ptrdiff_t, int16_t*);
  void (*add)(uint8_t*, ptrdiff_t, int16_t*);
};

const Kernels& kernels() {
  static const Kernels k = __builtin_cpu_supports("avx2") ? Kernels{idct_avx2, put_avx2, add_avx2}
                                                          : Kernels{idct_sse2, put_sse2, add_sse2};
  return k;
}

}  // namespace

void wmv2_idct8x8(int16_t* block) { kernels().idct(block); }
void wmv2_idct_put(uint8_t* dst, ptrdiff_t stride, int16_t* block) { kernels().put(dst, stride, block); }
void wmv2_idct_add(uint8_t* dst, ptrdiff_t stride, int16_t* block) { kernels().add(dst, stride, block); }

bool wmv2_idct_kernels(Wmv2IdctLevel level, Wmv2IdctKernels& out) {
  switch (level) {
    case Wmv2IdctLevel::Plain:
      out = {wmv2_idct8x8_reference, wmv2_idct_put_reference, wmv2_idct_add_reference};
      return true;
    case Wmv2IdctLevel::Sse2:
      out = {idct_sse2, put_sse2, add_sse2};
      return true;
    case Wmv2IdctLevel::Avx2:
      if (!__builtin_cpu_supports("avx2")) return false;
      out = {idct_avx2, put_avx2, add_avx2};
      return true;
  }
  return false;
}

#else

void wmv2_idct8x8(int16_t* block) { wmv2_idct8x8_reference(block); }
void wmv2_idct_put(uint8_t* dst, ptrdiff_t stride, int16_t* block) {
  wmv2_idct_put_reference(dst, stride, block);
}
void wmv2_idct_add(uint8_t* dst, ptrdiff_t stride, int16_t* block) {
  wmv2_idct_add_reference(dst, stride, block);
}

bool wmv2_idct_kernels(Wmv2IdctLevel level, Wmv2IdctKernels& out) {
  if (level != Wmv2IdctLevel::Plain) return false;
  out = {wmv2_idct8x8_reference, wmv2_idct_put_reference, wmv2_idct_add_reference};
  return true;
}

#endif

}  // namespace wmv
