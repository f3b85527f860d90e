#include "video/idct.hpp"

#include <cstring>

#include "video/videodsp.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define QO_MPEG2_AVX2 1
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qo_mpeg2 {
namespace {

constexpr int W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867, W7 = 4520;
constexpr int kRowRound = 1 << 10;
constexpr int kColRound = W4 * 32;  // W4 x ((1 << 19) / W4)

// One 1-D pass over 8 values at `p` spaced by `step`; `round` and `shift` per pass.
// Partial sums are computed with 32-bit wrap-around (well defined).
template <int Round, int Shift>
inline void idct_1d(std::int16_t* p, int step) {
  const std::int32_t c0 = p[0], c1 = p[step], c2 = p[2 * step], c3 = p[3 * step];
  const std::int32_t c4 = p[4 * step], c5 = p[5 * step], c6 = p[6 * step], c7 = p[7 * step];
  auto m = [](std::int32_t w, std::int32_t c) { return static_cast<std::uint32_t>(w * c); };
  const std::uint32_t base = m(W4, c0) + static_cast<std::uint32_t>(Round);
  std::uint32_t a0 = base + m(W2, c2), a1 = base + m(W6, c2), a2 = base - m(W6, c2), a3 = base - m(W2, c2);
  std::uint32_t b0 = m(W1, c1) + m(W3, c3), b1 = m(W3, c1) - m(W7, c3);
  std::uint32_t b2 = m(W5, c1) - m(W1, c3), b3 = m(W7, c1) - m(W5, c3);
  a0 += m(W4, c4) + m(W6, c6);
  a1 += -m(W4, c4) - m(W2, c6);
  a2 += -m(W4, c4) + m(W2, c6);
  a3 += m(W4, c4) - m(W6, c6);
  b0 += m(W5, c5) + m(W7, c7);
  b1 += -m(W1, c5) - m(W5, c7);
  b2 += m(W7, c5) + m(W3, c7);
  b3 += m(W3, c5) - m(W1, c7);
  auto out = [](std::uint32_t v) { return static_cast<std::int16_t>(static_cast<std::int32_t>(v) >> Shift); };
  p[0] = out(a0 + b0);
  p[7 * step] = out(a0 - b0);
  p[step] = out(a1 + b1);
  p[6 * step] = out(a1 - b1);
  p[2 * step] = out(a2 + b2);
  p[5 * step] = out(a2 - b2);
  p[3 * step] = out(a3 + b3);
  p[4 * step] = out(a3 - b3);
}

// Row pass with the zero shortcuts: an all-zero row stays zero, a DC-only row is
// (W4 x c0 + 1024) >> 11 everywhere (exactly what the full pass gives).
inline void row_pass_fast(std::int16_t* row) {
  std::uint64_t hi, lo;
  std::memcpy(&lo, row, 8);
  std::memcpy(&hi, row + 4, 8);
  if (((lo >> 16) | hi) == 0) {
    if (row[0] == 0) return;
    const std::int16_t v = static_cast<std::int16_t>((W4 * row[0] + kRowRound) >> 11);
    for (int i = 0; i < 8; ++i) row[i] = v;
    return;
  }
  const std::int32_t c0 = row[0], c1 = row[1], c2 = row[2], c3 = row[3];
  std::int32_t a0 = W4 * c0 + kRowRound;
  std::int32_t a1 = a0 + W6 * c2, a2 = a0 - W6 * c2, a3 = a0 - W2 * c2;
  a0 += W2 * c2;
  std::int32_t b0 = W1 * c1 + W3 * c3, b1 = W3 * c1 - W7 * c3, b2 = W5 * c1 - W1 * c3, b3 = W7 * c1 - W5 * c3;
  if (hi != 0) {
    const std::int32_t c4 = row[4], c5 = row[5], c6 = row[6], c7 = row[7];
    a0 += W4 * c4 + W6 * c6;
    a1 += -W4 * c4 - W2 * c6;
    a2 += -W4 * c4 + W2 * c6;
    a3 += W4 * c4 - W6 * c6;
    b0 += W5 * c5 + W7 * c7;
    b1 += -W1 * c5 - W5 * c7;
    b2 += W7 * c5 + W3 * c7;
    b3 += W3 * c5 - W1 * c7;
  }
  row[0] = static_cast<std::int16_t>((a0 + b0) >> 11);
  row[7] = static_cast<std::int16_t>((a0 - b0) >> 11);
  row[1] = static_cast<std::int16_t>((a1 + b1) >> 11);
  row[6] = static_cast<std::int16_t>((a1 - b1) >> 11);
  row[2] = static_cast<std::int16_t>((a2 + b2) >> 11);
  row[5] = static_cast<std::int16_t>((a2 - b2) >> 11);
  row[3] = static_cast<std::int16_t>((a3 + b3) >> 11);
  row[4] = static_cast<std::int16_t>((a3 - b3) >> 11);
}

#if defined(__SSE2__)
// Column pass over all 8 columns at once: each product pair is one pmaddwd, which is
// exact (16-bit inputs, 32-bit sums); the final a +/- b may exceed 32 bits for extreme
// inputs and wraps, as 32-bit hardware does.
inline void column_pass_sse2(std::int16_t* blk) {
  auto load = [&](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * r)); };
  const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
  const __m128i r4 = load(4), r5 = load(5), r6 = load(6), r7 = load(7);
  auto pair = [](int x, int y) {
    return _mm_set1_epi32((static_cast<std::uint16_t>(y) << 16) | static_cast<std::uint16_t>(x));
  };
  const __m128i zero = _mm_setzero_si128();
  (void)zero;
  __m128i out_lo[8], out_hi[8];
  for (int half = 0; half < 2; ++half) {
    auto il = [&](__m128i x, __m128i y) {
      return half == 0 ? _mm_unpacklo_epi16(x, y) : _mm_unpackhi_epi16(x, y);
    };
    const __m128i x04 = il(r0, r4), x26 = il(r2, r6), x13 = il(r1, r3), x57 = il(r5, r7);
    const __m128i round = _mm_set1_epi32(kColRound);
    // even part
    const __m128i e0 = _mm_add_epi32(_mm_madd_epi16(x04, pair(W4, W4)), round);
    const __m128i e1 = _mm_add_epi32(_mm_madd_epi16(x04, pair(W4, -W4)), round);
    const __m128i f0 = _mm_madd_epi16(x26, pair(W2, W6));
    const __m128i f1 = _mm_madd_epi16(x26, pair(W6, -W2));
    const __m128i a0 = _mm_add_epi32(e0, f0), a3 = _mm_sub_epi32(e0, f0);
    const __m128i a1 = _mm_add_epi32(e1, f1), a2 = _mm_sub_epi32(e1, f1);
    // odd part
    const __m128i b0 = _mm_add_epi32(_mm_madd_epi16(x13, pair(W1, W3)), _mm_madd_epi16(x57, pair(W5, W7)));
    const __m128i b1 = _mm_add_epi32(_mm_madd_epi16(x13, pair(W3, -W7)), _mm_madd_epi16(x57, pair(-W1, -W5)));
    const __m128i b2 = _mm_add_epi32(_mm_madd_epi16(x13, pair(W5, -W1)), _mm_madd_epi16(x57, pair(W7, W3)));
    const __m128i b3 = _mm_add_epi32(_mm_madd_epi16(x13, pair(W7, -W5)), _mm_madd_epi16(x57, pair(W3, -W1)));
    __m128i* out = half == 0 ? out_lo : out_hi;
    out[0] = _mm_srai_epi32(_mm_add_epi32(a0, b0), 20);
    out[7] = _mm_srai_epi32(_mm_sub_epi32(a0, b0), 20);
    out[1] = _mm_srai_epi32(_mm_add_epi32(a1, b1), 20);
    out[6] = _mm_srai_epi32(_mm_sub_epi32(a1, b1), 20);
    out[2] = _mm_srai_epi32(_mm_add_epi32(a2, b2), 20);
    out[5] = _mm_srai_epi32(_mm_sub_epi32(a2, b2), 20);
    out[3] = _mm_srai_epi32(_mm_add_epi32(a3, b3), 20);
    out[4] = _mm_srai_epi32(_mm_sub_epi32(a3, b3), 20);
  }
  for (int r = 0; r < 8; ++r) {
    // Truncate to 16 bits (as the scalar pass stores): pack after masking to 16 bits.
    const __m128i lo = _mm_srai_epi32(_mm_slli_epi32(out_lo[r], 16), 16);
    const __m128i hi = _mm_srai_epi32(_mm_slli_epi32(out_hi[r], 16), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * r), _mm_packs_epi32(lo, hi));
  }
}
#endif

