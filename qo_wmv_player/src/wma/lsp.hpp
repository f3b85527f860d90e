// WmaLspCurve: the WMA v1/v2 line-spectral-pair exponent curve. Ten LSP
// values describe the spectral envelope; for each coefficient i the curve is
// v^(-1/4) with v = (w + 2) E^2 + (2 - w) O^2, w = 2 cos(i pi / frame_len),
// E and O the products of (w - lsp[k]) over even and odd k (times 0.5).
// v^(-1/4) comes from a table on the float exponent and a linear
// interpolation on the top 7 mantissa bits.
#pragma once

#include <array>
#include <vector>

namespace wmv {

class WmaLspCurve {
 public:
  explicit WmaLspCurve(int frame_len = 0);

  // Writes block_len curve values (block_len <= frame_len); returns their maximum (>= 0).
  float curve(const std::array<float, 10>& lsp, int block_len, float* out) const;
  // The table-driven v^(-1/4).
  float pow_m1_4(float v) const;

 private:
  std::vector<float> cos_table_;     // frame_len: 2 cos(i * pi / frame_len)
  std::array<float, 256> pow_e_{};   // 2^(-(e - 126) / 4)
  std::array<float, 128> pow_m1_{};  // 2 a_i - a_(i+1)
  std::array<float, 128> pow_m2_{};  // a_(i+1) - a_i
};

}  // namespace wmv
