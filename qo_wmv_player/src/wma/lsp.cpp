// WMA v1/v2 LSP exponent curve (see lsp.hpp).
#include "wma/lsp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace wmv {

// Turns ten LSP values into a curve without a power function call per coefficient. The constructor
// fills the cosine and power tables once; curve() then forms two five-factor products per
// coefficient and hands their weighted squares to pow_m1_4(), which only reads the tables.
WmaLspCurve::WmaLspCurve(int frame_len) {
  cos_table_.resize(static_cast<size_t>(std::max(frame_len, 0)));
  const float c = frame_len > 0 ? static_cast<float>(std::numbers::pi / frame_len) : 0.0f;
  for (int i = 0; i < frame_len; ++i)
    cos_table_[static_cast<size_t>(i)] = 2.0f * std::cos(c * static_cast<float>(i));
  for (int i = 0; i < 256; ++i)
    pow_e_[static_cast<size_t>(i)] = std::exp2f(static_cast<float>(i - 126) * -0.25f);
  float b = 1.0f;  // a_128
  // Runs downwards because entry i needs a_(i+1), held in b; the stored line equals a_i at t = 1
  // and a_(i+1) at t = 2.
  for (int i = 127; i >= 0; --i) {
    const float m = static_cast<float>(128 + i) * static_cast<float>(0.5 / 128);
    const float a = static_cast<float>(1.0 / std::sqrt(std::sqrt(static_cast<double>(m))));
    pow_m1_[static_cast<size_t>(i)] = 2 * a - b;
    pow_m2_[static_cast<size_t>(i)] = b - a;
    b = a;
  }
}

float WmaLspCurve::pow_m1_4(float v) const {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const uint32_t e = (bits >> 23) & 255;  // v >= 0 here; the mask keeps the index in range
  const uint32_t m = (bits >> 16) & 127;
  // The low 16 mantissa bits give t in [1, 2). For v = 1, e = 127, m = 0 and t = 1 yield 2^(1/4) *
  // 2^(-1/4) = 1; v = 0 yields a finite 2^31.75.
  const float t = std::bit_cast<float>(((bits & 0xFFFF) << 7) | 0x3F800000u);
  return (pow_m1_[m] + pow_m2_[m] * t) * pow_e_[e];
}

float WmaLspCurve::curve(const std::array<float, 10>& lsp, int block_len, float* out) const {
  // Entries of out past the table length stay unwritten.
  const int n = std::min(block_len, static_cast<int>(cos_table_.size()));
  float max = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float w = cos_table_[static_cast<size_t>(i)];
    float even = 0.5f, odd = 0.5f;
    for (int k = 0; k < 10; k += 2) {
      even *= w - lsp[static_cast<size_t>(k)];
      odd *= w - lsp[static_cast<size_t>(k + 1)];
    }
    // w stays within [-2, 2], so neither weighted square is negative, as pow_m1_4 needs.
    odd *= odd * (2.0f - w);
    even *= even * (2.0f + w);
    const float v = odd + even;
    const float a = pow_m1_4(v);
    out[i] = a;
    max = std::max(max, a);
  }
  return max;
}

}  // namespace wmv
