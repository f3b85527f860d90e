/*
 * Forms motion-compensated predictions at half-sample offsets and writes or adds 8x8 residual
 * blocks, clamped to 0..255. predict_block sends 8- and 16-wide blocks whose height divides by 4
 * through a table of function pointers, filled on first use according to the CPU; other sizes take
 * the baseline path, which falls back to plain loops for widths it has no vector form for. The
 * vector paths reproduce the rounding of the plain loops bit for bit, so a change to one must be
 * made in the others. Apart from that constant table and the cached CPU test, calls share no
 * state.
 */
#include "video/videodsp.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
// Set by architecture, not by compiler flags: the AVX2 functions are compiled through a target
// attribute, so the same binary runs on CPUs without AVX2 as long as cpu_has_avx2 is asked first.
#define QO_MPEG2_AVX2 1
#endif

namespace qo_mpeg2::dsp {
namespace {

inline std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

#if defined(__SSE2__)
// Touches exactly 8 or 16 bytes, with no alignment needed. The 8-byte form zeroes the upper half,
// so full-width arithmetic can run on it and store drops the rest.
inline __m128i load(const std::uint8_t* p, int w) {
  return w == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                 : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void store(std::uint8_t* p, __m128i v, int w) {
  if (w == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  }
}

// (a + b + c + d + 2) >> 2 on 16 bytes, in 16-bit lanes.
inline __m128i avg4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  // Widening comes first because a sum can reach 4 * 255 + 2 = 1022, which overflows a byte but
  // fits a 16-bit lane.
  __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z)),
                             _mm_add_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(d, z)));
  __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)),
                             _mm_add_epi16(_mm_unpackhi_epi8(c, z), _mm_unpackhi_epi8(d, z)));
  lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
  hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
  return _mm_packus_epi16(lo, hi);
}

template <int W>
void predict_sse2(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* src, std::ptrdiff_t ss, int h,
                  int hx, int hy, bool average) {
  for (int y = 0; y < h; ++y) {
    __m128i v;
    const std::uint8_t* s = src + y * ss;
    if (!hx && !hy) {
      v = load(s, W);
    } else if (hx && !hy) {
      // The byte average computes (a + b + 1) >> 1, the same rounding as the plain form.
      v = _mm_avg_epu8(load(s, W), load(s + 1, W));
    } else if (!hx) {
      v = _mm_avg_epu8(load(s, W), load(s + ss, W));
    } else {
      // Chained byte averages would round up twice: for 0, 1, 0, 0 they give 1, while (1 + 2) >> 2
      // is 0. Hence the widened sum.
      v = avg4(load(s, W), load(s + 1, W), load(s + ss, W), load(s + ss + 1, W));
    }
    std::uint8_t* d = dst + y * ds;
    // Averaging comes after interpolation and is rounded separately, so dst must already hold the
    // first prediction.
    if (average) v = _mm_avg_epu8(v, load(d, W));
    store(d, v, W);
  }
}
#endif

#if defined(QO_MPEG2_AVX2)
#define QO_AVX2 __attribute__((target("avx2")))

// (a + b + c + d + 2) >> 2 in 8-bit lanes: the rounded average of the two rounded pair
// averages, less one where both pair averages rounded up a half and their own average
// rounded up again (exact for every input).
QO_AVX2 __attribute__((always_inline)) inline __m256i avg4_u8(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_avg_epu8(a, b), cd = _mm256_avg_epu8(c, d);
  // Just the low bit of each byte matters here. For 0, 1, 0, 0: ab = 1, cd = 0, their average is
  // 1, the bit is set and the result is 0. For 0, 1, 0, 1: ab = cd = 1, the bit is clear and the
  // result stays 1.
  const __m256i odd = _mm256_and_si256(_mm256_or_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)),
                                       _mm256_xor_si256(ab, cd));
  return _mm256_sub_epi8(_mm256_avg_epu8(ab, cd), _mm256_and_si256(odd, _mm256_set1_epi8(1)));
}

