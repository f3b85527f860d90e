// VC-1 overlap smoothing and loop filter.
#include "decoder/vc1_filters.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder/vc1_mc_simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__x86_64__)
#include <immintrin.h>
#define WMV_VC1_AVX2 1
#define WMV_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace wmv {

namespace {

void smooth_line(int32_t& x0, int32_t& x1, int32_t& x2, int32_t& x3, int k) {
  int r0 = (k & 1) ? 3 : 4, r1 = (k & 1) ? 4 : 3;
  int32_t a = x0, b = x1, c = x2, d = x3;
  x0 = (7 * a + d + r0) >> 3;
  x1 = (-a + 7 * b + c + d + r1) >> 3;
  x2 = (a + b + 7 * c - d + r0) >> 3;
  x3 = (a + 7 * d + r1) >> 3;
}

// Smooths the edges of macroblock row r for which `qualifies` (mb_a,
// block_a, mb_b, block_b) holds: vertical ones first, then horizontal ones
// (which touch disjoint samples, so their order is free).
template <typename Q>
void smooth_row(Vc1WorkArrays& w, uint32_t r, Q qualifies) {
  const uint32_t mw = w.mb_w;
  const size_t row = size_t{r} * mw;
  auto vedge = [&](uint32_t ca, int ba, uint32_t cb, int bb) {
    if (qualifies(row + ca, ba, row + cb, bb))
      smooth_vertical_edge(w.block_values(r, ca, ba), w.block_values(r, cb, bb));
  };
  for (uint32_t c = 0; c < mw; ++c) {
    if (c > 0) {
      vedge(c - 1, 1, c, 0);
      vedge(c - 1, 3, c, 2);
      vedge(c - 1, 4, c, 4);
      vedge(c - 1, 5, c, 5);
    }
    vedge(c, 0, c, 1);
    vedge(c, 2, c, 3);
  }
  auto hedge = [&](uint32_t ra, int ba, uint32_t c, int bb) {
    if (qualifies(size_t{ra} * mw + c, ba, row + c, bb)) {
      smooth_horizontal_edge(w.block_values(ra, c, ba), w.block_values(r, c, bb));
    }
  };
  for (uint32_t c = 0; c < mw; ++c) {
    if (r > 0) {
      hedge(r - 1, 2, c, 0);
      hedge(r - 1, 3, c, 1);
      hedge(r - 1, 4, c, 4);
      hedge(r - 1, 5, c, 5);
    }
    hedge(r, 0, c, 2);
    hedge(r, 1, c, 3);
  }
}

inline uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Filters one line; returns whether the line passed the a0/a3/clip checks
// (the three checks are independent, so the cheapest run first and the outer
// samples are loaded only when needed).
inline bool filter_line(uint8_t* p, int s, int pquant) {
  const int p4 = p[-s], p5 = p[0];
  const int diff = p4 - p5;
  const int clip = std::abs(diff) >> 1;
  if (clip == 0) return false;
  const int p3 = p[-2 * s], p6 = p[s];
  const int a0 = (2 * (p3 - p6) - 5 * diff + 4) >> 3;
  const int abs_a0 = std::abs(a0);
  if (abs_a0 >= pquant) return false;
  const int p1 = p[-4 * s], p2 = p[-3 * s], p7 = p[2 * s], p8 = p[3 * s];
  const int a1 = (2 * (p1 - p4) - 5 * (p2 - p3) + 4) >> 3;
  const int a2 = (2 * (p5 - p8) - 5 * (p6 - p7) + 4) >> 3;
  const int a3 = std::min(std::abs(a1), std::abs(a2));
  if (a3 >= abs_a0) return false;
  if ((a0 < 0) != (diff < 0)) {
    const int d = std::min(((abs_a0 - a3) * 5) >> 3, clip);
    if (diff > 0) {
      p[-s] = clip8(p4 - d);
      p[0] = clip8(p5 + d);
    } else {
      p[-s] = clip8(p4 + d);
      p[0] = clip8(p5 - d);
    }
  }
  return true;
}

// [SECTION] Loop filter kernels (SSE2)
//
// Every line of an edge is filtered on its own samples only; the one link
// between lines is the segment test of each segment's third line. So up to
// eight lines run side by side, one per 16-bit lane (segments are lanes 0-3
// and 4-7), and the third line's pass mask is broadcast to its segment.
#if defined(__SSE2__)

// (2 * (x - v) - 5 * (y - u) + 4) >> 3
inline __m128i edge_activity(__m128i x, __m128i y, __m128i u, __m128i v) {
  const __m128i t = _mm_slli_epi16(_mm_sub_epi16(x, v), 1);
  const __m128i d = _mm_sub_epi16(y, u);
  const __m128i f = _mm_add_epi16(_mm_slli_epi16(d, 2), d);
  return _mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(t, f), _mm_set1_epi16(4)), 3);
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// Each segment follows its third line (lane 2, lane 6).
inline __m128i segment_of(__m128i pass) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(pass, 0xAA), 0xAA); }

