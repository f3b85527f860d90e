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
#include <immintrin.h>

#include <cstring>

// Functions marked with this are compiled for AVX2 while the rest of the code stays at the
// baseline instruction set, so both forms live in one binary. The public entry points turn the
// block size and the instruction set into template arguments. bicubic and bilinear then choose a
// plain copy or a filter kernel from the two fractions. The kernels share no mutable state.
// Nothing on that path tests the processor, so the wmv::avx2 entry points may only be reached once
// vc1_has_avx2 has returned true.
#define WMV_TARGET_AVX2 __attribute__((target("avx2")))

namespace wmv::sse2 {

namespace {

// Indexed by the fraction in quarter samples. Rows 1 and 3 mirror each other and sum to 64 (-4 +
// 53 + 18 - 3), while row 2 sums to 16, so every shift and rounding constant below depends on
// whether the fraction is 2.
constexpr int16_t kTaps[4][4] = {{0, 64, 0, 0}, {-4, 53, 18, -3}, {-1, 9, 9, -1}, {-3, 18, 53, -4}};
// Used only by the two-dimensional filter: half the sum of both entries is the first-pass shift,
// and the second pass shifts by 7. The total matches the filter gain: fractions 1 and 1 give 5 + 7
// = 12 for 64 * 64, 1 and 2 give 3 + 7 = 10 for 64 * 16, 2 and 2 give 1 + 7 = 8 for 16 * 16.
constexpr int kShift[4] = {0, 5, 1, 5};

inline __m128i widen8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Reads exactly four bytes, through memcpy because p has no alignment guarantee. bicubic_2d relies
// on this width to stay inside the permitted margin right of the block.
inline __m128i widen4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

// The unsigned saturating pack is the clip to 0..255, so callers pass signed results without
// clamping them first.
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
  // The low 16 bits of each product are enough: for 8-bit samples the sum lies between -7 * 255 =
  // -1785 and 71 * 255 = 18105, which leaves room for the rounding term in a signed lane.
  __m128i apply(__m128i a, __m128i b, __m128i c, __m128i d) const {
    return _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, t0), _mm_mullo_epi16(b, t1)),
                         _mm_add_epi16(_mm_mullo_epi16(c, t2), _mm_mullo_epi16(d, t3)));
  }
};

// Any size other than 16 copies eight columns per row, so size has to be 8 or 16.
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
      // The taps cover one sample before to two after along step, so a vertical pass reads one row
      // above the block and two rows below it.
      __m128i v = t.apply(widen8(p - step), widen8(p), widen8(p + step), widen8(p + 2 * step));
      // The shift must be arithmetic because the outer taps can pull the sum below zero. With f =
      // 2, samples 10, 20, 30, 40 give -10 + 180 + 270 - 40 = 400, and (400 + 8) >> 4 = 25.
      store8(dst + j * ds + c, _mm_sra_epi16(_mm_add_epi16(v, round), shift));
    }
  }
}

// Eight outputs of the horizontal pass from the 16-bit first-pass values
// lo = t[i..i+7] and hi = t[i+8..i+15] (only t[i+8..i+10] matter).
template <int K>
inline __m128i shifted(__m128i lo, __m128i hi) {
  // Shifts are in bytes, two per lane: K = 1 drops lane 0 of lo and brings lane 0 of hi into lane
  // 7, giving t[i+1..i+8].
  return _mm_or_si128(_mm_srli_si128(lo, 2 * K), _mm_slli_si128(hi, 16 - 2 * K));
}

inline __m128i horizontal8(__m128i lo, __m128i hi, __m128i h01, __m128i h23, __m128i round2) {
  const __m128i a = lo, b = shifted<1>(lo, hi), c = shifted<2>(lo, hi), d = shifted<3>(lo, hi);
  // Interleaving neighbours lets pmaddwd form a * tap0 + b * tap1 in one 32-bit lane. Sixteen bits
  // would overflow: with both fractions 2 a first-pass value reaches (18 * 255) >> 1 = 2295, and
  // 18 * 2295 = 41310.
  __m128i l = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), h01),
                            _mm_madd_epi16(_mm_unpacklo_epi16(c, d), h23));
  __m128i h = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), h01),
                            _mm_madd_epi16(_mm_unpackhi_epi16(c, d), h23));
  l = _mm_srai_epi32(_mm_add_epi32(l, round2), 7);
  h = _mm_srai_epi32(_mm_add_epi32(h, round2), 7);
  // l holds outputs 0..3 and h outputs 4..7, so the pack restores sample order. The final clip to
  // bytes is left to store8.
  return _mm_packs_epi32(l, h);
}

