// qo_simple_idct row/column passes; 64-bit sums, 16-bit stores.
#include "qo_simple_idct.hpp"

namespace wmv {

namespace {

// W4 is one below 2^14, so the general row path scales a lone x0 by slightly less than 8.
constexpr int64_t W1 = 22725, W2 = 21407, W3 = 19266, W4 = 16383, W5 = 12873, W6 = 8867, W7 = 4520;
constexpr int64_t R0 = 23170, R1 = 30274, R2 = 12540;
constexpr int64_t C0 = 2896, C1 = 3784, C2 = 1567;

// Keeps the low 16 bits, so a value out of range wraps instead of clamping: a lone row input of
// 4096 scales to 32768 and is stored as -32768.
int16_t t16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }

// 8-point pass over x[0], x[step], ... ; `column` selects the column variant.
void idct8(int16_t* x, int step, bool column) {
  int64_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  int64_t x4 = x[4 * step], x5 = x[5 * step], x6 = x[6 * step], x7 = x[7 * step];
  // The shortcut affects results as well as speed: for x0 = 1025 it stores 8200, while the sums
  // below would give 8199. Columns never take it.
  if (!column && (x1 | x2 | x3 | x4 | x5 | x6 | x7) == 0) {
    int16_t dc = t16(x0 * 8);
    for (int i = 0; i < 8; ++i) x[i * step] = dc;
    return;
  }
  // The bias rounds the final shift: 1024 is half of 2^11, and 32 * W4 = 524256 is just under half
  // of 2^20. A lone coefficient of 80 becomes 640 along its row, then (16383 * 672) >> 20 = 10
  // down each column.
  int64_t a0 = column ? W4 * (x0 + 32) : W4 * x0 + 1024;
  int64_t a1 = a0, a2 = a0, a3 = a0;
  a0 += W2 * x2 + W4 * x4 + W6 * x6;
  a1 += W6 * x2 - W4 * x4 - W2 * x6;
  a2 += -W6 * x2 - W4 * x4 + W2 * x6;
  a3 += -W2 * x2 + W4 * x4 - W6 * x6;
  int64_t b0 = W1 * x1 + W3 * x3 + W5 * x5 + W7 * x7;
  int64_t b1 = W3 * x1 - W7 * x3 - W1 * x5 - W5 * x7;
  int64_t b2 = W5 * x1 - W1 * x3 + W7 * x5 + W3 * x7;
  int64_t b3 = W7 * x1 - W5 * x3 + W3 * x5 - W1 * x7;
  int s = column ? 20 : 11;
  x[0] = t16((a0 + b0) >> s);
  x[step] = t16((a1 + b1) >> s);
  x[2 * step] = t16((a2 + b2) >> s);
  x[3 * step] = t16((a3 + b3) >> s);
  x[4 * step] = t16((a3 - b3) >> s);
  x[5 * step] = t16((a2 - b2) >> s);
  x[6 * step] = t16((a1 - b1) >> s);
  x[7 * step] = t16((a0 - b0) >> s);
}

// Four-point pass. Its row weights gain about 11.3 and its column weights about 1/45, which lets
// either direction pair with an eight-point pass in the other.
void idct4(int16_t* x, int step, bool column) {
  int64_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  int64_t c0, c1, c2, c3;
  int s;
  if (column) {
    c0 = C0 * (x0 + x2) + 65536;
    c2 = C0 * (x0 - x2) + 65536;
    c1 = C1 * x1 + C2 * x3;
    c3 = C2 * x1 - C1 * x3;
    s = 17;
  } else {
    c0 = R0 * (x0 + x2) + 1024;
    c2 = R0 * (x0 - x2) + 1024;
    c1 = R1 * x1 + R2 * x3;
    c3 = R2 * x1 - R1 * x3;
    s = 11;
  }
  x[0] = t16((c0 + c1) >> s);
  x[step] = t16((c2 + c3) >> s);
  x[2 * step] = t16((c2 - c3) >> s);
  x[3 * step] = t16((c0 - c1) >> s);
}

}  // namespace

// Rows go first in all four variants: they leave scaled-up intermediates that the larger column
// shift brings back down.
void simple_idct_8x8(int16_t* b) {
  for (int r = 0; r < 8; ++r) idct8(b + 8 * r, 1, false);
  for (int c = 0; c < 8; ++c) idct8(b + c, 8, true);
}

void simple_idct_8x4(int16_t* b, int row0) {
  for (int r = 0; r < 4; ++r) idct8(b + 8 * (row0 + r), 1, false);
  for (int c = 0; c < 8; ++c) idct4(b + 8 * row0 + c, 8, true);
}

void simple_idct_4x8(int16_t* b, int col0) {
  for (int r = 0; r < 8; ++r) idct4(b + 8 * r + col0, 1, false);
  for (int c = 0; c < 4; ++c) idct8(b + col0 + c, 8, true);
}

void simple_idct_4x4(int16_t* b, int row0, int col0) {
  for (int r = 0; r < 4; ++r) idct4(b + 8 * (row0 + r) + col0, 1, false);
  for (int c = 0; c < 4; ++c) idct4(b + 8 * row0 + col0 + c, 8, true);
}

}  // namespace wmv