// p[0..7] = P1..P8 of each lane's line; rewrites p[3] and p[4] (P4, P5) in
// the lanes of `enable` (all ones or zero per lane). False when no line can
// change (decided from P3..P6 alone where possible).
inline bool filter_lanes(__m128i p[8], int pquant, __m128i enable) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a0 = edge_activity(p[2], p[3], p[4], p[5]);
  const __m128i abs_a0 = abs16(a0);
  const __m128i diff = _mm_sub_epi16(p[3], p[4]);
  const __m128i clip = _mm_srli_epi16(abs16(diff), 1);
  __m128i pass = _mm_and_si128(_mm_cmplt_epi16(abs_a0, _mm_set1_epi16(static_cast<int16_t>(pquant))),
                               _mm_cmpgt_epi16(clip, zero));
  if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(pass, segment_of(pass)), enable)) == 0) return false;
  const __m128i a1 = edge_activity(p[0], p[1], p[2], p[3]);
  const __m128i a2 = edge_activity(p[4], p[5], p[6], p[7]);
  const __m128i a3 = _mm_min_epi16(abs16(a1), abs16(a2));
  pass = _mm_and_si128(pass, _mm_cmplt_epi16(a3, abs_a0));
  const __m128i segment = segment_of(pass);
  // a0 and P4 - P5 of opposite signs (both are non-zero on a passing line).
  const __m128i opposite = _mm_srai_epi16(_mm_xor_si128(a0, diff), 15);
  const __m128i excess = _mm_sub_epi16(abs_a0, a3);
  __m128i d = _mm_min_epi16(_mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(excess, 2), excess), 3), clip);
  d = _mm_and_si128(d, _mm_and_si128(_mm_and_si128(pass, segment), _mm_and_si128(opposite, enable)));
  // P4 moves toward P5 and P5 toward P4 (d <= |P4 - P5| / 2 keeps both in 0..255).
  const __m128i up = _mm_cmpgt_epi16(zero, diff);                    // P4 < P5: P4 rises, P5 falls
  const __m128i signed_d = _mm_sub_epi16(_mm_xor_si128(d, up), up);  // up ? -d : d
  p[3] = _mm_sub_epi16(p[3], signed_d);
  p[4] = _mm_add_epi16(p[4], signed_d);
  return true;
}

// The first two checks (clip and a0) of one line, on its four middle
// samples: `p` is the first sample past the edge, `s` the step across it.
inline bool line_may_pass(const uint8_t* p, int s, int pquant) {
  const int p3 = p[-2 * s], p4 = p[-s], p5 = p[0], p6 = p[s];
  const int diff = p4 - p5;
  if ((std::abs(diff) >> 1) == 0) return false;
  return std::abs((2 * (p3 - p6) - 5 * diff + 4) >> 3) < pquant;
}

// Whether any segment set in `halves` may change: a segment follows its
// third line (line 2 of the first half, line 6 of the second), so when those
// lines fail the first checks nothing is loaded or filtered. `along` steps
// from line to line, `across` over the edge.
inline bool any_segment_may_pass(const uint8_t* pos, int along, int across, int halves, int pquant) {
  return ((halves & 1) && line_may_pass(pos + 2 * along, across, pquant)) ||
         ((halves & 2) && line_may_pass(pos + 6 * along, across, pquant));
}

// Lanes 0-3 when bit 0 of `halves` is set, lanes 4-7 when bit 1 is.
inline __m128i halves_mask(int halves) {
  return _mm_set_epi64x((halves & 2) ? -1 : 0, (halves & 1) ? -1 : 0);
}

