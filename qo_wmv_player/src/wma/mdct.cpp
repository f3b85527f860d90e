// Inverse MDCT by pre-rotation, an in-place radix-2 decimation-in-time FFT of
// n/2 points, and post-rotation. Complex products are written out by hand so
// the compiler does not route them through the C99 Annex G (NaN-aware) helper.
#include "wma/mdct.hpp"

#include <cmath>
#include <numbers>

namespace wmv {

WmvResult<Mdct> Mdct::create(int n, double scale) {
  if (n < 2 || n > 65536 || (n & (n - 1)) != 0)
    return invalid_data("MDCT size must be a power of two from 2 to 65536");
  Mdct m;
  m.n_ = n;
  m.scale_ = scale;
  const int half = n / 2;
  int log2_half = 0;
  while ((1 << log2_half) < half) ++log2_half;
  m.log2_quarter_ = log2_half;
  m.pre_twiddle_.resize(static_cast<size_t>(half));
  for (int k = 0; k < half; ++k) {
    double theta = -std::numbers::pi * (k + 0.125) / n;
    m.pre_twiddle_[static_cast<size_t>(k)] = {std::cos(theta), std::sin(theta)};
  }
  m.fft_twiddle_.resize(static_cast<size_t>(std::max(n / 4, 1)));
  for (int j = 0; j < n / 4; ++j) {
    double phi = -2.0 * std::numbers::pi * j / half;
    m.fft_twiddle_[static_cast<size_t>(j)] = {std::cos(phi), std::sin(phi)};
  }
  m.bit_reverse_.resize(static_cast<size_t>(half));
  for (int k = 0; k < half; ++k) {
    uint32_t r = 0;
    for (int b = 0; b < log2_half; ++b)
      if (k & (1 << b)) r |= 1u << (log2_half - 1 - b);
    m.bit_reverse_[static_cast<size_t>(k)] = r;
  }
  m.work_.resize(static_cast<size_t>(half));
  return m;
}

void Mdct::imdct_half(std::span<const float> input, std::span<float> output) const {
  const int n = n_;
  const int half = n / 2;
  double* z = reinterpret_cast<double*>(work_.data());  // interleaved re, im
  const double* pre = reinterpret_cast<const double*>(pre_twiddle_.data());
  const double* tw = reinterpret_cast<const double*>(fft_twiddle_.data());
  const float* x = input.data();

  // Pre-rotation into bit-reversed order.
  for (int k = 0; k < half; ++k) {
    const double a = x[2 * k];
    const double b = x[n - 1 - 2 * k];
    const double c = pre[2 * k];
    const double s = pre[2 * k + 1];
    const uint32_t r = bit_reverse_[static_cast<size_t>(k)];
    z[2 * r] = a * c - b * s;
    z[2 * r + 1] = a * s + b * c;
  }

  // Radix-2 butterflies.
  for (int span = 2; span <= half; span <<= 1) {
    const int hs = span / 2;
    const int tw_step = half / span;
    for (int base = 0; base < half; base += span) {
      double* lo = z + 2 * base;
      double* hi = z + 2 * (base + hs);
      for (int h = 0; h < hs; ++h) {
        const double wr = tw[2 * h * tw_step];
        const double wi = tw[2 * h * tw_step + 1];
        const double hr = hi[2 * h];
        const double hiv = hi[2 * h + 1];
        const double tr = hr * wr - hiv * wi;
        const double ti = hr * wi + hiv * wr;
        const double lr = lo[2 * h];
        const double li = lo[2 * h + 1];
        hi[2 * h] = lr - tr;
        hi[2 * h + 1] = li - ti;
        lo[2 * h] = lr + tr;
        lo[2 * h + 1] = li + ti;
      }
    }
  }

  // Post-rotation.
  float* y = output.data();
  const double scale = scale_;
  for (int k = 0; k < half; ++k) {
    const double zr = z[2 * k];
    const double zi = z[2 * k + 1];
    const double c = pre[2 * k];
    const double s = pre[2 * k + 1];
    const double tr = zr * c - zi * s;
    const double ti = zr * s + zi * c;
    y[n - 1 - 2 * k] = static_cast<float>(tr * scale);
    y[2 * k] = static_cast<float>(-ti * scale);
  }
}

void Mdct::imdct_full(std::span<const float> input, std::span<float> output) const {
  const int n = n_;
  imdct_half(input, output.subspan(static_cast<size_t>(n / 2), static_cast<size_t>(n)));
  float* out = output.data();
  for (int k = 0; k < n / 2; ++k) {
    out[k] = -out[n - 1 - k];
    out[2 * n - 1 - k] = out[n + k];
  }
}

std::vector<float> sine_window(int len) {
  std::vector<float> w(static_cast<size_t>(len > 0 ? len : 0));
  const float c = static_cast<float>(std::numbers::pi) / (2.0f * static_cast<float>(len));
  for (int i = 0; i < len; ++i) w[static_cast<size_t>(i)] = std::sin((static_cast<float>(i) + 0.5f) * c);
  return w;
}

std::vector<float> sine_window_double(int len) {
  std::vector<float> w(static_cast<size_t>(len > 0 ? len : 0));
  for (int i = 0; i < len; ++i)
    w[static_cast<size_t>(i)] =
        static_cast<float>(std::sin((i + 0.5) * std::numbers::pi / (2.0 * len)));
  return w;
}

}  // namespace wmv
