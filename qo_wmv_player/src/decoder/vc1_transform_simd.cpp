// SSE2 VC-1 8x8 integer inverse transform (SMPTE 421M 8.1.3): the block is
// transposed so the row pass runs four rows per vector, transposed back, and
// the column pass runs four columns per vector.
#include "decoder/vc1_transform_simd.hpp"

#if defined(WMV_VC1_TRANSFORM_SSE2)

#include <emmintrin.h>

namespace wmv::sse2 {

namespace {

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
template <int N>
inline __m128i shl(__m128i a) {
  return _mm_slli_epi32(a, N);
}

// 4x4 transpose of 32-bit values in place.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

// 8x8 transpose: v[r][h] holds row r, columns 4h..4h+3.
inline void transpose8(__m128i v[8][2]) {
  transpose4(v[0][0], v[1][0], v[2][0], v[3][0]);
  transpose4(v[4][1], v[5][1], v[6][1], v[7][1]);
  transpose4(v[0][1], v[1][1], v[2][1], v[3][1]);
  transpose4(v[4][0], v[5][0], v[6][0], v[7][0]);
  for (int i = 0; i < 4; ++i) {
    const __m128i t = v[i][1];
    v[i][1] = v[i + 4][0];
    v[i + 4][0] = t;
  }
}

// 8-point inverse over x[0..7] (lane-wise), rounded by (y + r) >> S with
// r_hi for outputs 4..7.
template <int S>
inline void tx8(__m128i x[8], __m128i r, __m128i r_hi) {
  const __m128i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
  const __m128i s04 = add(x0, x4), d04 = sub(x0, x4);
  const __m128i t1 = add(shl<3>(s04), shl<2>(s04));  // 12 (x0 + x4)
  const __m128i t2 = add(shl<3>(d04), shl<2>(d04));  // 12 (x0 - x4)
  const __m128i x2_6 = add(shl<2>(x2), shl<1>(x2)), x6_6 = add(shl<2>(x6), shl<1>(x6));
  const __m128i t3 = add(shl<4>(x2), x6_6);  // 16 x2 + 6 x6
  const __m128i t4 = sub(x2_6, shl<4>(x6));  // 6 x2 - 16 x6
  const __m128i e0 = add(t1, t3), e1 = add(t2, t4), e2 = sub(t2, t4), e3 = sub(t1, t3);
  // Multiples 4, 9, 15, 16 of the odd inputs.
  auto m4 = [](__m128i v) { return shl<2>(v); };
  auto m9 = [](__m128i v) { return add(shl<3>(v), v); };
  auto m15 = [](__m128i v) { return sub(shl<4>(v), v); };
  auto m16 = [](__m128i v) { return shl<4>(v); };
  const __m128i o0 = add(add(m16(x1), m15(x3)), add(m9(x5), m4(x7)));
  const __m128i o1 = sub(sub(m15(x1), m4(x3)), add(m16(x5), m9(x7)));
  const __m128i o2 = add(sub(m9(x1), m16(x3)), add(m4(x5), m15(x7)));
  const __m128i o3 = add(sub(m4(x1), m9(x3)), sub(m15(x5), m16(x7)));
  x[0] = _mm_srai_epi32(add(add(e0, o0), r), S);
  x[1] = _mm_srai_epi32(add(add(e1, o1), r), S);
  x[2] = _mm_srai_epi32(add(add(e2, o2), r), S);
  x[3] = _mm_srai_epi32(add(add(e3, o3), r), S);
  x[4] = _mm_srai_epi32(add(sub(e3, o3), r_hi), S);
  x[5] = _mm_srai_epi32(add(sub(e2, o2), r_hi), S);
  x[6] = _mm_srai_epi32(add(sub(e1, o1), r_hi), S);
  x[7] = _mm_srai_epi32(add(sub(e0, o0), r_hi), S);
}

// 4-point inverse over x[0..3] (lane-wise), rounded by (y + r) >> S.
template <int S>
inline void tx4(__m128i x[4], __m128i r) {
  const __m128i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  auto m17 = [](__m128i v) { return add(shl<4>(v), v); };
  auto m22 = [](__m128i v) { return add(add(shl<4>(v), shl<2>(v)), shl<1>(v)); };
  auto m10 = [](__m128i v) { return add(shl<3>(v), shl<1>(v)); };
  const __m128i t1 = m17(add(x0, x2)), t2 = m17(sub(x0, x2));
  const __m128i t3 = add(m22(x1), m10(x3)), t4 = sub(m22(x3), m10(x1));
  x[0] = _mm_srai_epi32(add(add(t1, t3), r), S);
  x[1] = _mm_srai_epi32(add(sub(t2, t4), r), S);
  x[2] = _mm_srai_epi32(add(add(t2, t4), r), S);
  x[3] = _mm_srai_epi32(add(sub(t1, t3), r), S);
}

inline __m128i load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace

void vc1_inverse_transform_8x4(int32_t* block, int row0) {
  int32_t* b = block + 8 * row0;
  // v[k] after the transposes: sample k of the four rows (lanes).
  __m128i v[8] = {load(b),     load(b + 8),  load(b + 16), load(b + 24),
                  load(b + 4), load(b + 12), load(b + 20), load(b + 28)};
  transpose4(v[0], v[1], v[2], v[3]);
  transpose4(v[4], v[5], v[6], v[7]);
  const __m128i four = _mm_set1_epi32(4);
  tx8<3>(v, four, four);
  // Back to rows: v[0..3] columns 0-3 of rows 0-3, v[4..7] columns 4-7.
  transpose4(v[0], v[1], v[2], v[3]);
  transpose4(v[4], v[5], v[6], v[7]);
  const __m128i r64 = _mm_set1_epi32(64);
  __m128i left[4] = {v[0], v[1], v[2], v[3]}, right[4] = {v[4], v[5], v[6], v[7]};
  tx4<7>(left, r64);
  tx4<7>(right, r64);
  for (int r = 0; r < 4; ++r) {
    store(b + 8 * r, left[r]);
    store(b + 8 * r + 4, right[r]);
  }
}

void vc1_inverse_transform_4x8(int32_t* block, int col0) {
  int32_t* b = block + col0;
  __m128i top[4] = {load(b), load(b + 8), load(b + 16), load(b + 24)};
  __m128i bottom[4] = {load(b + 32), load(b + 40), load(b + 48), load(b + 56)};
  // Row pass on four rows at a time (lanes), then back to rows.
  const __m128i four = _mm_set1_epi32(4);
  transpose4(top[0], top[1], top[2], top[3]);
  transpose4(bottom[0], bottom[1], bottom[2], bottom[3]);
  tx4<3>(top, four);
  tx4<3>(bottom, four);
  transpose4(top[0], top[1], top[2], top[3]);
  transpose4(bottom[0], bottom[1], bottom[2], bottom[3]);
  __m128i x[8] = {top[0], top[1], top[2], top[3], bottom[0], bottom[1], bottom[2], bottom[3]};
  tx8<7>(x, _mm_set1_epi32(64), _mm_set1_epi32(65));
  for (int r = 0; r < 8; ++r) store(b + 8 * r, x[r]);
}

void vc1_inverse_transform_4x4(int32_t* block, int row0, int col0) {
  int32_t* b = block + 8 * row0 + col0;
  __m128i x[4] = {load(b), load(b + 8), load(b + 16), load(b + 24)};
  transpose4(x[0], x[1], x[2], x[3]);
  tx4<3>(x, _mm_set1_epi32(4));
  transpose4(x[0], x[1], x[2], x[3]);
  tx4<7>(x, _mm_set1_epi32(64));
  for (int r = 0; r < 4; ++r) store(b + 8 * r, x[r]);
}

void vc1_inverse_transform_8x8(int32_t* block) {
  __m128i v[8][2];
  for (int r = 0; r < 8; ++r) {
    v[r][0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
    v[r][1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r + 4));
  }
  // A block holding only its DC gives 12 * DC in every position of each pass.
  __m128i others = _mm_and_si128(v[0][0], _mm_set_epi32(-1, -1, -1, 0));
  for (int r = 0; r < 8; ++r)
    others = _mm_or_si128(others, r == 0 ? v[0][1] : _mm_or_si128(v[r][0], v[r][1]));
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(others, _mm_setzero_si128())) == 0xFFFF) {
    const int32_t t = (12 * block[0] + 4) >> 3;
    const __m128i top = _mm_set1_epi32((12 * t + 64) >> 7), bottom = _mm_set1_epi32((12 * t + 65) >> 7);
    for (int r = 0; r < 8; ++r) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r), r < 4 ? top : bottom);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r + 4), r < 4 ? top : bottom);
    }
    return;
  }
  // Row pass: after the transpose v[k][g] holds sample k of rows 4g..4g+3.
  transpose8(v);
  const __m128i four = _mm_set1_epi32(4);
  for (int g = 0; g < 2; ++g) {
    __m128i x[8] = {v[0][g], v[1][g], v[2][g], v[3][g], v[4][g], v[5][g], v[6][g], v[7][g]};
    tx8<3>(x, four, four);
    for (int k = 0; k < 8; ++k) v[k][g] = x[k];
  }
  // Column pass: back to v[r][h] = row r, columns 4h..4h+3.
  transpose8(v);
  const __m128i r64 = _mm_set1_epi32(64), r65 = _mm_set1_epi32(65);
  for (int h = 0; h < 2; ++h) {
    __m128i x[8] = {v[0][h], v[1][h], v[2][h], v[3][h], v[4][h], v[5][h], v[6][h], v[7][h]};
    tx8<7>(x, r64, r65);
    for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * r + 4 * h), x[r]);
  }
}

}  // namespace wmv::sse2

#endif