inline __m128i load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// A horizontal edge: lines are columns, `pos` the first row below the edge.
// Filters the halves (four lines each) set in `halves`; eight lines are read
// when the second half is.
template <int kLines>
void filter_across_rows(uint8_t* pos, int stride, int halves, int pquant) {
  if (!any_segment_may_pass(pos, 1, stride, halves, pquant)) return;
  const __m128i zero = _mm_setzero_si128();
  const uint8_t* top = pos - 4 * stride;
  auto load = [&](int k) {
    const uint8_t* row = top + k * stride;
    return _mm_unpacklo_epi8(
        kLines == 8 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)) : load4(row), zero);
  };
  __m128i p[8] = {load(0), load(1), load(2), load(3), load(4), load(5), load(6), load(7)};
  if (!filter_lanes(p, pquant, halves_mask(halves))) return;
  const __m128i p4 = _mm_packus_epi16(p[3], p[3]), p5 = _mm_packus_epi16(p[4], p[4]);
  if constexpr (kLines == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pos - stride), p4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pos), p5);
  } else {
    const int32_t a = _mm_cvtsi128_si32(p4), b = _mm_cvtsi128_si32(p5);
    std::memcpy(pos - stride, &a, 4);
    std::memcpy(pos, &b, 4);
  }
}

inline void store_pair(uint8_t* p, int pair) {
  const auto v = static_cast<uint16_t>(pair);
  std::memcpy(p, &v, 2);
}

// A vertical edge: lines are rows, `pos` the first column right of the edge.
template <int kLines>
void filter_across_columns(uint8_t* pos, int stride, int halves, int pquant) {
  if (!any_segment_may_pass(pos, stride, 1, halves, pquant)) return;
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](int k) {
    return k < kLines ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pos + k * stride - 4)) : zero;
  };
  // 8x8 transpose of the bytes, then widening: p[j] holds sample j of every line.
  const __m128i a0 = _mm_unpacklo_epi8(load(0), load(1)), a1 = _mm_unpacklo_epi8(load(2), load(3));
  const __m128i a2 = _mm_unpacklo_epi8(load(4), load(5)), a3 = _mm_unpacklo_epi8(load(6), load(7));
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  // Two samples per register, eight lines each.
  const __m128i s01 = _mm_unpacklo_epi32(b0, b2), s23 = _mm_unpackhi_epi32(b0, b2);
  const __m128i s45 = _mm_unpacklo_epi32(b1, b3), s67 = _mm_unpackhi_epi32(b1, b3);
  __m128i p[8] = {_mm_unpacklo_epi8(s01, zero), _mm_unpackhi_epi8(s01, zero), _mm_unpacklo_epi8(s23, zero),
                  _mm_unpackhi_epi8(s23, zero), _mm_unpacklo_epi8(s45, zero), _mm_unpackhi_epi8(s45, zero),
                  _mm_unpacklo_epi8(s67, zero), _mm_unpackhi_epi8(s67, zero)};
  if (!filter_lanes(p, pquant, halves_mask(halves))) return;
  // (P4, P5) byte pairs, line by line.
  const __m128i pairs = _mm_packus_epi16(_mm_unpacklo_epi16(p[3], p[4]), _mm_unpackhi_epi16(p[3], p[4]));
  store_pair(pos - 1, _mm_extract_epi16(pairs, 0));
  store_pair(pos + stride - 1, _mm_extract_epi16(pairs, 1));
  store_pair(pos + 2 * stride - 1, _mm_extract_epi16(pairs, 2));
  store_pair(pos + 3 * stride - 1, _mm_extract_epi16(pairs, 3));
  if constexpr (kLines == 8) {
    store_pair(pos + 4 * stride - 1, _mm_extract_epi16(pairs, 4));
    store_pair(pos + 5 * stride - 1, _mm_extract_epi16(pairs, 5));
    store_pair(pos + 6 * stride - 1, _mm_extract_epi16(pairs, 6));
    store_pair(pos + 7 * stride - 1, _mm_extract_epi16(pairs, 7));
  }
}

void filter_across_rows(uint8_t* pos, int stride, int halves, int pquant) {
  if (halves & 2) return filter_across_rows<8>(pos, stride, halves, pquant);
  filter_across_rows<4>(pos, stride, halves, pquant);
}

void filter_across_columns(uint8_t* pos, int stride, int halves, int pquant) {
  if (halves & 2) return filter_across_columns<8>(pos, stride, halves, pquant);
  filter_across_columns<4>(pos, stride, halves, pquant);
}

#if defined(WMV_VC1_AVX2)

// [SECTION] Loop filter kernels (AVX2)
//
// Sixteen lines side by side (four segments, each following the third of
// its four lanes), with the arithmetic of the SSE2 kernels. The outer
// samples (P1, P2, P7, P8) are read or unpacked only when the first checks
// leave a lane to filter.