#if defined(QO_MPEG2_AVX2)
// AVX2: both passes as vector passes. A pass takes eight rows of eight values and
// transforms every column (lane) at once: each product pair is one vpmaddwd over 16
// lanes (columns 0-3 in the low half, 4-7 in the high half), exact as in the SSE2
// column pass; sums wrap in 32 bits like the scalar passes, and results truncate to 16
// bits as the scalar passes store them. The row pass runs as a column pass on the
// transposed block.
#define QO_AVX2 __attribute__((target("avx2")))

QO_AVX2 __attribute__((always_inline)) inline void transpose8x8(__m128i r[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Rows x and y interleaved; the low 128 bits hold columns 0-3, the high 128 bits 4-7.
QO_AVX2 __attribute__((always_inline)) inline __m256i interleave(__m128i x, __m128i y) {
  return _mm256_set_m128i(_mm_unpackhi_epi16(x, y), _mm_unpacklo_epi16(x, y));
}

QO_AVX2 __attribute__((always_inline)) inline __m256i pair256(int x, int y) {
  return _mm256_set1_epi32(static_cast<int>(
      (static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16) | static_cast<std::uint16_t>(x)));
}

// 32-bit results shifted, then truncated to 16 bits (sign-extended from the low half).
// Shifted by 20, every 32-bit value is within 16 bits already.
template <int Shift>
QO_AVX2 __attribute__((always_inline)) inline __m256i narrow(__m256i v) {
  if constexpr (Shift >= 16) {
    return _mm256_srai_epi32(v, Shift);
  } else {
    return _mm256_srai_epi32(_mm256_slli_epi32(_mm256_srai_epi32(v, Shift), 16), 16);
  }
}

// Two output rows: packs works per 128-bit half, [p 0-3, q 0-3 | p 4-7, q 4-7], and the
// 64-bit permute restores [p 0-7 | q 0-7].
template <int Shift>
QO_AVX2 __attribute__((always_inline)) inline void store_rows(__m256i p, __m256i q, __m128i& rp,
                                                              __m128i& rq) {
  const __m256i packed =
      _mm256_permute4x64_epi64(_mm256_packs_epi32(narrow<Shift>(p), narrow<Shift>(q)), 0xD8);
  rp = _mm256_castsi256_si128(packed);
  rq = _mm256_extracti128_si256(packed, 1);
}

template <int Round, int Shift>
QO_AVX2 __attribute__((always_inline)) inline void pass_avx2(__m128i r[8]) {
  const __m256i x04 = interleave(r[0], r[4]), x26 = interleave(r[2], r[6]);
  const __m256i x13 = interleave(r[1], r[3]), x57 = interleave(r[5], r[7]);
  const __m256i round = _mm256_set1_epi32(Round);
  const __m256i e0 = _mm256_add_epi32(_mm256_madd_epi16(x04, pair256(W4, W4)), round);
  const __m256i e1 = _mm256_add_epi32(_mm256_madd_epi16(x04, pair256(W4, -W4)), round);
  const __m256i f0 = _mm256_madd_epi16(x26, pair256(W2, W6));
  const __m256i f1 = _mm256_madd_epi16(x26, pair256(W6, -W2));
  const __m256i a0 = _mm256_add_epi32(e0, f0), a3 = _mm256_sub_epi32(e0, f0);
  const __m256i a1 = _mm256_add_epi32(e1, f1), a2 = _mm256_sub_epi32(e1, f1);
  const __m256i b0 =
      _mm256_add_epi32(_mm256_madd_epi16(x13, pair256(W1, W3)), _mm256_madd_epi16(x57, pair256(W5, W7)));
  const __m256i b1 =
      _mm256_add_epi32(_mm256_madd_epi16(x13, pair256(W3, -W7)), _mm256_madd_epi16(x57, pair256(-W1, -W5)));
  const __m256i b2 =
      _mm256_add_epi32(_mm256_madd_epi16(x13, pair256(W5, -W1)), _mm256_madd_epi16(x57, pair256(W7, W3)));
  const __m256i b3 =
      _mm256_add_epi32(_mm256_madd_epi16(x13, pair256(W7, -W5)), _mm256_madd_epi16(x57, pair256(W3, -W1)));
  store_rows<Shift>(_mm256_add_epi32(a0, b0), _mm256_sub_epi32(a0, b0), r[0], r[7]);
  store_rows<Shift>(_mm256_add_epi32(a1, b1), _mm256_sub_epi32(a1, b1), r[1], r[6]);
  store_rows<Shift>(_mm256_add_epi32(a2, b2), _mm256_sub_epi32(a2, b2), r[2], r[5]);
  store_rows<Shift>(_mm256_add_epi32(a3, b3), _mm256_sub_epi32(a3, b3), r[3], r[4]);
}

QO_AVX2 __attribute__((always_inline)) inline void idct_rows_avx2(const std::int16_t* blk, __m128i r[8]) {
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * i));
  transpose8x8(r);
  pass_avx2<kRowRound, 11>(r);
  transpose8x8(r);
  pass_avx2<kColRound, 20>(r);
}