// Rows of a W-wide block, R = 32 / W of them per vector: two rows of 16 or four rows of 8.
template <int W>
QO_AVX2 __attribute__((always_inline)) inline __m256i load_rows(const std::uint8_t* p,
                                                                std::ptrdiff_t stride) {
  if constexpr (W == 16) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride)), 1);
  } else {
    auto row = [&](int i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i * stride)); };
    // The 64-bit quarters hold rows 0 to 3 from low to high, the order store_rows relies on.
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(row(0), row(1))),
                                   _mm_unpacklo_epi64(row(2), row(3)), 1);
  }
}

// Inverse of load_rows: puts each part of the vector back on its row, writing W bytes per row and
// leaving the bytes between rows alone.
template <int W>
QO_AVX2 __attribute__((always_inline)) inline void store_rows(std::uint8_t* p, std::ptrdiff_t stride,
                                                              __m256i v) {
  const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  if constexpr (W == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + stride), hi);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + stride), _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * stride), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 3 * stride), _mm_unpackhi_epi64(hi, hi));
  }
}

// Needs h to be a multiple of kRows, since each pass loads and stores a whole group; a remainder
// would run past the block. The offsets are template arguments, so the loop carries no branches on
// them.
template <int W, int Hx, int Hy, bool Average>
QO_AVX2 void predict_avx2_impl(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* src,
                               std::ptrdiff_t ss, int h) {
  constexpr int kRows = 32 / W;
  if constexpr (!Hx && !Hy && !Average) {
    // A whole-sample copy: row by row, without gathering rows into a vector.
    for (int y = 0; y < h; ++y) std::memcpy(dst + y * ds, src + y * ss, W);
    return;
  }
  for (int y = 0; y < h; y += kRows) {
    const std::uint8_t* s = src + y * ss;
    __m256i v = load_rows<W>(s, ss);
    if constexpr (Hx && Hy) {
      // Groups loaded from s + ss overlap the current one by all but one row: for W = 16, v has
      // rows y and y + 1 and the lower group y + 1 and y + 2. In total h + 1 source rows are read.
      v = avg4_u8(v, load_rows<W>(s + 1, ss), load_rows<W>(s + ss, ss), load_rows<W>(s + ss + 1, ss));
    } else if constexpr (Hx) {
      v = _mm256_avg_epu8(v, load_rows<W>(s + 1, ss));
    } else if constexpr (Hy) {
      v = _mm256_avg_epu8(v, load_rows<W>(s + ss, ss));
    }
    std::uint8_t* d = dst + y * ds;
    if constexpr (Average) v = _mm256_avg_epu8(v, load_rows<W>(d, ds));
    store_rows<W>(d, ds, v);
  }
}

// [w == 16][hx][hy][average]
template <int W>
constexpr PredictFn kPredictAvx2[2][2][2] = {
    {{predict_avx2_impl<W, 0, 0, false>, predict_avx2_impl<W, 0, 0, true>},
     {predict_avx2_impl<W, 0, 1, false>, predict_avx2_impl<W, 0, 1, true>}},
    {{predict_avx2_impl<W, 1, 0, false>, predict_avx2_impl<W, 1, 0, true>},
     {predict_avx2_impl<W, 1, 1, false>, predict_avx2_impl<W, 1, 1, true>}}};
#undef QO_AVX2
#endif