WMV_TARGET_AVX2 inline __m256i edge_activity(__m256i x, __m256i y, __m256i u, __m256i v) {
  const __m256i t = _mm256_slli_epi16(_mm256_sub_epi16(x, v), 1);
  const __m256i d = _mm256_sub_epi16(y, u);
  const __m256i f = _mm256_add_epi16(_mm256_slli_epi16(d, 2), d);
  return _mm256_srai_epi16(_mm256_add_epi16(_mm256_sub_epi16(t, f), _mm256_set1_epi16(4)), 3);
}

WMV_TARGET_AVX2 inline __m256i segment_of(__m256i pass) {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(pass, 0xAA), 0xAA);
}

// Lanes 4k..4k+3 when bit k of `quarters` is set.
WMV_TARGET_AVX2 inline __m256i quarters_mask(int quarters) {
  return _mm256_set_epi64x((quarters & 8) ? -1 : 0, (quarters & 4) ? -1 : 0, (quarters & 2) ? -1 : 0,
                           (quarters & 1) ? -1 : 0);
}

// The results of the first checks (clip and a0, from P3..P6).
struct FirstChecks {
  __m256i a0, diff, clip;
  __m256i pass;  // lanes that passed them, in enabled segments whose third line passed
};

WMV_TARGET_AVX2 inline FirstChecks first_checks(const __m256i p[8], int pquant, __m256i enable) {
  FirstChecks c;
  c.a0 = edge_activity(p[2], p[3], p[4], p[5]);
  c.diff = _mm256_sub_epi16(p[3], p[4]);
  c.clip = _mm256_srli_epi16(_mm256_abs_epi16(c.diff), 1);
  const __m256i pass = _mm256_and_si256(
      _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(pquant)), _mm256_abs_epi16(c.a0)),
      _mm256_cmpgt_epi16(c.clip, _mm256_setzero_si256()));
  c.pass = _mm256_and_si256(pass, _mm256_and_si256(segment_of(pass), enable));
  return c;
}

// The a3 check and the change of P4 and P5 (p[3], p[4]) once all eight
// samples are in p.
WMV_TARGET_AVX2 inline void finish_lanes(__m256i p[8], const FirstChecks& c) {
  const __m256i abs_a0 = _mm256_abs_epi16(c.a0);
  const __m256i a1 = edge_activity(p[0], p[1], p[2], p[3]);
  const __m256i a2 = edge_activity(p[4], p[5], p[6], p[7]);
  const __m256i a3 = _mm256_min_epi16(_mm256_abs_epi16(a1), _mm256_abs_epi16(a2));
  __m256i pass = _mm256_and_si256(c.pass, _mm256_cmpgt_epi16(abs_a0, a3));
  pass = _mm256_and_si256(pass, segment_of(pass));
  // a0 and P4 - P5 of opposite signs (both are non-zero on a passing line).
  const __m256i opposite = _mm256_srai_epi16(_mm256_xor_si256(c.a0, c.diff), 15);
  const __m256i excess = _mm256_sub_epi16(abs_a0, a3);
  __m256i d =
      _mm256_min_epi16(_mm256_srai_epi16(_mm256_add_epi16(_mm256_slli_epi16(excess, 2), excess), 3), c.clip);
  d = _mm256_and_si256(d, _mm256_and_si256(pass, opposite));
  const __m256i up = _mm256_cmpgt_epi16(_mm256_setzero_si256(), c.diff);
  const __m256i signed_d = _mm256_sub_epi16(_mm256_xor_si256(d, up), up);
  p[3] = _mm256_sub_epi16(p[3], signed_d);
  p[4] = _mm256_add_epi16(p[4], signed_d);
}

WMV_TARGET_AVX2 inline __m128i pack_lanes(__m256i v) {
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

WMV_TARGET_AVX2 inline __m256i load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A horizontal edge, sixteen columns from `pos` (the first row below it),
// in the four-column segments set in `quarters`.
WMV_TARGET_AVX2 void filter_across_rows16(uint8_t* pos, int stride, int quarters, int pquant) {
  const uint8_t* top = pos - 4 * stride;
  __m256i p[8];
  p[2] = load16(top + 2 * stride);
  p[3] = load16(top + 3 * stride);
  p[4] = load16(pos);
  p[5] = load16(pos + stride);
  const FirstChecks c = first_checks(p, pquant, quarters_mask(quarters));
  if (_mm256_testz_si256(c.pass, c.pass)) return;
  p[0] = load16(top);
  p[1] = load16(top + stride);
  p[6] = load16(pos + 2 * stride);
  p[7] = load16(pos + 3 * stride);
  finish_lanes(p, c);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pos - stride), pack_lanes(p[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pos), pack_lanes(p[4]));
}

