// Mdct: the inverse modified discrete cosine transform of the WMA decoders,
// computed through a complex FFT of a quarter of the output length, in double
// precision with single-precision inputs and outputs; and the sine window.
//
// For n coefficients (a power of two, >= 2):
//   imdct_half(x, y): y[0..n)   = the middle half of the 2n-sample output
//   imdct_full(x, out): out[0..2n) = -scale * sum_j x[j] cos(pi/n (t + 1/2 + n/2)(j + 1/2))
//
// An Mdct is immutable after create() apart from its work buffer, so one
// object must not be used by two threads at once (each decoder owns its own).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "api/error.hpp"

namespace wmv {

class Mdct {
 public:
  // n a power of two, 2 <= n <= 65536; anything else is InvalidData.
  static WmvResult<Mdct> create(int n, double scale);

  int n() const { return n_; }
  double scale() const { return scale_; }

  // input: n coefficients; output: n samples.
  void imdct_half(std::span<const float> input, std::span<float> output) const;
  // input: n coefficients; output: at least 2n samples (the first 2n written).
  void imdct_full(std::span<const float> input, std::span<float> output) const;

 private:
  Mdct() = default;
  int n_ = 0;
  int log2_quarter_ = 0;  // log2(n / 2)
  double scale_ = 1.0;
  std::vector<double> pre_cos_, pre_sin_;  // n/2: exp(-i*pi*(k + 1/8)/n)
  // FFT twiddles exp(-2*pi*i*j/(n/2)) regrouped per butterfly span s: the s/2
  // factors of span s (j = h * (n/2) / s) start at index s/2 - 1, contiguous.
  std::vector<double> stage_cos_, stage_sin_;
  std::vector<uint32_t> bit_reverse_;    // n/2
  mutable std::vector<double> work_re_;  // n/2, reused by every call
  mutable std::vector<double> work_im_;
};

// WMA v1/v2 form: computed in single precision, w[i] = sin((i + 0.5f) * c),
// c = (float)pi / (2 * (float)len).
std::vector<float> sine_window(int len);
// WMA Pro form: computed in double precision, each value rounded to float.
std::vector<float> sine_window_double(int len);

}  // namespace wmv
