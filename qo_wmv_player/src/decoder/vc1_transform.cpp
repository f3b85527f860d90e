// VC-1 integer inverse transforms and the transform dispatch.
#include "decoder/vc1_transform.hpp"

#include "decoder/vc1_transform_simd.hpp"
#include "qo_simple_idct.hpp"

namespace wmv {

namespace {

// 8-point inverse over x[0], x[step], ...; results rounded by (y + r) >> s,
// with r_hi used for outputs 4..7.
inline void tx8(int32_t* x, int step, int r, int r_hi, int s) {
  // All inputs are copied out first because the outputs overwrite the same positions.
  int32_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  int32_t x4 = x[4 * step], x5 = x[5 * step], x6 = x[6 * step], x7 = x[7 * step];
  // Even inputs feed e0..e3 and odd inputs o0..o3. Outputs k and 7 - k share one pair, as sum and
  // difference.
  int32_t t1 = 12 * (x0 + x4), t2 = 12 * (x0 - x4);
  int32_t t3 = 16 * x2 + 6 * x6, t4 = 6 * x2 - 16 * x6;
  int32_t e0 = t1 + t3, e1 = t2 + t4, e2 = t2 - t4, e3 = t1 - t3;
  int32_t o0 = 16 * x1 + 15 * x3 + 9 * x5 + 4 * x7;
  int32_t o1 = 15 * x1 - 4 * x3 - 16 * x5 - 9 * x7;
  int32_t o2 = 9 * x1 - 16 * x3 + 4 * x5 + 15 * x7;
  int32_t o3 = 4 * x1 - 9 * x3 + 15 * x5 - 16 * x7;
  x[0] = (e0 + o0 + r) >> s;
  x[step] = (e1 + o1 + r) >> s;
  x[2 * step] = (e2 + o2 + r) >> s;
  x[3 * step] = (e3 + o3 + r) >> s;
  // The separate rounding term matters in the column pass, where r is 64 and r_hi is 65: a sum of
  // 63 gives 127 >> 7 = 0 in outputs 0..3 but 128 >> 7 = 1 in outputs 4..7.
  x[4 * step] = (e3 - o3 + r_hi) >> s;
  x[5 * step] = (e2 - o2 + r_hi) >> s;
  x[6 * step] = (e1 - o1 + r_hi) >> s;
  x[7 * step] = (e0 - o0 + r_hi) >> s;
}

// 4-point counterpart of tx8, in place, with one rounding term for all four outputs. An input of
// 8, 0, 0, 0 with r = 4 and s = 3 gives (136 + 4) >> 3 = 17 everywhere.
inline void tx4(int32_t* x, int step, int r, int s) {
  int32_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  int32_t t1 = 17 * (x0 + x2), t2 = 17 * (x0 - x2);
  int32_t t3 = 22 * x1 + 10 * x3, t4 = 22 * x3 - 10 * x1;
  x[0] = (t1 + t3 + r) >> s;
  x[step] = (t2 - t4 + r) >> s;
  x[2 * step] = (t2 + t4 + r) >> s;
  x[3 * step] = (t1 - t3 + r) >> s;
}

template <typename F>
void simple_on_16bit(int32_t* block, F f) {
  int16_t b[64];
  for (int i = 0; i < 64; ++i)
    b[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(block[i])));
  f(b);
  for (int i = 0; i < 64; ++i) block[i] = b[i];
}

}  // namespace

namespace {

bool zero_row(const int32_t* x, int n) {
  for (int i = 0; i < n; ++i) {
    if (x[i] != 0) return false;
  }
  return true;
}

}  // namespace

void vc1_inverse_transform_8x8(int32_t* b) {
#if defined(WMV_VC1_TRANSFORM_SSE2)
  sse2::vc1_inverse_transform_8x8(b);
#else
  vc1_inverse_transform_8x8_reference(b);
#endif
}

// Exact shortcuts: an all-zero row transforms to zeros ((0 + 4) >> 3), and a
// block holding only its DC gives 12 * DC in every position of each pass.
void vc1_inverse_transform_8x8_reference(int32_t* b) {
  // Tests everything after the DC. For a DC of 64, t = 772 >> 3 = 96 and the block fills with 1216
  // >> 7 = 9.
  if (zero_row(b + 1, 63)) {
    const int32_t t = (12 * b[0] + 4) >> 3;
    const int32_t top = (12 * t + 64) >> 7, bottom = (12 * t + 65) >> 7;
    for (int i = 0; i < 32; ++i) b[i] = top;
    for (int i = 32; i < 64; ++i) b[i] = bottom;
    return;
  }
  // Rows must be finished before columns: each pass rounds, so swapping them could change the
  // result.
  for (int r = 0; r < 8; ++r) {
    if (!zero_row(b + 8 * r, 8)) tx8(b + 8 * r, 1, 4, 4, 3);
  }
  for (int c = 0; c < 8; ++c) tx8(b + c, 8, 64, 65, 7);
}