// Rows k and k + 8 of a vertical edge's sixteen, eight samples each (from
// four left of the edge), in the low and high halves.
WMV_TARGET_AVX2 inline __m256i row_pair(const uint8_t* pos, int stride, int k) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pos + k * stride - 4));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pos + (k + 8) * stride - 4));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// Eight (P4, P5) byte pairs of `pairs` (line by line) written beside the edge.
inline void store_pairs8(uint8_t* pos, int stride, __m128i pairs) {
  const auto lo = static_cast<uint64_t>(_mm_cvtsi128_si64(pairs));
  const auto hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(pairs, pairs)));
  for (int k = 0; k < 4; ++k) {
    store_pair(pos + k * stride - 1, static_cast<int>(lo >> (16 * k)));
    store_pair(pos + (k + 4) * stride - 1, static_cast<int>(hi >> (16 * k)));
  }
}

// A vertical edge, sixteen rows from `pos` (the first column right of it):
// the 8x8 transposes of rows 0-7 and 8-15 side by side in the two halves.
WMV_TARGET_AVX2 void filter_across_columns16(uint8_t* pos, int stride, int quarters, int pquant) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a0 = _mm256_unpacklo_epi8(row_pair(pos, stride, 0), row_pair(pos, stride, 1));
  const __m256i a1 = _mm256_unpacklo_epi8(row_pair(pos, stride, 2), row_pair(pos, stride, 3));
  const __m256i a2 = _mm256_unpacklo_epi8(row_pair(pos, stride, 4), row_pair(pos, stride, 5));
  const __m256i a3 = _mm256_unpacklo_epi8(row_pair(pos, stride, 6), row_pair(pos, stride, 7));
  const __m256i b0 = _mm256_unpacklo_epi16(a0, a1), b1 = _mm256_unpackhi_epi16(a0, a1);
  const __m256i b2 = _mm256_unpacklo_epi16(a2, a3), b3 = _mm256_unpackhi_epi16(a2, a3);
  const __m256i s01 = _mm256_unpacklo_epi32(b0, b2), s23 = _mm256_unpackhi_epi32(b0, b2);
  const __m256i s45 = _mm256_unpacklo_epi32(b1, b3), s67 = _mm256_unpackhi_epi32(b1, b3);
  __m256i p[8];
  p[2] = _mm256_unpacklo_epi8(s23, zero);
  p[3] = _mm256_unpackhi_epi8(s23, zero);
  p[4] = _mm256_unpacklo_epi8(s45, zero);
  p[5] = _mm256_unpackhi_epi8(s45, zero);
  const FirstChecks c = first_checks(p, pquant, quarters_mask(quarters));
  if (_mm256_testz_si256(c.pass, c.pass)) return;
  p[0] = _mm256_unpacklo_epi8(s01, zero);
  p[1] = _mm256_unpackhi_epi8(s01, zero);
  p[6] = _mm256_unpacklo_epi8(s67, zero);
  p[7] = _mm256_unpackhi_epi8(s67, zero);
  finish_lanes(p, c);
  const __m256i pairs =
      _mm256_packus_epi16(_mm256_unpacklo_epi16(p[3], p[4]), _mm256_unpackhi_epi16(p[3], p[4]));
  store_pairs8(pos, stride, _mm256_castsi256_si128(pairs));
  store_pairs8(pos + 8 * stride, stride, _mm256_extracti128_si256(pairs, 1));
}

bool use_avx2() { return vc1_has_avx2(); }

#endif

#endif

struct Plane {
  uint8_t* data;
  int w, h;
};

Plane plane_of(YuvFrame& f, int kind) {
  if (kind == 0) return {f.y.data(), static_cast<int>(f.width), static_cast<int>(f.height)};
  return {kind == 1 ? f.u.data() : f.v.data(), static_cast<int>(f.width / 2), static_cast<int>(f.height / 2)};
}

struct BlockInfo {
  bool intra;
  uint8_t csp;
  uint8_t tt;
  Vc1Mv mv;
};