// Vertical pass over the N + 3 columns -1 .. N + 1 of each row (kept in
// registers: t[0..7], t[8..15] and the last four, t[N-1..N+2]), then the
// horizontal pass with 32-bit sums.
template <int N>
void bicubic_2d(uint8_t* dst, int ds, const uint8_t* src, int ss, int fx, int fy, int rnd) {
  // Both fractions must be nonzero here, which bicubic ensures; s is then 5, 3 or 1. With both
  // zero, s would be 0 and the shift by s - 1 below would be negative.
  const int s = (kShift[fx] + kShift[fy]) >> 1;
  const Taps tv(fy);
  // The two passes round in opposite directions: rnd raises this term and lowers round2. For s = 3
  // it is 3 + rnd.
  const __m128i round1 = _mm_set1_epi16(static_cast<int16_t>((1 << (s - 1)) - 1 + rnd));
  const __m128i shift1 = _mm_cvtsi32_si128(s);
  // _mm_set_epi16 lists the highest lane first, so tap 0 lands in the even lanes and tap 1 in the
  // odd ones, matching the order the unpacks in horizontal8 produce.
  const __m128i h01 = _mm_set_epi16(kTaps[fx][1], kTaps[fx][0], kTaps[fx][1], kTaps[fx][0], kTaps[fx][1],
                                    kTaps[fx][0], kTaps[fx][1], kTaps[fx][0]);
  const __m128i h23 = _mm_set_epi16(kTaps[fx][3], kTaps[fx][2], kTaps[fx][3], kTaps[fx][2], kTaps[fx][3],
                                    kTaps[fx][2], kTaps[fx][3], kTaps[fx][2]);
  const __m128i round2 = _mm_set1_epi32(64 - rnd);
  auto vertical = [&](__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_sra_epi16(_mm_add_epi16(tv.apply(a, b, c, d), round1), shift1);
  };
  for (int j = 0; j < N; ++j) {
    // q starts one column left of the block because the horizontal filter needs a sample before
    // the first output; t[i] is therefore block column i - 1.
    const uint8_t* q = src + j * ss - 1;
    auto column8 = [&](const uint8_t* p) {
      return vertical(widen8(p - ss), widen8(p), widen8(p + ss), widen8(p + 2 * ss));
    };
    const __m128i v0 = column8(q);
    // Starting at t[N-1] makes the four-byte load end exactly at column N + 1, the last one the
    // filter needs. An eight-byte load from t[N] would read beyond it. For N = 8 this computes
    // t[7..10], and the shift drops t[7], which v0 already holds.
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

// [SECTION] AVX2 forms (chosen at run time): the same arithmetic, sixteen
// 16-bit lanes at a time (a row of sixteen samples, or two rows of eight).

WMV_TARGET_AVX2 inline __m256i widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Eight samples of row `p` in the low half, eight of row `p + ss` in the high.
WMV_TARGET_AVX2 inline __m256i widen8x2(const uint8_t* p, int ss) {
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + ss))));
}

// The sixteen lanes as bytes in lane order.
WMV_TARGET_AVX2 inline __m128i narrow(__m256i v) {
  // Packing the two halves with the 128-bit instruction keeps lane order; the 256-bit pack works
  // within each half and would interleave them. It also clips to 0..255.
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Sixteen lanes from `p`: one row of sixteen samples, or eight of row `p`
// and eight of the row below.
template <int N>
WMV_TARGET_AVX2 inline __m256i load_lanes(const uint8_t* p, int ss) {
  if constexpr (N == 16) {
    return widen16(p);
  } else {
    return widen8x2(p, ss);
  }
}

// For N = 8 this writes two rows, d and d + ds, so loops using it must advance by two rows, as
// kRows does.
template <int N>
WMV_TARGET_AVX2 inline void store_lanes(uint8_t* d, int ds, __m256i v) {
  const __m128i b = narrow(v);
  if constexpr (N == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), b);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + ds), _mm_unpackhi_epi64(b, b));
  }
}

