// SSE2 VC-1 motion compensation kernels (SMPTE 421M 8.3.6): the bicubic
// luma filters (one- and two-dimensional, with their direction-dependent
// rounding), the bilinear luma/chroma filter and the bidirectional average.
//
// Sample arithmetic stays in 16-bit lanes where the reference sums fit
// (every one-dimensional pass: at most 71 * 255); the second pass of the
// two-dimensional bicubic filter works on the rounded first-pass values and
// is summed in 32 bits (pmaddwd).
#include "decoder/vc1_mc_simd.hpp"

#if defined(WMV_VC1_SSE2)

#include <emmintrin.h>

#include <cstring>

namespace wmv::sse2 {

namespace {

constexpr int16_t kTaps[4][4] = {{0, 64, 0, 0}, {-4, 53, 18, -3}, {-1, 9, 9, -1}, {-3, 18, 53, -4}};
constexpr int kShift[4] = {0, 5, 1, 5};

inline __m128i widen8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline __m128i widen4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

inline void store8(uint8_t* p, __m128i v16) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v16, v16));
}

struct Taps {
  __m128i t0, t1, t2, t3;
  explicit Taps(int f)
      : t0(_mm_set1_epi16(kTaps[f][0])),
        t1(_mm_set1_epi16(kTaps[f][1])),
        t2(_mm_set1_epi16(kTaps[f][2])),
        t3(_mm_set1_epi16(kTaps[f][3])) {}
  __m128i apply(__m128i a, __m128i b, __m128i c, __m128i d) const {
    return _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, t0), _mm_mullo_epi16(b, t1)),
                         _mm_add_epi16(_mm_mullo_epi16(c, t2), _mm_mullo_epi16(d, t3)));
  }
};

void copy_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int size) {
  if (size == 16) {
    for (int j = 0; j < 16; ++j) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * ds),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j * ss)));
    }
    return;
  }
  for (int j = 0; j < size; ++j) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + j * ds),
                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + j * ss)));
  }
}

// One direction only: `step` 1 (horizontal) or the stride (vertical).
template <int N>
void bicubic_1d(uint8_t* dst, int ds, const uint8_t* src, int ss, int step, int f, int r, int s) {
  const Taps t(f);
  const __m128i round = _mm_set1_epi16(static_cast<int16_t>(r));
  const __m128i shift = _mm_cvtsi32_si128(s);
  for (int j = 0; j < N; ++j) {
    const uint8_t* q = src + j * ss;
    for (int c = 0; c < N; c += 8) {
      const uint8_t* p = q + c;
      __m128i v = t.apply(widen8(p - step), widen8(p), widen8(p + step), widen8(p + 2 * step));
      store8(dst + j * ds + c, _mm_sra_epi16(_mm_add_epi16(v, round), shift));
    }
  }
}

// Eight outputs of the horizontal pass from the 16-bit first-pass values
// lo = t[i..i+7] and hi = t[i+8..i+15] (only t[i+8..i+10] matter).
template <int K>
inline __m128i shifted(__m128i lo, __m128i hi) {
  return _mm_or_si128(_mm_srli_si128(lo, 2 * K), _mm_slli_si128(hi, 16 - 2 * K));
}

inline __m128i horizontal8(__m128i lo, __m128i hi, __m128i h01, __m128i h23, __m128i round2) {
  const __m128i a = lo, b = shifted<1>(lo, hi), c = shifted<2>(lo, hi), d = shifted<3>(lo, hi);
  __m128i l = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), h01),
                            _mm_madd_epi16(_mm_unpacklo_epi16(c, d), h23));
  __m128i h = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), h01),
                            _mm_madd_epi16(_mm_unpackhi_epi16(c, d), h23));
  l = _mm_srai_epi32(_mm_add_epi32(l, round2), 7);
  h = _mm_srai_epi32(_mm_add_epi32(h, round2), 7);
  return _mm_packs_epi32(l, h);
}