inline BlockInfo vc1_block_info(const Vc1WorkArrays& w, int kind, int bx, int by) {
  size_t mb, b;
  Vc1Mv mv;
  if (kind == 0) {
    mb = static_cast<size_t>(by >> 1) * w.mb_w + static_cast<size_t>(bx >> 1);
    b = static_cast<size_t>((by & 1) * 2 + (bx & 1));
    mv = w.block_mvs[mb * 4 + b];
  } else {
    mb = static_cast<size_t>(by) * w.mb_w + static_cast<size_t>(bx);
    b = static_cast<size_t>(3 + kind);
    mv = w.chroma_mv[mb];
  }
  size_t i = mb * 6 + b;
  return {w.intra[i] != 0, w.csp[i], w.block_tt[i], mv};
}

// Halves of a P-picture block edge to filter (bit 0 the first four lines,
// bit 1 the second four), with `avail` lines of the edge inside the plane.
// `first_bit`/`second_bit` are the bits of the combined pattern that mark a
// coded quadrant touching each half.
inline int neighbour_edge_halves(const BlockInfo& a, const BlockInfo& b, int pattern, int first_bit,
                                 int second_bit, int avail) {
  if (a.intra || b.intra || !(a.mv == b.mv)) return avail >= 8 ? 3 : avail >= 4 ? 1 : 0;
  int halves = 0;
  if ((pattern & second_bit) && avail >= 8) halves |= 2;
  if ((pattern & first_bit) && avail >= 4) halves |= 1;
  return halves;
}

// The halves (bit 0 the first four lines, bit 1 the second four) a
// P-picture block filters on its edge with the next block and on its own
// inner edge.
struct EdgeHalves {
  int boundary = 0;
  int inner = 0;
};

// Horizontal edges: the boundary below the block and the inner edge four
// rows down; `below` is the block below (ignored when there is none).
[[gnu::always_inline]] inline EdgeHalves p_horizontal_halves(Plane p, const BlockInfo& cur,
                                                             const BlockInfo& below, int bx, int by,
                                                             int nby) {
  EdgeHalves e;
  int x = 8 * bx, y = 8 * by;
  if (x >= p.w || y >= p.h) return e;
  int avail = p.w - x;
  if (by + 1 < nby && y + 8 < p.h && y + 11 < p.h) {
    // Left half: bottom-left / top-left quadrants (bit 1); right half: bit 0.
    e.boundary = neighbour_edge_halves(cur, below, cur.csp | (below.csp >> 2), 2, 1, avail);
  }
  if ((cur.tt == 3 || cur.tt == 7) && y + 4 < p.h && y + 7 < p.h) {
    if ((cur.csp & 5) && avail >= 8) e.inner |= 2;
    if ((cur.csp & 10) && avail >= 4) e.inner |= 1;
  }
  return e;
}

// Vertical edges: the boundary right of the block and the inner edge four
// columns in; `right` is the block to the right (ignored when there is none).
[[gnu::always_inline]] inline EdgeHalves p_vertical_halves(Plane p, const BlockInfo& cur,
                                                           const BlockInfo& right, int bx, int by, int nbx) {
  EdgeHalves e;
  int x = 8 * bx, y = 8 * by;
  if (x >= p.w || y >= p.h) return e;
  int avail = p.h - y;
  if (bx + 1 < nbx && x + 8 < p.w && x + 11 < p.w) {
    // Upper half: top-right / top-left quadrants (bit 2); lower half: bit 0.
    e.boundary = neighbour_edge_halves(cur, right, cur.csp | (right.csp >> 1), 4, 1, avail);
  }
  if ((cur.tt == 6 || cur.tt == 7) && x + 4 < p.w && x + 7 < p.w) {
    if ((cur.csp & 3) && avail >= 8) e.inner |= 2;
    if ((cur.csp & 12) && avail >= 4) e.inner |= 1;
  }
  return e;
}

// The horizontal edges of block row `by`: in each column the boundary below
// before the inner edge, which reads a row the boundary rewrote. Columns do
// not touch each other's samples, so two blocks side by side go together
// where sixteen-line kernels are at hand.
void p_horizontal_row(Plane p, const BlockInfo* row, const BlockInfo* below, int by, int nbx, int nby,
                      int pq) {
  uint8_t* boundary = p.data + (8 * by + 8) * p.w;
  uint8_t* inner = p.data + (8 * by + 4) * p.w;
  int bx = 0;
#if defined(WMV_VC1_AVX2)
  if (use_avx2() && 8 * nbx <= p.w) {
    for (; bx + 1 < nbx; bx += 2) {
      const EdgeHalves a = p_horizontal_halves(p, row[bx], below[bx], bx, by, nby);
      const EdgeHalves b = p_horizontal_halves(p, row[bx + 1], below[bx + 1], bx + 1, by, nby);
      if (a.boundary | b.boundary)
        filter_across_rows16(boundary + 8 * bx, p.w, a.boundary | b.boundary << 2, pq);
      if (a.inner | b.inner) filter_across_rows16(inner + 8 * bx, p.w, a.inner | b.inner << 2, pq);
    }
  }
#endif
  for (; bx < nbx; ++bx) {
    const EdgeHalves e = p_horizontal_halves(p, row[bx], below[bx], bx, by, nby);
    if (e.boundary) loop_filter_edge_halves(boundary + 8 * bx, 1, p.w, e.boundary, pq);
    if (e.inner) loop_filter_edge_halves(inner + 8 * bx, 1, p.w, e.inner, pq);
  }
}