// Eight-point rows, then four-point columns, on the four rows from row0 only; the other half of
// the block is untouched.
void vc1_inverse_transform_8x4_reference(int32_t* b, int row0) {
  for (int r = 0; r < 4; ++r) tx8(b + 8 * (row0 + r), 1, 4, 4, 3);
  for (int c = 0; c < 8; ++c) tx4(b + 8 * row0 + c, 8, 64, 7);
}

// Works on four columns from col0. Its columns are eight points long, so rows 4..7 round with 65,
// unlike in the 8x4 and 4x4 forms.
void vc1_inverse_transform_4x8_reference(int32_t* b, int col0) {
  for (int r = 0; r < 8; ++r) tx4(b + 8 * r + col0, 1, 4, 3);
  for (int c = 0; c < 4; ++c) tx8(b + col0 + c, 8, 64, 65, 7);
}

void vc1_inverse_transform_4x4_reference(int32_t* b, int row0, int col0) {
  for (int r = 0; r < 4; ++r) tx4(b + 8 * (row0 + r) + col0, 1, 4, 3);
  for (int c = 0; c < 4; ++c) tx4(b + 8 * row0 + col0 + c, 8, 64, 7);
}

#if defined(WMV_VC1_TRANSFORM_SSE2)
void vc1_inverse_transform_8x4(int32_t* b, int row0) { sse2::vc1_inverse_transform_8x4(b, row0); }
void vc1_inverse_transform_4x8(int32_t* b, int col0) { sse2::vc1_inverse_transform_4x8(b, col0); }
void vc1_inverse_transform_4x4(int32_t* b, int row0, int col0) {
  sse2::vc1_inverse_transform_4x4(b, row0, col0);
}
#else
// Without SSE2 the public names forward to the reference versions, so callers need no condition of
// their own.
void vc1_inverse_transform_8x4(int32_t* b, int row0) { vc1_inverse_transform_8x4_reference(b, row0); }
void vc1_inverse_transform_4x8(int32_t* b, int col0) { vc1_inverse_transform_4x8_reference(b, col0); }
void vc1_inverse_transform_4x4(int32_t* b, int row0, int col0) {
  vc1_inverse_transform_4x4_reference(b, row0, col0);
}
#endif

// A type that names one half transforms only that half; the other keeps its input values on the
// integer path, and its low 16 bits on the other path.
void inverse_transform_block(int32_t* block, int type, bool integer) {
  if (integer) {
    switch (type) {
      case 1:
        vc1_inverse_transform_8x4(block, 4);
        break;
      case 2:
        vc1_inverse_transform_8x4(block, 0);
        break;
      case 3:
        vc1_inverse_transform_8x4(block, 0);
        vc1_inverse_transform_8x4(block, 4);
        break;
      case 4:
        vc1_inverse_transform_4x8(block, 4);
        break;
      case 5:
        vc1_inverse_transform_4x8(block, 0);
        break;
      case 6:
        vc1_inverse_transform_4x8(block, 0);
        vc1_inverse_transform_4x8(block, 4);
        break;
      case 7:
        // The quarters do not overlap, so their order is free.
        vc1_inverse_transform_4x4(block, 0, 0);
        vc1_inverse_transform_4x4(block, 0, 4);
        vc1_inverse_transform_4x4(block, 4, 0);
        vc1_inverse_transform_4x4(block, 4, 4);
        break;
      // Takes type 0 and every code not listed above.
      default:
        vc1_inverse_transform_8x8(block);
        break;
    }
    return;
  }
  // Same type mapping as above, but on a 16-bit copy of the block, since the simple_idct functions
  // are given int16_t data.
  simple_on_16bit(block, [type](int16_t* b) {
    switch (type) {
      case 1:
        simple_idct_8x4(b, 4);
        break;
      case 2:
        simple_idct_8x4(b, 0);
        break;
      case 3:
        simple_idct_8x4(b, 0);
        simple_idct_8x4(b, 4);
        break;
      case 4:
        simple_idct_4x8(b, 4);
        break;
      case 5:
        simple_idct_4x8(b, 0);
        break;
      case 6:
        simple_idct_4x8(b, 0);
        simple_idct_4x8(b, 4);
        break;
      case 7:
        simple_idct_4x4(b, 0, 0);
        simple_idct_4x4(b, 0, 4);
        simple_idct_4x4(b, 4, 0);
        simple_idct_4x4(b, 4, 4);
        break;
      default:
        simple_idct_8x8(b);
        break;
    }
  });
}

}  // namespace wmv