bool cpu_has_avx2() {
#if defined(QO_MPEG2_AVX2)
  // The static is initialised once, so later calls just read the stored answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

bool predict_block_avx2(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* src, std::ptrdiff_t ss,
                        int w, int h, int hx, int hy, bool average) {
#if defined(QO_MPEG2_AVX2)
  // The width test must come before the modulo: 32 / w would be zero for widths above 32, and a
  // width of 0 would divide by zero.
  if (!cpu_has_avx2() || (w != 8 && w != 16) || h % (32 / w) != 0) return false;
  const PredictFn fn = (w == 16 ? kPredictAvx2<16> : kPredictAvx2<8>)[hx & 1][hy & 1][average ? 1 : 0];
  fn(dst, ds, src, ss, h);
  return true;
#else
  (void)dst, (void)ds, (void)src, (void)ss, (void)w, (void)h, (void)hx, (void)hy, (void)average;
  return false;
#endif
}

// Defines the results the vector forms must match. The extra column or row is read just when hx or
// hy asks for it, so a whole-sample block stays within w x h samples.
void predict_block_reference(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* src, std::ptrdiff_t ss,
                             int w, int h, int hx, int hy, bool average) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* s = src + y * ss + x;
      int p;
      if (!hx && !hy) {
        p = s[0];
      } else if (hx && !hy) {
        p = (s[0] + s[1] + 1) >> 1;
      } else if (!hx) {
        p = (s[0] + s[ss] + 1) >> 1;
      } else {
        p = (s[0] + s[1] + s[ss] + s[ss + 1] + 2) >> 2;
      }
      std::uint8_t& d = dst[y * ds + x];
      // The second average rounds up as well: d = 10 and p = 13 give 24 >> 1 = 12.
      d = static_cast<std::uint8_t>(average ? (d + p + 1) >> 1 : p);
    }
  }
}

void predict_block_baseline(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* src, std::ptrdiff_t ss,
                            int w, int h, int hx, int hy, bool average) {
#if defined(__SSE2__)
  if (w == 16) return predict_sse2<16>(dst, ds, src, ss, h, hx, hy, average);
  if (w == 8) return predict_sse2<8>(dst, ds, src, ss, h, hx, hy, average);
#endif
  predict_block_reference(dst, ds, src, ss, w, h, hx, hy, average);
}

void predict_block(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* src, std::ptrdiff_t ss, int w,
                   int h, int hx, int hy, bool average) {
  // A multiple of 4 suits both row groupings, 2 rows of 16 and 4 rows of 8, so one test covers
  // every kernel in the table. An 8x2 block goes to the baseline instead.
  if ((w == 8 || w == 16) && h % 4 == 0) {
    predict_kernels()[predict_index(w, hx, hy, average)](dst, ds, src, ss, h);
    return;
  }
  predict_block_baseline(dst, ds, src, ss, w, h, hx, hy, average);
}

namespace {

// Gives the baseline the PredictFn signature by fixing width, offsets and averaging, so it can
// stand in the same table as the AVX2 kernels.
template <int W, int Hx, int Hy, bool Average>
void predict_baseline_fixed(std::uint8_t* dst, std::ptrdiff_t ds, const std::uint8_t* src, std::ptrdiff_t ss,
                            int h) {
  predict_block_baseline(dst, ds, src, ss, W, h, Hx, Hy, Average);
}

template <int W>
constexpr PredictFn kPredictBaseline[2][2][2] = {
    {{predict_baseline_fixed<W, 0, 0, false>, predict_baseline_fixed<W, 0, 0, true>},
     {predict_baseline_fixed<W, 0, 1, false>, predict_baseline_fixed<W, 0, 1, true>}},
    {{predict_baseline_fixed<W, 1, 0, false>, predict_baseline_fixed<W, 1, 0, true>},
     {predict_baseline_fixed<W, 1, 1, false>, predict_baseline_fixed<W, 1, 1, true>}}};

PredictKernels make_predict_kernels() {
  PredictKernels k{};
  const bool avx2 = cpu_has_avx2();
  // The loops visit 2 * 2 * 2 * 2 combinations and predict_index maps each to its own slot, so no
  // null pointer remains. For example w = 16, hx = 1, hy = 0, averaging gives 8 | 4 | 0 | 1 = 13.
  for (int w : {8, 16})
    for (int hx = 0; hx < 2; ++hx)
      for (int hy = 0; hy < 2; ++hy)
        for (int avg = 0; avg < 2; ++avg) {
          const auto& base = w == 16 ? kPredictBaseline<16> : kPredictBaseline<8>;
          PredictFn fn = base[hx][hy][avg];
#if defined(QO_MPEG2_AVX2)
          if (avx2) fn = (w == 16 ? kPredictAvx2<16> : kPredictAvx2<8>)[hx][hy][avg];
#endif
          k[static_cast<std::size_t>(predict_index(w, hx, hy, avg != 0))] = fn;
        }
  (void)avx2;
  return k;
}

}  // namespace