// The vertical edges of block rows `by` (and `by + 1` when `pair`): along
// each line the boundary right of a block before its inner edge, block
// after block. Lines do not touch each other's samples, so two block rows
// go together when `pair` is set (sixteen-line kernels only).
void p_vertical_rows(Plane p, const BlockInfo* row, int by, int nbx, int pq, bool pair) {
  uint8_t* line = p.data + 8 * by * p.w;
#if defined(WMV_VC1_AVX2)
  if (pair) {
    const BlockInfo* next = row + nbx;
    for (int bx = 0; bx < nbx; ++bx) {
      const int r = bx + 1 < nbx ? bx + 1 : bx;
      const EdgeHalves a = p_vertical_halves(p, row[bx], row[r], bx, by, nbx);
      const EdgeHalves b = p_vertical_halves(p, next[bx], next[r], bx, by + 1, nbx);
      if (a.boundary | b.boundary)
        filter_across_columns16(line + 8 * bx + 8, p.w, a.boundary | b.boundary << 2, pq);
      if (a.inner | b.inner) filter_across_columns16(line + 8 * bx + 4, p.w, a.inner | b.inner << 2, pq);
    }
    return;
  }
#endif
  for (int bx = 0; bx < nbx; ++bx) {
    const EdgeHalves e = p_vertical_halves(p, row[bx], bx + 1 < nbx ? row[bx + 1] : row[bx], bx, by, nbx);
    if (e.boundary) loop_filter_edge_halves(line + 8 * bx + 8, p.w, 1, e.boundary, pq);
    if (e.inner) loop_filter_edge_halves(line + 8 * bx + 4, p.w, 1, e.inner, pq);
  }
}

}  // namespace

void smooth_vertical_edge(int32_t* left, int32_t* right) {
  for (int k = 0; k < 8; ++k)
    smooth_line(left[k * 8 + 6], left[k * 8 + 7], right[k * 8], right[k * 8 + 1], k);
}

void smooth_horizontal_edge(int32_t* upper, int32_t* lower) {
  for (int k = 0; k < 8; ++k) smooth_line(upper[48 + k], upper[56 + k], lower[k], lower[8 + k], k);
}

void smooth_overlap_row(Vc1WorkArrays& w, uint32_t r, OverlapEdges edges) {
  if (edges == OverlapEdges::IntraPairs) {
    smooth_row(w, r, [&w](size_t ma, int ba, size_t mb, int bb) {
      return w.intra[ma * 6 + static_cast<size_t>(ba)] && w.intra[mb * 6 + static_cast<size_t>(bb)];
    });
  } else {
    smooth_row(w, r, [&w](size_t ma, int, size_t mb, int) { return w.overflags[ma] && w.overflags[mb]; });
  }
}

void loop_filter_edge_reference(uint8_t* pos, int along, int across, int lines, int pquant) {
  for (int seg = 0; seg + 3 < lines; seg += 4) {
    uint8_t* base = pos + seg * along;
    if (!filter_line(base + 2 * along, across, pquant)) continue;
    filter_line(base, across, pquant);
    filter_line(base + along, across, pquant);
    filter_line(base + 3 * along, across, pquant);
  }
}

void loop_filter_edge_halves_reference(uint8_t* pos, int along, int across, int halves, int pquant) {
  if (halves & 1) loop_filter_edge_reference(pos, along, across, 4, pquant);
  if (halves & 2) loop_filter_edge_reference(pos + 4 * along, along, across, 4, pquant);
}

#if defined(__SSE2__)