// The block stored column by column: the loaded rows are what the row pass takes, and
// the first transposition is not needed.
QO_AVX2 __attribute__((always_inline)) inline void idct_columns_avx2(const std::int16_t* blk, __m128i r[8]) {
  for (int i = 0; i < 8; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * i));
  pass_avx2<kRowRound, 11>(r);
  transpose8x8(r);
  pass_avx2<kColRound, 20>(r);
}

QO_AVX2 void idct_avx2_impl(std::int16_t* blk) {
  __m128i r[8];
  idct_rows_avx2(blk, r);
  for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(blk + 8 * i), r[i]);
}

// The transform's rows go straight to the samples, clamped to 0..255 as dsp::put_block
// and dsp::add_block do, without storing the block in between.
QO_AVX2 __attribute__((always_inline)) inline void put_rows(const __m128i r[8], std::uint8_t* dst,
                                                            std::ptrdiff_t stride) {
  for (int i = 0; i < 8; i += 2) {
    const __m128i p = _mm_packus_epi16(r[i], r[i + 1]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i * stride), p);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + (i + 1) * stride), _mm_unpackhi_epi64(p, p));
  }
}

QO_AVX2 __attribute__((always_inline)) inline void add_rows(const __m128i r[8], std::uint8_t* dst,
                                                            std::ptrdiff_t stride) {
  const __m128i z = _mm_setzero_si128();
  for (int i = 0; i < 8; ++i) {
    std::uint8_t* d = dst + i * stride;
    const __m128i s = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), z);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(_mm_adds_epi16(s, r[i]), z));
  }
}