template <int N>
WMV_TARGET_AVX2 void bicubic_1d_avx2(uint8_t* dst, int ds, const uint8_t* src, int ss, int step, int f, int r,
                                     int s) {
  const __m256i t0 = _mm256_set1_epi16(kTaps[f][0]), t1 = _mm256_set1_epi16(kTaps[f][1]);
  const __m256i t2 = _mm256_set1_epi16(kTaps[f][2]), t3 = _mm256_set1_epi16(kTaps[f][3]);
  const __m256i round = _mm256_set1_epi16(static_cast<int16_t>(r));
  const __m128i shift = _mm_cvtsi32_si128(s);
  // One vector covers a whole row of sixteen or two rows of eight, so the N = 8 loop makes four
  // passes.
  constexpr int kRows = N == 16 ? 1 : 2;
  for (int j = 0; j < N; j += kRows) {
    const uint8_t* p = src + j * ss;
    const __m256i v =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(load_lanes<N>(p - step, ss), t0),
                                          _mm256_mullo_epi16(load_lanes<N>(p, ss), t1)),
                         _mm256_add_epi16(_mm256_mullo_epi16(load_lanes<N>(p + step, ss), t2),
                                          _mm256_mullo_epi16(load_lanes<N>(p + 2 * step, ss), t3)));
    store_lanes<N>(dst + j * ds, ds, _mm256_sra_epi16(_mm256_add_epi16(v, round), shift));
  }
}

// The bilinear filter's four weights, its rounding and its shift for fractions
// (fx, fy) of e steps. The weights are non-negative and sum to e * e <= 64, so
// the sums fit unsigned 16 bits.
struct BilinearWeights {
  // e must be 4 or 8, matching shifts of 4 and 6. The rounding is half the weight sum less rnd,
  // except that e = 8 with rnd = 1 uses 28 instead of 31. For e = 4, fx = 1, fy = 2 the weights
  // are 6, 2, 6, 2, which sum to 16.
  BilinearWeights(int fx, int fy, int e, int rnd)
      : round(int16_t((e == 8 && rnd == 1) ? 28 : e * e / 2 - rnd)),
        a(int16_t((e - fx) * (e - fy))),
        b(int16_t(fx * (e - fy))),
        c(int16_t((e - fx) * fy)),
        d(int16_t(fx * fy)),
        shift(e == 8 ? 6 : 4) {}
  int16_t round, a, b, c, d;
  int shift;
};

template <int N>
WMV_TARGET_AVX2 void bilinear_avx2(uint8_t* dst, int ds, const uint8_t* src, int ss, int fx, int fy, int e,
                                   int rnd) {
  const BilinearWeights w(fx, fy, e, rnd);
  const __m256i k = _mm256_set1_epi16(w.round);
  const __m256i wa = _mm256_set1_epi16(w.a), wb = _mm256_set1_epi16(w.b);
  const __m256i wc = _mm256_set1_epi16(w.c), wd = _mm256_set1_epi16(w.d);
  const __m128i shift = _mm_cvtsi32_si128(w.shift);
  constexpr int kRows = N == 16 ? 1 : 2;
  for (int j = 0; j < N; j += kRows) {
    const uint8_t* a = src + j * ss;
    // The row below and the column to the right are loaded even when their weights are zero, so
    // that memory must be readable for any nonzero fraction.
    const uint8_t* c = a + ss;
    const __m256i v = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(load_lanes<N>(a, ss), wa),
                                                        _mm256_mullo_epi16(load_lanes<N>(a + 1, ss), wb)),
                                       _mm256_add_epi16(_mm256_mullo_epi16(load_lanes<N>(c, ss), wc),
                                                        _mm256_mullo_epi16(load_lanes<N>(c + 1, ss), wd)));
    store_lanes<N>(dst + j * ds, ds, _mm256_srl_epi16(_mm256_add_epi16(v, k), shift));
  }
}

