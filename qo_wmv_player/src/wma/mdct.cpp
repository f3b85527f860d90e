// Inverse MDCT by pre-rotation, an in-place radix-2 decimation-in-time FFT of
// n/2 points, and post-rotation. Complex products are written out by hand so
// the compiler does not route them through the C99 Annex G (NaN-aware) helper;
// real and imaginary parts live in separate arrays so the butterflies vectorise.
#include "wma/mdct.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include "wma/simd_clones.hpp"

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
  m.pre_cos_.resize(static_cast<size_t>(half));
  m.pre_sin_.resize(static_cast<size_t>(half));
  for (int k = 0; k < half; ++k) {
    const double theta = -std::numbers::pi * (k + 0.125) / n;
    m.pre_cos_[static_cast<size_t>(k)] = std::cos(theta);
    m.pre_sin_[static_cast<size_t>(k)] = std::sin(theta);
  }
  // Twiddle j of the n/2-point transform: exp(-2*pi*i*j/(n/2)), j < n/4.
  m.stage_cos_.assign(static_cast<size_t>(std::max(half - 1, 1)), 1.0);
  m.stage_sin_.assign(static_cast<size_t>(std::max(half - 1, 1)), 0.0);
  for (int span = 2; span <= half; span <<= 1) {
    for (int h = 0; h < span / 2; ++h) {
      const int j = h * (half / span);
      const double phi = -2.0 * std::numbers::pi * j / half;
      m.stage_cos_[static_cast<size_t>(span / 2 - 1 + h)] = std::cos(phi);
      m.stage_sin_[static_cast<size_t>(span / 2 - 1 + h)] = std::sin(phi);
    }
  }
  m.bit_reverse_.resize(static_cast<size_t>(half));
  for (int k = 0; k < half; ++k) {
    uint32_t r = 0;
    for (int b = 0; b < log2_half; ++b)
      if (k & (1 << b)) r |= 1u << (log2_half - 1 - b);
    m.bit_reverse_[static_cast<size_t>(k)] = r;
  }
  m.work_re_.resize(static_cast<size_t>(half));
  m.work_im_.resize(static_cast<size_t>(half));
  return m;
}

// Built twice, for AVX2 and for the baseline; the loader picks one per machine.
WMV_AVX2_CLONES void Mdct::imdct_half(std::span<const float> input, std::span<float> output) const {
  const int n = n_;
  const int half = n / 2;
  double* __restrict zr = work_re_.data();
  double* __restrict zi = work_im_.data();
  const double* __restrict pc = pre_cos_.data();
  const double* __restrict ps = pre_sin_.data();
  const float* __restrict x = input.data();
  const uint32_t* __restrict rev = bit_reverse_.data();

  // Pre-rotation into bit-reversed order.
  for (int k = 0; k < half; ++k) {
    const double a = x[2 * k];
    const double b = x[n - 1 - 2 * k];
    const uint32_t r = rev[k];
    zr[r] = a * pc[k] - b * ps[k];
    zi[r] = a * ps[k] + b * pc[k];
  }

  // Spans 2 and 4 in one radix-4 pass: their twiddles are 1 and -i.
  int span = 2;
  if (half >= 4) {
    for (int base = 0; base < half; base += 4) {
      double* __restrict r = zr + base;
      double* __restrict i = zi + base;
      const double ar = r[0] + r[1], ai = i[0] + i[1];
      const double br = r[0] - r[1], bi = i[0] - i[1];
      const double cr = r[2] + r[3], ci = i[2] + i[3];
      const double dr = r[2] - r[3], di = i[2] - i[3];
      r[0] = ar + cr;
      i[0] = ai + ci;
      r[2] = ar - cr;
      i[2] = ai - ci;
      // (dr + i di) * -i = di - i dr
      r[1] = br + di;
      i[1] = bi - dr;
      r[3] = br - di;
      i[3] = bi + dr;
    }
    span = 8;
  } else if (half == 2) {
    const double ar = zr[0], ai = zi[0];
    zr[0] = ar + zr[1];
    zi[0] = ai + zi[1];
    zr[1] = ar - zr[1];
    zi[1] = ai - zi[1];
    span = 4;
  }
  // Wider spans: radix-2 butterflies over per-span contiguous twiddles, four
  // at a time (spans are powers of two >= 8, so half-spans are multiples of 4).
  using V4 = double __attribute__((vector_size(32)));
  for (; span <= half; span <<= 1) {
    const int hs = span / 2;
    const double* __restrict wc = stage_cos_.data() + (hs - 1);
    const double* __restrict ws = stage_sin_.data() + (hs - 1);
    for (int base = 0; base < half; base += span) {
      double* __restrict lr = zr + base;
      double* __restrict li = zi + base;
      double* __restrict hr = zr + base + hs;
      double* __restrict hi = zi + base + hs;
      for (int h = 0; h < hs; h += 4) {
        V4 c, sn, xr, xi, ur, ui;
        std::memcpy(&c, wc + h, sizeof c);
        std::memcpy(&sn, ws + h, sizeof sn);
        std::memcpy(&xr, hr + h, sizeof xr);
        std::memcpy(&xi, hi + h, sizeof xi);
        std::memcpy(&ur, lr + h, sizeof ur);
        std::memcpy(&ui, li + h, sizeof ui);
        const V4 tr = xr * c - xi * sn;
        const V4 ti = xr * sn + xi * c;
        const V4 out_hr = ur - tr, out_hi = ui - ti, out_lr = ur + tr, out_li = ui + ti;
        std::memcpy(hr + h, &out_hr, sizeof out_hr);
        std::memcpy(hi + h, &out_hi, sizeof out_hi);
        std::memcpy(lr + h, &out_lr, sizeof out_lr);
        std::memcpy(li + h, &out_li, sizeof out_li);
      }
    }
  }

  // Post-rotation.
  float* __restrict y = output.data();
  const double scale = scale_;
  for (int k = 0; k < half; ++k) {
    const double tr = zr[k] * pc[k] - zi[k] * ps[k];
    const double ti = zr[k] * ps[k] + zi[k] * pc[k];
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
    w[static_cast<size_t>(i)] = static_cast<float>(std::sin((i + 0.5) * std::numbers::pi / (2.0 * len)));
  return w;
}

}  // namespace wmv