QO_AVX2 void idct_put_avx2(std::int16_t* blk, std::uint8_t* dst, std::ptrdiff_t stride) {
  __m128i r[8];
  idct_rows_avx2(blk, r);
  put_rows(r, dst, stride);
}

QO_AVX2 void idct_add_avx2(std::int16_t* blk, std::uint8_t* dst, std::ptrdiff_t stride) {
  __m128i r[8];
  idct_rows_avx2(blk, r);
  add_rows(r, dst, stride);
}

QO_AVX2 void idct_put_columns_avx2(std::int16_t* blk, std::uint8_t* dst, std::ptrdiff_t stride) {
  __m128i r[8];
  idct_columns_avx2(blk, r);
  put_rows(r, dst, stride);
}

QO_AVX2 void idct_add_columns_avx2(std::int16_t* blk, std::uint8_t* dst, std::ptrdiff_t stride) {
  __m128i r[8];
  idct_columns_avx2(blk, r);
  add_rows(r, dst, stride);
}
#undef QO_AVX2
#endif

void idct_sse2(std::int16_t block[64]) {
  for (int r = 0; r < 8; ++r) row_pass_fast(block + 8 * r);
#if defined(__SSE2__)
  column_pass_sse2(block);
#else
  for (int c = 0; c < 8; ++c) idct_1d<kColRound, 20>(block + c, 8);
#endif
}

