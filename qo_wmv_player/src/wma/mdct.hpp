// Mdct: the inverse modified discrete cosine transform of the WMA decoders,
// computed through a complex FFT of a quarter of the output length, in double
// precision with single-precision inputs and outputs; and the sine window.
//
// For n coefficients (a power of two, >= 2):
//   imdct_half(x, y): y[0..n)   = the middle half of the 2n-sample output
//   imdct_full(x, out): out[0..2n) = -scale * sum_j x[j] cos(pi/n (t + 1/2 + n/2)(j + 1/2))
//
// The twiddle tables of each size are built once per process (thread-safe, never
// freed) and shared by every Mdct of that size; an Mdct owns only its work buffer,
// so one object must not be used by two threads at once (each decoder owns its own).
#pragma once

#include <cstdint>
#include <memory>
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

  // input: n coefficients; output: n samples. Stages fused in registers and the
  // rotations vectorised (built for AVX2 and the baseline, and the butterflies eight
  // doubles wide for AVX-512, picked at run time); every value is computed by the
  // same operations in the same order as imdct_half_reference, so all give the same
  // bits.
  void imdct_half(std::span<const float> input, std::span<float> output) const;
  // The vector width imdct_half picks, or one chosen (for tests and benchmarks):
  // kNarrow is four doubles (AVX2 or the baseline), kWide eight (AVX-512). A kernel
  // the machine lacks falls back to kNarrow.
  enum class Kernel { kNarrow, kWide };
  static bool supports(Kernel k);
  void imdct_half_with(Kernel k, std::span<const float> input, std::span<float> output) const;
  // The plain form: pre-rotation, one radix-4 pass, radix-2 passes, post-rotation.
  void imdct_half_reference(std::span<const float> input, std::span<float> output) const;
  // input: n coefficients; output: at least 2n samples (the first 2n written).
  void imdct_full(std::span<const float> input, std::span<float> output) const;

  // Per-size constants, shared.
  struct Tables {
    std::vector<double> pre_cos, pre_sin;  // n/2: exp(-i*pi*(k + 1/8)/n)
    // FFT twiddles exp(-2*pi*i*j/(n/2)) regrouped per butterfly span s: the s/2
    // factors of span s (j = h * (n/2) / s) start at index s/2 - 1, contiguous.
    std::vector<double> stage_cos, stage_sin;
    std::vector<uint32_t> bit_reverse;  // n/2
  };

 private:
  Mdct() = default;
  int n_ = 0;
  double scale_ = 1.0;
  const Tables* t_ = nullptr;
  std::unique_ptr<double[]> work_;  // n: n/2 real parts, then n/2 imaginary parts
};

// WMA v1/v2 form: computed in single precision, w[i] = sin((i + 0.5f) * c),
// c = (float)pi / (2 * (float)len).
std::vector<float> sine_window(int len);
// WMA Pro form: computed in double precision, each value rounded to float.
std::vector<float> sine_window_double(int len);
// The same windows for power-of-two lengths up to 65536, built once per process
// and shared (never freed).
const std::vector<float>& shared_sine_window(int len);
const std::vector<float>& shared_sine_window_reversed(int len);  // w[len - 1 - i]
const std::vector<float>& shared_sine_window_double(int len);

}  // namespace wmv