void loop_filter_edge(uint8_t* pos, int along, int across, int lines, int pquant) {
  int wide = 0;  // lines taken sixteen at a time
#if defined(WMV_VC1_AVX2)
  if ((along == 1 || across == 1) && use_avx2()) {
    wide = lines & ~15;
    for (int seg = 0; seg < wide; seg += 16) {
      if (along == 1) {
        filter_across_rows16(pos + seg, across, 15, pquant);
      } else {
        filter_across_columns16(pos + seg * along, along, 15, pquant);
      }
    }
  }
#endif
  pos += wide * along;
  lines -= wide;
  if (along == 1) {
    int seg = 0;
    for (; seg + 7 < lines; seg += 8) filter_across_rows(pos + seg, across, 3, pquant);
    if (seg + 3 < lines) filter_across_rows(pos + seg, across, 1, pquant);
  } else if (across == 1) {
    int seg = 0;
    for (; seg + 7 < lines; seg += 8) filter_across_columns(pos + seg * along, along, 3, pquant);
    if (seg + 3 < lines) filter_across_columns(pos + seg * along, along, 1, pquant);
  } else {
    loop_filter_edge_reference(pos, along, across, lines, pquant);
  }
}

void loop_filter_edge_halves(uint8_t* pos, int along, int across, int halves, int pquant) {
  if (along == 1) {
    filter_across_rows(pos, across, halves, pquant);
  } else if (across == 1) {
    filter_across_columns(pos, along, halves, pquant);
  } else {
    loop_filter_edge_halves_reference(pos, along, across, halves, pquant);
  }
}

#else

void loop_filter_edge(uint8_t* pos, int along, int across, int lines, int pquant) {
  loop_filter_edge_reference(pos, along, across, lines, pquant);
}

void loop_filter_edge_halves(uint8_t* pos, int along, int across, int halves, int pquant) {
  loop_filter_edge_halves_reference(pos, along, across, halves, pquant);
}

#endif

void loop_filter_picture(YuvFrame& pic, int pquant, uint32_t mb_w, uint32_t mb_h) {
  for (int kind = 0; kind < 3; ++kind) {
    Plane p = plane_of(pic, kind);
    int mbs = kind == 0 ? 16 : 8;
    int nbx = static_cast<int>(mb_w) * (kind == 0 ? 2 : 1),
        nby = static_cast<int>(mb_h) * (kind == 0 ? 2 : 1);
    // Each edge whole: its macroblock pieces are multiples of four lines, and
    // the four-line segments of an edge do not touch each other's samples.
    const int row_len = std::min(static_cast<int>(mb_w) * mbs, p.w) & ~3;
    const int column_len = std::min(static_cast<int>(mb_h) * mbs, p.h) & ~3;
    for (int by = 1; by < nby; ++by) {
      int y = 8 * by;
      if (y + 3 >= p.h) continue;
      loop_filter_edge(p.data + y * p.w, 1, p.w, row_len, pquant);
    }
    for (int bx = 1; bx < nbx; ++bx) {
      int x = 8 * bx;
      if (x + 3 >= p.w) continue;
      loop_filter_edge(p.data + x, p.w, 1, column_len, pquant);
    }
  }
}

void loop_filter_p_picture(YuvFrame& pic, const Vc1WorkArrays& w, int pq) {
  // Each block's coding data gathered once per plane: both passes read every block
  // with its neighbours.
  std::vector<BlockInfo> info;
  for (int kind = 0; kind < 3; ++kind) {
    Plane p = plane_of(pic, kind);
    int nbx = static_cast<int>(w.mb_w) * (kind == 0 ? 2 : 1),
        nby = static_cast<int>(w.mb_h) * (kind == 0 ? 2 : 1);
    info.resize(static_cast<size_t>(nbx) * static_cast<size_t>(nby));
    for (int by = 0; by < nby; ++by)
      for (int bx = 0; bx < nbx; ++bx)
        info[static_cast<size_t>(by) * nbx + bx] = vc1_block_info(w, kind, bx, by);
    for (int by = 0; by < nby; ++by) {
      const BlockInfo* row = &info[static_cast<size_t>(by) * nbx];
      p_horizontal_row(p, row, by + 1 < nby ? row + nbx : row, by, nbx, nby, pq);
    }
    // Block rows in pairs where sixteen-line kernels are at hand (the plane's
    // rows reach past the second row: it is a whole block row).
#if defined(WMV_VC1_AVX2)
    const int pair_rows = use_avx2() && 8 * nby <= p.h ? nby & ~1 : 0;
#else
    const int pair_rows = 0;
#endif
    for (int by = 0; by < nby; by += by < pair_rows ? 2 : 1)
      p_vertical_rows(p, &info[static_cast<size_t>(by) * nbx], by, nbx, pq, by < pair_rows);
  }
}

}  // namespace wmv