// The two-dimensional filter on a 16x16 block: the vertical pass over columns
// -1 .. 14 in one register (the last four columns as in the SSE2 form), the
// horizontal pass over both halves at once.
WMV_TARGET_AVX2 void bicubic_2d16_avx2(uint8_t* dst, int ds, const uint8_t* src, int ss, int fx, int fy,
                                       int rnd) {
  const int s = (kShift[fx] + kShift[fy]) >> 1;
  const Taps tv(fy);
  const __m256i v0 = _mm256_set1_epi16(kTaps[fy][0]), v1 = _mm256_set1_epi16(kTaps[fy][1]);
  const __m256i v2 = _mm256_set1_epi16(kTaps[fy][2]), v3 = _mm256_set1_epi16(kTaps[fy][3]);
  const int16_t r1 = static_cast<int16_t>((1 << (s - 1)) - 1 + rnd);
  const __m256i round1 = _mm256_set1_epi16(r1);
  const __m128i round1_tail = _mm_set1_epi16(r1);
  const __m128i shift1 = _mm_cvtsi32_si128(s);
  // Each 32-bit lane holds tap 0 in its low half and tap 1 in its high half. Going through
  // uint16_t stops a negative low tap from spreading its sign into the high half: -4 and 53 give
  // 0x0035FFFC.
  const __m256i h01 = _mm256_set1_epi32(
      static_cast<int32_t>(static_cast<uint16_t>(kTaps[fx][0]) |
                           (static_cast<uint32_t>(static_cast<uint16_t>(kTaps[fx][1])) << 16)));
  const __m256i h23 = _mm256_set1_epi32(
      static_cast<int32_t>(static_cast<uint16_t>(kTaps[fx][2]) |
                           (static_cast<uint32_t>(static_cast<uint16_t>(kTaps[fx][3])) << 16)));
  const __m256i round2 = _mm256_set1_epi32(64 - rnd);
  for (int j = 0; j < 16; ++j) {
    const uint8_t* q = src + j * ss - 1;
    __m256i t = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(widen16(q - ss), v0), _mm256_mullo_epi16(widen16(q), v1)),
        _mm256_add_epi16(_mm256_mullo_epi16(widen16(q + ss), v2),
                         _mm256_mullo_epi16(widen16(q + 2 * ss), v3)));
    t = _mm256_sra_epi16(_mm256_add_epi16(t, round1), shift1);  // t[0..15]: columns -1 .. 14
    const uint8_t* e = q + 15;
    // t[16..18] in lanes 0..2.
    const __m128i tail = _mm_srli_si128(
        _mm_sra_epi16(_mm_add_epi16(tv.apply(widen4(e - ss), widen4(e), widen4(e + ss), widen4(e + 2 * ss)),
                                    round1_tail),
                      shift1),
        2);
    // next = t[8..15] | t[16..18]: alignr over (next, t) gives t[k..] in each half.
    const __m256i next = _mm256_inserti128_si256(_mm256_permute2x128_si256(t, t, 0x01), tail, 1);
    // alignr works within each 128-bit half: the low half becomes t[1..8] and the high half
    // t[9..16]. This is why next pairs t[8..15] with the low half and the tail with the high half.
    const __m256i b = _mm256_alignr_epi8(next, t, 2);
    const __m256i c = _mm256_alignr_epi8(next, t, 4);
    const __m256i d = _mm256_alignr_epi8(next, t, 6);
    __m256i l = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(t, b), h01),
                                 _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), h23));
    __m256i h = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(t, b), h01),
                                 _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), h23));
    l = _mm256_srai_epi32(_mm256_add_epi32(l, round2), 7);
    h = _mm256_srai_epi32(_mm256_add_epi32(h, round2), 7);
    // The unpacks left outputs 0..3 and 8..11 in l, 4..7 and 12..15 in h. The per-half pack puts
    // them back in order 0..15.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * ds), narrow(_mm256_packs_epi32(l, h)));
  }
}