// Vertical pass over the N + 3 columns -1 .. N + 1 of each row (kept in
// registers: t[0..7], t[8..15] and the last four, t[N-1..N+2]), then the
// horizontal pass with 32-bit sums.
template <int N>
void bicubic_2d(uint8_t* dst, int ds, const uint8_t* src, int ss, int fx, int fy, int rnd) {
  const int s = (kShift[fx] + kShift[fy]) >> 1;
  const Taps tv(fy);
  const __m128i round1 = _mm_set1_epi16(static_cast<int16_t>((1 << (s - 1)) - 1 + rnd));
  const __m128i shift1 = _mm_cvtsi32_si128(s);
  const __m128i h01 = _mm_set_epi16(kTaps[fx][1], kTaps[fx][0], kTaps[fx][1], kTaps[fx][0], kTaps[fx][1],
                                    kTaps[fx][0], kTaps[fx][1], kTaps[fx][0]);
  const __m128i h23 = _mm_set_epi16(kTaps[fx][3], kTaps[fx][2], kTaps[fx][3], kTaps[fx][2], kTaps[fx][3],
                                    kTaps[fx][2], kTaps[fx][3], kTaps[fx][2]);
  const __m128i round2 = _mm_set1_epi32(64 - rnd);
  auto vertical = [&](__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_sra_epi16(_mm_add_epi16(tv.apply(a, b, c, d), round1), shift1);
  };
  for (int j = 0; j < N; ++j) {
    const uint8_t* q = src + j * ss - 1;
    auto column8 = [&](const uint8_t* p) {
      return vertical(widen8(p - ss), widen8(p), widen8(p + ss), widen8(p + 2 * ss));
    };
    const __m128i v0 = column8(q);
    const uint8_t* t = q + N - 1;
    // t[N-1..N+2] in lanes 0..3; t[N..N+2] moved to lanes 0..2.
    const __m128i tail =
        _mm_srli_si128(vertical(widen4(t - ss), widen4(t), widen4(t + ss), widen4(t + 2 * ss)), 2);
    if constexpr (N == 8) {
      store8(dst + j * ds, horizontal8(v0, tail, h01, h23, round2));
    } else {
      const __m128i v1 = column8(q + 8);
      store8(dst + j * ds, horizontal8(v0, v1, h01, h23, round2));
      store8(dst + j * ds + 8, horizontal8(v1, tail, h01, h23, round2));
    }
  }
}

template <int N>
void bicubic(uint8_t* dst, int ds, const uint8_t* src, int ss, int fx, int fy, int rnd) {
  if (fx == 0 && fy == 0) return copy_block(dst, ds, src, ss, N);
  if (fx == 0) return bicubic_1d<N>(dst, ds, src, ss, ss, fy, fy == 2 ? 7 + rnd : 31 + rnd, fy == 2 ? 4 : 6);
  if (fy == 0) return bicubic_1d<N>(dst, ds, src, ss, 1, fx, fx == 2 ? 8 - rnd : 32 - rnd, fx == 2 ? 4 : 6);
  bicubic_2d<N>(dst, ds, src, ss, fx, fy, rnd);
}

}  // namespace

void vc1_bicubic_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int rnd) {
  if (size == 16) return bicubic<16>(dst, ds, src, ss, fx, fy, rnd);
  bicubic<8>(dst, ds, src, ss, fx, fy, rnd);
}

void vc1_bilinear_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int e,
                        int rnd) {
  if (fx == 0 && fy == 0) return copy_block(dst, ds, src, ss, size);
  // Weights are non-negative and sum to e * e <= 64: sums fit unsigned 16 bits.
  const __m128i k = _mm_set1_epi16(static_cast<int16_t>((e == 8 && rnd == 1) ? 28 : e * e / 2 - rnd));
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>((e - fx) * (e - fy)));
  const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(fx * (e - fy)));
  const __m128i wc = _mm_set1_epi16(static_cast<int16_t>((e - fx) * fy));
  const __m128i wd = _mm_set1_epi16(static_cast<int16_t>(fx * fy));
  const __m128i shift = _mm_cvtsi32_si128(e == 8 ? 6 : 4);
  for (int j = 0; j < size; ++j) {
    const uint8_t* a = src + j * ss;
    const uint8_t* c = a + ss;
    for (int x = 0; x < size; x += 8) {
      __m128i v = _mm_add_epi16(
          _mm_add_epi16(_mm_mullo_epi16(widen8(a + x), wa), _mm_mullo_epi16(widen8(a + x + 1), wb)),
          _mm_add_epi16(_mm_mullo_epi16(widen8(c + x), wc), _mm_mullo_epi16(widen8(c + x + 1), wd)));
      store8(dst + j * ds + x, _mm_srl_epi16(_mm_add_epi16(v, k), shift));
    }
  }
}

void vc1_average_block(uint8_t* dst, int ds, const uint8_t* a, const uint8_t* b, int ab, int size) {
  for (int j = 0; j < size; ++j) {
    const uint8_t* x = a + j * ab;
    const uint8_t* y = b + j * ab;
    uint8_t* d = dst + j * ds;
    if (size == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                       _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(y))));
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d),
                       _mm_avg_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y))));
    }
  }
}

}  // namespace wmv::sse2

#endif