using IdctFn = void (*)(std::int16_t*);

IdctFn pick_idct() {
#if defined(QO_MPEG2_AVX2)
  if (__builtin_cpu_supports("avx2")) return idct_avx2_impl;
#endif
  return idct_sse2;
}

}  // namespace

bool idct_avx2(std::int16_t block[64]) {
#if defined(QO_MPEG2_AVX2)
  if (!__builtin_cpu_supports("avx2")) return false;
  idct_avx2_impl(block);
  return true;
#else
  (void)block;
  return false;
#endif
}

void idct_baseline(std::int16_t block[64]) { idct_sse2(block); }

int idct_dc_value(int dc) {
  // The row pass gives its DC row value in every column of row 0 (other rows stay 0);
  // the column pass then gives (W4 x v + round) >> 20 in every place.
  const auto v = static_cast<std::int16_t>((W4 * static_cast<std::int16_t>(dc) + kRowRound) >> 11);
  return static_cast<std::int16_t>((W4 * v + kColRound) >> 20);
}

void idct_dc_only(std::int16_t block[64]) {
  const auto out = static_cast<std::int16_t>(idct_dc_value(block[0]));
  for (int i = 0; i < 64; ++i) block[i] = out;
}

void idct_reference(std::int16_t block[64]) {
  for (int r = 0; r < 8; ++r) idct_1d<kRowRound, 11>(block + 8 * r, 1);
  for (int c = 0; c < 8; ++c) idct_1d<kColRound, 20>(block + c, 8);
}

void idct(std::int16_t block[64]) {
  static const IdctFn fn = pick_idct();  // chosen once per process, by the running CPU
  fn(block);
}

namespace {

using IdctWriteFn = void (*)(std::int16_t*, std::uint8_t*, std::ptrdiff_t);

void idct_put_baseline(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride) {
  idct(block);
  dsp::put_block(block, dst, stride);
}

void idct_add_baseline(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride) {
  idct(block);
  dsp::add_block(block, dst, stride);
}

// Without AVX2, a block stored column by column is turned back first.
void transpose_block(const std::int16_t* in, std::int16_t* out) {
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) out[8 * v + u] = in[8 * u + v];
}

void idct_put_columns_baseline(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride) {
  alignas(16) std::int16_t rows[64];
  transpose_block(block, rows);
  idct_put_baseline(rows, dst, stride);
}

void idct_add_columns_baseline(std::int16_t* block, std::uint8_t* dst, std::ptrdiff_t stride) {
  alignas(16) std::int16_t rows[64];
  transpose_block(block, rows);
  idct_add_baseline(rows, dst, stride);
}