template <int N, bool kAvx2>
void bicubic(uint8_t* dst, int ds, const uint8_t* src, int ss, int fx, int fy, int rnd) {
  if (fx == 0 && fy == 0) return copy_block(dst, ds, src, ss, N);
  if (fx == 0 || fy == 0) {
    const int f = fx == 0 ? fy : fx;
    const int step = fx == 0 ? ss : 1;
    // Rounding depends on direction: rnd is added vertically and subtracted horizontally. With f =
    // 2, rnd = 0 and a filter sum of 24, the vertical result is (24 + 7) >> 4 = 1 and the
    // horizontal one (24 + 8) >> 4 = 2.
    const int r = fx == 0 ? (f == 2 ? 7 + rnd : 31 + rnd) : (f == 2 ? 8 - rnd : 32 - rnd);
    if constexpr (kAvx2) return bicubic_1d_avx2<N>(dst, ds, src, ss, step, f, r, f == 2 ? 4 : 6);
    return bicubic_1d<N>(dst, ds, src, ss, step, f, r, f == 2 ? 4 : 6);
  }
  // Only the 16x16 case has an AVX2 kernel for two dimensions; 8x8 blocks fall through to the SSE2
  // one.
  if constexpr (kAvx2 && N == 16) return bicubic_2d16_avx2(dst, ds, src, ss, fx, fy, rnd);
  bicubic_2d<N>(dst, ds, src, ss, fx, fy, rnd);
}

template <bool kAvx2>
void bilinear(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int e, int rnd) {
  if (fx == 0 && fy == 0) return copy_block(dst, ds, src, ss, size);
  if constexpr (kAvx2) {
    if (size == 16) return bilinear_avx2<16>(dst, ds, src, ss, fx, fy, e, rnd);
    // Every size other than 16 is handled as 8x8 here.
    return bilinear_avx2<8>(dst, ds, src, ss, fx, fy, e, rnd);
  }
  const BilinearWeights w(fx, fy, e, rnd);
  const __m128i k = _mm_set1_epi16(w.round);
  const __m128i wa = _mm_set1_epi16(w.a), wb = _mm_set1_epi16(w.b);
  const __m128i wc = _mm_set1_epi16(w.c), wd = _mm_set1_epi16(w.d);
  const __m128i shift = _mm_cvtsi32_si128(w.shift);
  for (int j = 0; j < size; ++j) {
    const uint8_t* a = src + j * ss;
    const uint8_t* c = a + ss;
    for (int x = 0; x < size; x += 8) {
      __m128i v = _mm_add_epi16(
          _mm_add_epi16(_mm_mullo_epi16(widen8(a + x), wa), _mm_mullo_epi16(widen8(a + x + 1), wb)),
          _mm_add_epi16(_mm_mullo_epi16(widen8(c + x), wc), _mm_mullo_epi16(widen8(c + x + 1), wd)));
      // No weight is negative, so the sum is at most 64 * 255 + 32 = 16352 and a logical shift is
      // exact.
      store8(dst + j * ds + x, _mm_srl_epi16(_mm_add_epi16(v, k), shift));
    }
  }
}

}  // namespace

void vc1_bicubic_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int rnd) {
  if (size == 16) return bicubic<16, false>(dst, ds, src, ss, fx, fy, rnd);
  bicubic<8, false>(dst, ds, src, ss, fx, fy, rnd);
}

void vc1_bilinear_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int e,
                        int rnd) {
  bilinear<false>(dst, ds, src, ss, size, fx, fy, e, rnd);
}

// pavgb rounds halves up without overflowing a byte: 10 and 13 give 12. There is no rnd parameter,
// so the rounding control does not affect this step.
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

namespace wmv::avx2 {

// Runs AVX2 instructions without checking for them, except for plain copies and 8x8 blocks with
// both fractions nonzero, which take the SSE2 kernels.
void vc1_bicubic_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int rnd) {
  if (size == 16) return sse2::bicubic<16, true>(dst, ds, src, ss, fx, fy, rnd);
  sse2::bicubic<8, true>(dst, ds, src, ss, fx, fy, rnd);
}

void vc1_bilinear_block(uint8_t* dst, int ds, const uint8_t* src, int ss, int size, int fx, int fy, int e,
                        int rnd) {
  sse2::bilinear<true>(dst, ds, src, ss, size, fx, fy, e, rnd);
}

}  // namespace wmv::avx2

namespace wmv {

bool vc1_has_avx2() {
  // The static local is initialised once, thread-safely, so later calls only read the stored
  // answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace wmv

#endif