const PredictKernels& predict_kernels() {
  static const PredictKernels kernels = make_predict_kernels();  // by the running CPU, once
  return kernels;
}

// Clamps each coordinate separately, so a block wholly outside the plane still gets edge samples.
// With x = -3, columns 0 to 3 of buf repeat plane column 0 and column 4 takes column 1. pw and ph
// must be at least 1, or the clamp bounds cross.
void extend_edges(std::uint8_t* buf, std::ptrdiff_t bs, const std::uint8_t* plane, std::ptrdiff_t ps, int pw,
                  int ph, int x, int y, int w, int h) {
  for (int j = 0; j < h; ++j) {
    const int sy = std::clamp(y + j, 0, ph - 1);
    const std::uint8_t* row = plane + sy * ps;
    for (int i = 0; i < w; ++i) buf[j * bs + i] = row[std::clamp(x + i, 0, pw - 1)];
  }
}

void put_block_reference(const std::int16_t* b, std::uint8_t* dst, std::ptrdiff_t stride) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = clamp255(b[8 * y + x]);
}

// The sum is formed in int, so it cannot wrap before the clamp.
void add_block_reference(const std::int16_t* b, std::uint8_t* dst, std::ptrdiff_t stride) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = clamp255(dst[y * stride + x] + b[8 * y + x]);
}

void put_block(const std::int16_t* b, std::uint8_t* dst, std::ptrdiff_t stride) {
#if defined(__SSE2__)
  for (int y = 0; y < 8; y += 2) {
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * y));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * y + 8));
    // The pack saturates signed 16-bit values to 0..255, which is the clamp itself: -5 becomes 0
    // and 300 becomes 255. One pack serves two rows.
    const __m128i p = _mm_packus_epi16(r0, r1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), p);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (y + 1) * stride), _mm_srli_si128(p, 8));
  }
#else
  put_block_reference(b, dst, stride);
#endif
}

// One clamp is enough because all 64 samples are equal.
void put_flat(int v, std::uint8_t* dst, std::ptrdiff_t stride) {
  const std::uint8_t c = clamp255(v);
  for (int y = 0; y < 8; ++y) std::memset(dst + y * stride, c, 8);
}

void add_flat(int v, std::uint8_t* dst, std::ptrdiff_t stride) {
#if defined(__SSE2__)
  // v is a 16-bit transform output: the saturating add and the pack clamp as add_block does.
  const __m128i z = _mm_setzero_si128(), r = _mm_set1_epi16(static_cast<std::int16_t>(v));
  for (int y = 0; y < 8; ++y) {
    std::uint8_t* d = dst + y * stride;
    const __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), z);
    // Packing against zero fills an upper half that the 8-byte store ignores.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(_mm_adds_epi16(s, r), z));
  }
#else
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) dst[y * stride + x] = clamp255(dst[y * stride + x] + v);
#endif
}

void add_block(const std::int16_t* b, std::uint8_t* dst, std::ptrdiff_t stride) {
#if defined(__SSE2__)
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 8 * y));
    const __m128i d =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst + y * stride)), z);
    // The add must saturate: 255 + 32767 would wrap to a negative number and clamp to 0, whereas
    // saturated it stays 32767 and packs to 255, as in the plain form.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), _mm_packus_epi16(_mm_adds_epi16(d, r), z));
  }
#else
  add_block_reference(b, dst, stride);
#endif
}

}  // namespace qo_mpeg2::dsp