IdctWriteFn pick_put_columns() {
#if defined(QO_MPEG2_AVX2)
  if (__builtin_cpu_supports("avx2")) return idct_put_columns_avx2;
#endif
  return idct_put_columns_baseline;
}

IdctWriteFn pick_add_columns() {
#if defined(QO_MPEG2_AVX2)
  if (__builtin_cpu_supports("avx2")) return idct_add_columns_avx2;
#endif
  return idct_add_columns_baseline;
}

IdctWriteFn pick_put() {
#if defined(QO_MPEG2_AVX2)
  if (__builtin_cpu_supports("avx2")) return idct_put_avx2;
#endif
  return idct_put_baseline;
}

IdctWriteFn pick_add() {
#if defined(QO_MPEG2_AVX2)
  if (__builtin_cpu_supports("avx2")) return idct_add_avx2;
#endif
  return idct_add_baseline;
}

}  // namespace

namespace {

#if defined(__SSE2__)
// Blocks whose coefficients are all in row 0 but for the last one, which is 0 or 1: a
// DC block, or a block of horizontal frequencies, with the 1 that mismatch control
// sets so often. The row pass leaves row 0's transform r, the constant row kLastRow of
// the last coefficient (when it is 1) and zero rows; the column pass then gives, in
// column k of row y, (W4 x r[k] + kColRound + kColumnOfLast[y] x kLastRow[k]) >> 20:
// eight sums of a broadcast row and a constant row, in the same wrapping 32-bit
// arithmetic as the full passes.
struct LastCoefficientRows {
  std::int32_t t[8][8];
};

constexpr LastCoefficientRows make_last_rows() {
  // Row pass of (0, ..., 0, 1): a = kRowRound, b0..b3 = W7, -W5, W3, -W1.
  const int b[4] = {W7, -W5, W3, -W1};
  int row[8] = {};
  for (int k = 0; k < 4; ++k) {
    row[k] = (kRowRound + b[k]) >> 11;
    row[7 - k] = (kRowRound - b[k]) >> 11;
  }
  // Column pass of (c0, 0, ..., 0, c7): output y adds these multiples of c7.
  const int col[8] = {W7, -W5, W3, -W1, W1, -W3, W5, -W7};
  LastCoefficientRows r{};
  for (int y = 0; y < 8; ++y)
    for (int k = 0; k < 8; ++k) r.t[y][k] = col[y] * row[k];
  return r;
}

constexpr LastCoefficientRows kLastRows = make_last_rows();

// False (nothing written) when the block is not of that form.
// Columns: the block is stored column by column (coefficient (u, v) at 8 u + v), so row
// 0 of the block is the first value of each stored row.
template <bool Add, bool Columns = false>
inline bool write_row0(const std::int16_t* blk, std::uint8_t* dst, std::ptrdiff_t stride) {
  auto load = [&](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 8 * r)); };
  const int last = blk[63];
  const __m128i z = _mm_setzero_si128();
  bool dc_alone;
  if constexpr (Columns) {
    // Every stored row but its first value, and the last row but its first and last.
    __m128i rest = _mm_or_si128(_mm_or_si128(load(0), load(1)), _mm_or_si128(load(2), load(3)));
    rest = _mm_or_si128(_mm_or_si128(rest, load(4)), _mm_or_si128(load(5), load(6)));
    rest = _mm_or_si128(_mm_srli_si128(rest, 2), _mm_srli_si128(_mm_slli_si128(load(7), 2), 4));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(rest, z)) != 0xFFFF || (last & ~1) != 0) return false;
    dc_alone = (blk[8] | blk[16] | blk[24] | blk[32] | blk[40] | blk[48] | blk[56]) == 0;
  } else {
    const __m128i row0 = load(0);
    __m128i rest = _mm_or_si128(_mm_or_si128(load(1), load(2)), _mm_or_si128(load(3), load(4)));
    rest = _mm_or_si128(rest, _mm_or_si128(load(5), load(6)));
    // Row 7 less its last coefficient.
    rest = _mm_or_si128(rest, _mm_slli_si128(load(7), 2));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(rest, z)) != 0xFFFF || (last & ~1) != 0) return false;
    dc_alone = (_mm_movemask_epi8(_mm_cmpeq_epi16(row0, z)) & 0xFFFC) == 0xFFFC;
  }

  // Row 0's transform (the row pass, in its wrapping arithmetic), then W4 x r + round per
  // column. The values go to the vectors from registers: a vector load of the row just
  // stored would wait for the stores.
  auto column_base = [](std::int16_t r) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(W4 * r) +
                                     static_cast<std::uint32_t>(kColRound));
  };
  __m128i base_lo, base_hi;
  if (dc_alone) {
    // DC alone: one value in every column.
    const auto v = static_cast<std::int16_t>(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(W4 * blk[0]) + kRowRound) >> 11);
    base_lo = base_hi = _mm_set1_epi32(column_base(v));
  } else {
    std::int16_t r[8];
    for (int k = 0; k < 8; ++k) r[k] = blk[Columns ? 8 * k : k];
    idct_1d<kRowRound, 11>(r, 1);
    base_lo = _mm_setr_epi32(column_base(r[0]), column_base(r[1]), column_base(r[2]), column_base(r[3]));
    base_hi = _mm_setr_epi32(column_base(r[4]), column_base(r[5]), column_base(r[6]), column_base(r[7]));
  }

  auto row_out = [&](int y) {
    __m128i lo = base_lo, hi = base_hi;
    if (last) {
      lo = _mm_add_epi32(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastRows.t[y])));
      hi = _mm_add_epi32(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastRows.t[y] + 4)));
    }
    // Within +-2048 after the shift: the pack keeps every value as the 16-bit store does.
    return _mm_packs_epi32(_mm_srai_epi32(lo, 20), _mm_srai_epi32(hi, 20));
  };
  auto write = [&](int y, __m128i v) {
    std::uint8_t* d = dst + y * stride;
    if (Add)
      v = _mm_adds_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), z), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, z));
  };
  if (last) {
    for (int y = 0; y < 8; ++y) write(y, row_out(y));
  } else {
    const __m128i v = row_out(0);  // every row the same
    for (int y = 0; y < 8; ++y) write(y, v);
  }
  return true;
}
#else
template <bool Add, bool Columns = false>
inline bool write_row0(const std::int16_t*, std::uint8_t*, std::ptrdiff_t) {
  return false;
}
#endif

}  // namespace

void idct_put(std::int16_t block[64], std::uint8_t* dst, std::ptrdiff_t stride, bool may_be_row0) {
  if (may_be_row0 && write_row0<false>(block, dst, stride)) return;
  static const IdctWriteFn fn = pick_put();
  fn(block, dst, stride);
}

void idct_add(std::int16_t block[64], std::uint8_t* dst, std::ptrdiff_t stride, bool may_be_row0) {
  if (may_be_row0 && write_row0<true>(block, dst, stride)) return;
  static const IdctWriteFn fn = pick_add();
  fn(block, dst, stride);
}

void idct_put_columns(std::int16_t block[64], std::uint8_t* dst, std::ptrdiff_t stride, bool may_be_row0) {
  if (may_be_row0 && write_row0<false, true>(block, dst, stride)) return;
  static const IdctWriteFn fn = pick_put_columns();
  fn(block, dst, stride);
}

void idct_add_columns(std::int16_t block[64], std::uint8_t* dst, std::ptrdiff_t stride, bool may_be_row0) {
  if (may_be_row0 && write_row0<true, true>(block, dst, stride)) return;
  static const IdctWriteFn fn = pick_add_columns();
  fn(block, dst, stride);
}

}  // namespace qo_mpeg2
