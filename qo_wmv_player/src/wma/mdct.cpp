// Inverse MDCT by pre-rotation, an in-place radix-2 decimation-in-time FFT of
// n/2 points, and post-rotation. Complex products are written out by hand so
// the compiler does not route them through the C99 Annex G (NaN-aware) helper;
// real and imaginary parts live in separate arrays so the butterflies vectorise.
//
// The fast form keeps the reference's arithmetic exactly (same products, sums and
// order for every value; no fused multiply-add: the clones target AVX2 without FMA,
// and the AVX-512 build has contraction turned off) and saves memory passes: the
// pre-rotation feeds the first radix-4 pass directly, two radix-2 stages run per pass
// over the data, and the post-rotation writes eight outputs per store. Where the
// machine has AVX-512, one more build runs every stage eight doubles wide.
#include "wma/mdct.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "wma/clones.hpp"

// Butterflies eight doubles wide where the machine has AVX-512 (chosen at run time).
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WMA_MDCT_WIDE 1
#else
#define WMA_MDCT_WIDE 0
#endif

namespace wmv {
namespace {

constexpr int kMaxLog2 = 16;

using V4 = double __attribute__((vector_size(32)));
using V8 = double __attribute__((vector_size(64)));
using F4 = float __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));
using F16 = float __attribute__((vector_size(64)));

Mdct::Tables make_tables(int n) {
  Mdct::Tables t;
  const int half = n / 2;
  int log2_half = 0;
  while ((1 << log2_half) < half) ++log2_half;
  t.pre_cos.resize(static_cast<size_t>(half));
  t.pre_sin.resize(static_cast<size_t>(half));
  for (int k = 0; k < half; ++k) {
    const double theta = -std::numbers::pi * (k + 0.125) / n;
    t.pre_cos[static_cast<size_t>(k)] = std::cos(theta);
    t.pre_sin[static_cast<size_t>(k)] = std::sin(theta);
  }
  // Twiddle j of the n/2-point transform: exp(-2*pi*i*j/(n/2)), j < n/4.
  t.stage_cos.assign(static_cast<size_t>(std::max(half - 1, 1)), 1.0);
  t.stage_sin.assign(static_cast<size_t>(std::max(half - 1, 1)), 0.0);
  for (int span = 2; span <= half; span <<= 1) {
    for (int h = 0; h < span / 2; ++h) {
      const int j = h * (half / span);
      const double phi = -2.0 * std::numbers::pi * j / half;
      t.stage_cos[static_cast<size_t>(span / 2 - 1 + h)] = std::cos(phi);
      t.stage_sin[static_cast<size_t>(span / 2 - 1 + h)] = std::sin(phi);
    }
  }
  t.bit_reverse.resize(static_cast<size_t>(half));
  for (int k = 0; k < half; ++k) {
    uint32_t r = 0;
    for (int b = 0; b < log2_half; ++b)
      if (k & (1 << b)) r |= 1u << (log2_half - 1 - b);
    t.bit_reverse[static_cast<size_t>(k)] = r;
  }
  return t;
}

const Mdct::Tables& tables_for(int log2_n) {
  // Never destroyed: a decode thread may still run while the process exits.
  static std::array<std::once_flag, kMaxLog2 + 1> once;
  static std::array<const Mdct::Tables*, kMaxLog2 + 1> built{};
  const auto i = static_cast<size_t>(log2_n);
  std::call_once(once[i], [&] { built[i] = new Mdct::Tables(make_tables(1 << log2_n)); });
  return *built[i];
}

// Every helper that takes or returns a vector is always inlined into the caller, which
// may be the AVX2 clone: a call across the two builds would pass 32-byte vectors in
// different ways (unoptimised builds do not inline on their own). No such call remains,
// so the compiler's note about that calling convention does not apply; the build turns it
// off for this file (gcc prints it whatever a diagnostic pragma says).
template <typename T>
[[gnu::always_inline]] inline T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The same as a reference argument, for the clone's own body: clang refuses a
// 32-byte vector returned to the baseline build even where the call is inlined.
template <typename T>
[[gnu::always_inline]] inline void load_to(T& v, const void* p) {
  std::memcpy(&v, p, sizeof v);
}
template <typename T>
[[gnu::always_inline]] inline void store(void* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// Post-rotation of four points k..k+3.
[[gnu::always_inline]] inline void rotate4(const double* zr, const double* zi, const double* pc,
                                           const double* ps, int k, V4& tr, V4& ti) {
  const V4 r = load<V4>(zr + k), im = load<V4>(zi + k), c = load<V4>(pc + k), s = load<V4>(ps + k);
  tr = r * c - im * s;
  ti = r * s + im * c;
}

// Post-rotation of eight points k..k+7.
[[gnu::always_inline]] inline void rotate8(const double* zr, const double* zi, const double* pc,
                                           const double* ps, int k, V8& tr, V8& ti) {
  const V8 r = load<V8>(zr + k), im = load<V8>(zi + k), c = load<V8>(pc + k), s = load<V8>(ps + k);
  tr = r * c - im * s;
  ti = r * s + im * c;
}

// The low and high four lanes of each of four eight-lane vectors.
[[gnu::always_inline]] inline void split_halves(const V8 (&v)[4], V4 (&lo)[4], V4 (&hi)[4]) {
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    lo[j] = __builtin_shufflevector(v[j], v[j], 0, 1, 2, 3);
    hi[j] = __builtin_shufflevector(v[j], v[j], 4, 5, 6, 7);
  }
}

// Spans 2 and 4 of groups r..r+3 (one group per lane), from the pre-rotated values at
// positions rev2(j) = 0, 2, 1, 3 of each group, transposed into the groups' places.
[[gnu::always_inline]] inline void radix4_transpose4(const V4 (&pr)[4], const V4 (&pi)[4],
                                                     const uint32_t* rev, double* __restrict zr,
                                                     double* __restrict zi) {
  const V4 ar = pr[0] + pr[2], ai = pi[0] + pi[2];
  const V4 br = pr[0] - pr[2], bi = pi[0] - pi[2];
  const V4 cr = pr[1] + pr[3], ci = pi[1] + pi[3];
  const V4 dr = pr[1] - pr[3], di = pi[1] - pi[3];
  const V4 o[2][4] = {{ar + cr, br + di, ar - cr, br - di}, {ai + ci, bi - dr, ai - ci, bi + dr}};
  double* dst[2] = {zr, zi};
#pragma GCC unroll 2
  for (int part = 0; part < 2; ++part) {
    const V4* v = o[part];
    const V4 t0 = __builtin_shufflevector(v[0], v[1], 0, 4, 2, 6);
    const V4 t1 = __builtin_shufflevector(v[0], v[1], 1, 5, 3, 7);
    const V4 t2 = __builtin_shufflevector(v[2], v[3], 0, 4, 2, 6);
    const V4 t3 = __builtin_shufflevector(v[2], v[3], 1, 5, 3, 7);
    store(dst[part] + 4 * (rev[0] >> 2), __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
    store(dst[part] + 4 * (rev[1] >> 2), __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
    store(dst[part] + 4 * (rev[2] >> 2), __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
    store(dst[part] + 4 * (rev[3] >> 2), __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
  }
}

// The four butterflies of spans 2 and 4 (twiddles 1 and -i) on one group.
[[gnu::always_inline]] inline void radix4(double r0, double i0, double r1, double i1, double r2, double i2,
                                          double r3, double i3, double* __restrict r, double* __restrict i) {
  const double ar = r0 + r1, ai = i0 + i1;
  const double br = r0 - r1, bi = i0 - i1;
  const double cr = r2 + r3, ci = i2 + i3;
  const double dr = r2 - r3, di = i2 - i3;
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

// One radix-2 butterfly on every lane: (l, h) <- (l + h w, l - h w).
template <typename V>
[[gnu::always_inline]] inline void butterfly(V& lr, V& li, V& hr, V& hi, V c, V sn) {
  const V tr = hr * c - hi * sn;
  const V ti = hr * sn + hi * c;
  hr = lr - tr;
  hi = li - ti;
  lr = lr + tr;
  li = li + ti;
}

// Radix-2 pass of one span over all groups, in vectors of V (hs a multiple of its lanes).
template <typename V>
[[gnu::always_inline]] inline void radix2_pass_of(double* __restrict zr, double* __restrict zi, int half,
                                                  int span, const Mdct::Tables& t) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  const int hs = span / 2;
  const double* wc = t.stage_cos.data() + (hs - 1);
  const double* ws = t.stage_sin.data() + (hs - 1);
  for (int base = 0; base < half; base += span) {
    for (int h = 0; h < hs; h += kLanes) {
      double* lr = zr + base + h;
      double* li = zi + base + h;
      double* hr = lr + hs;
      double* hi = li + hs;
      V a = load<V>(lr), b = load<V>(li), c = load<V>(hr), d = load<V>(hi);
      butterfly(a, b, c, d, load<V>(wc + h), load<V>(ws + h));
      store(lr, a);
      store(li, b);
      store(hr, c);
      store(hi, d);
    }
  }
}

// Spans s and 2s in one pass: each group of 2s points is read and written once.
template <typename V>
[[gnu::always_inline]] inline void radix2_pair_pass_of(double* __restrict zr, double* __restrict zi, int half,
                                                       int span, const Mdct::Tables& t) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  const int hs = span / 2;
  const double* wc1 = t.stage_cos.data() + (hs - 1);
  const double* ws1 = t.stage_sin.data() + (hs - 1);
  const double* wc2 = t.stage_cos.data() + (span - 1);
  const double* ws2 = t.stage_sin.data() + (span - 1);
  for (int base = 0; base < half; base += 2 * span) {
    for (int h = 0; h < hs; h += kLanes) {
      double* r = zr + base + h;
      double* i = zi + base + h;
      V ar = load<V>(r), ai = load<V>(i);
      V br = load<V>(r + hs), bi = load<V>(i + hs);
      V cr = load<V>(r + span), ci = load<V>(i + span);
      V dr = load<V>(r + span + hs), di = load<V>(i + span + hs);
      const V c1 = load<V>(wc1 + h), s1 = load<V>(ws1 + h);
      butterfly(ar, ai, br, bi, c1, s1);  // span s: (a, b) and (c, d), same twiddle
      butterfly(cr, ci, dr, di, c1, s1);
      butterfly(ar, ai, cr, ci, load<V>(wc2 + h), load<V>(ws2 + h));  // span 2s: (a, c), (b, d)
      butterfly(br, bi, dr, di, load<V>(wc2 + hs + h), load<V>(ws2 + hs + h));
      store(r, ar);
      store(i, ai);
      store(r + hs, br);
      store(i + hs, bi);
      store(r + span, cr);
      store(i + span, ci);
      store(r + span + hs, dr);
      store(i + span + hs, di);
    }
  }
}

// Span 8, and span 16 after it when `both`, eight lanes wide (half >= 16): each vector
// pairs the halves of two span-8 groups, then the halves of one span-16 group.
[[gnu::always_inline]] inline void radix2_span8_pass8(double* __restrict zr, double* __restrict zi, int half,
                                                      bool both, const Mdct::Tables& t) {
  const V4 c4 = load<V4>(t.stage_cos.data() + 3), s4 = load<V4>(t.stage_sin.data() + 3);
  const V8 c1 = __builtin_shufflevector(c4, c4, 0, 1, 2, 3, 0, 1, 2, 3);
  const V8 s1 = __builtin_shufflevector(s4, s4, 0, 1, 2, 3, 0, 1, 2, 3);
  V8 c2{}, s2{};
  if (both) {
    c2 = load<V8>(t.stage_cos.data() + 7);
    s2 = load<V8>(t.stage_sin.data() + 7);
  }
  for (int base = 0; base < half; base += 16) {
    double* r = zr + base;
    double* i = zi + base;
    const V8 r0 = load<V8>(r), r1 = load<V8>(r + 8), i0 = load<V8>(i), i1 = load<V8>(i + 8);
    V8 lr = __builtin_shufflevector(r0, r1, 0, 1, 2, 3, 8, 9, 10, 11);
    V8 hr = __builtin_shufflevector(r0, r1, 4, 5, 6, 7, 12, 13, 14, 15);
    V8 li = __builtin_shufflevector(i0, i1, 0, 1, 2, 3, 8, 9, 10, 11);
    V8 hi = __builtin_shufflevector(i0, i1, 4, 5, 6, 7, 12, 13, 14, 15);
    butterfly(lr, li, hr, hi, c1, s1);
    // Points 0..7 and 8..15 of the 16.
    V8 ar = __builtin_shufflevector(lr, hr, 0, 1, 2, 3, 8, 9, 10, 11);
    V8 br = __builtin_shufflevector(lr, hr, 4, 5, 6, 7, 12, 13, 14, 15);
    V8 ai = __builtin_shufflevector(li, hi, 0, 1, 2, 3, 8, 9, 10, 11);
    V8 bi = __builtin_shufflevector(li, hi, 4, 5, 6, 7, 12, 13, 14, 15);
    if (both) butterfly(ar, ai, br, bi, c2, s2);
    store(r, ar);
    store(r + 8, br);
    store(i, ai);
    store(i + 8, bi);
  }
}

// The passes at the widest vector that fits the half span: Lanes 4 (AVX2 or baseline
// registers) or 8 (AVX-512).
template <int Lanes>
[[gnu::always_inline]] inline void radix2_pass(double* __restrict zr, double* __restrict zi, int half,
                                               int span, const Mdct::Tables& t) {
  if (Lanes == 8 && span / 2 >= 8) return radix2_pass_of<V8>(zr, zi, half, span, t);
  if (Lanes == 8 && span == 8 && half >= 16) return radix2_span8_pass8(zr, zi, half, false, t);
  radix2_pass_of<V4>(zr, zi, half, span, t);
}
template <int Lanes>
[[gnu::always_inline]] inline void radix2_pair_pass(double* __restrict zr, double* __restrict zi, int half,
                                                    int span, const Mdct::Tables& t) {
  if (Lanes == 8 && span / 2 >= 8) return radix2_pair_pass_of<V8>(zr, zi, half, span, t);
  if (Lanes == 8 && span == 8) return radix2_span8_pass8(zr, zi, half, true, t);
  radix2_pair_pass_of<V4>(zr, zi, half, span, t);
}

}  // namespace

WmvResult<Mdct> Mdct::create(int n, double scale) {
  if (n < 2 || n > 65536 || (n & (n - 1)) != 0)
    return invalid_data("MDCT size must be a power of two from 2 to 65536");
  Mdct m;
  m.n_ = n;
  m.scale_ = scale;
  int log2_n = 0;
  while ((1 << log2_n) < n) ++log2_n;
  m.t_ = &tables_for(log2_n);
  m.work_.reset(new double[static_cast<size_t>(n)]);  // every element is written before it is read
  return m;
}

namespace {

#if WMA_MDCT_WIDE
// The pre-rotation and first radix-4 pass, eight groups at a time (quarter >= 8): the
// rotations eight wide, the transposes four groups each. A function of its own because
// the float-to-double widening is an AVX-512 instruction, which only a function built
// for AVX-512 may hold; it takes no vectors, so the call needs no vector convention.
__attribute__((target("avx512f"))) void prerotate_radix4_8(int n, int quarter, const float* __restrict x,
                                                           const double* __restrict pc,
                                                           const double* __restrict ps,
                                                           const uint32_t* __restrict rev,
                                                           double* __restrict zr, double* __restrict zi) {
  for (int r = 0; r < quarter; r += 8) {
    V8 pr[4], pi[4];
#pragma GCC unroll 4
    for (int jj = 0; jj < 4; ++jj) {
      const int k = r + jj * quarter;
      F16 lo, hi;
      load_to(lo, x + 2 * k);
      load_to(hi, x + n - 16 - 2 * k);
      // The intrinsic: gcc splits the generic conversion into four narrow ones. Its
      // zero-masking form with every lane kept is the same instruction, and spares gcc 12
      // a false maybe-uninitialized warning on the plain form's undefined pass-through.
      const V8 a = _mm512_maskz_cvtps_pd(0xff, __builtin_shufflevector(lo, lo, 0, 2, 4, 6, 8, 10, 12, 14));
      const V8 b = _mm512_maskz_cvtps_pd(0xff, __builtin_shufflevector(hi, hi, 15, 13, 11, 9, 7, 5, 3, 1));
      V8 c, sn;
      load_to(c, pc + k);
      load_to(sn, ps + k);
      pr[jj] = a * c - b * sn;
      pi[jj] = a * sn + b * c;
    }
    V4 lo_r[4], lo_i[4], hi_r[4], hi_i[4];
    split_halves(pr, lo_r, hi_r);
    split_halves(pi, lo_i, hi_i);
    radix4_transpose4(lo_r, lo_i, rev + r, zr, zi);
    radix4_transpose4(hi_r, hi_i, rev + r + 4, zr, zi);
  }
}
#endif

// The transform for n >= 16 with butterflies Lanes doubles wide.
template <int Lanes>
[[gnu::always_inline]] inline void imdct_half_fused(int n, double scale_value, const Mdct::Tables& t,
                                                    double* work, const float* __restrict x,
                                                    float* __restrict y) {
  const int half = n / 2;
  double* __restrict zr = work;
  double* __restrict zi = zr + half;
  const double* __restrict pc = t.pre_cos.data();
  const double* __restrict ps = t.pre_sin.data();
  const uint32_t* __restrict rev = t.bit_reverse.data();

  // Pre-rotation feeding spans 2 and 4 (one radix-4 pass). Group q (outputs 4q..4q+3)
  // takes its position j from k = r + rev2(j) * n/8, r = bit-reversed q: walking r in
  // order, four groups at a time, every load is contiguous; the four results of each
  // group are transposed into its place.
  const int quarter = half / 4;
  bool wide_done = false;
  if constexpr (Lanes == 8) {
    if (quarter >= 8) {
      prerotate_radix4_8(n, quarter, x, pc, ps, rev, zr, zi);
      wide_done = true;
    }
  }
  if (!wide_done && quarter >= 4) {
    for (int r = 0; r < quarter; r += 4) {
      V4 pr[4], pi[4];
      // Unrolled so the four groups stay in registers (the build does not unroll by itself).
#pragma GCC unroll 4
      for (int jj = 0; jj < 4; ++jj) {
        const int k = r + jj * quarter;
        F8 lo, hi;
        load_to(lo, x + 2 * k);
        load_to(hi, x + n - 8 - 2 * k);
        const V4 a = __builtin_convertvector(__builtin_shufflevector(lo, lo, 0, 2, 4, 6), V4);
        const V4 b = __builtin_convertvector(__builtin_shufflevector(hi, hi, 7, 5, 3, 1), V4);
        V4 c, sn;
        load_to(c, pc + k);
        load_to(sn, ps + k);
        pr[jj] = a * c - b * sn;
        pi[jj] = a * sn + b * c;
      }
      radix4_transpose4(pr, pi, rev + r, zr, zi);
    }
  } else if (!wide_done) {
    for (int base = 0; base < half; base += 4) {
      double r[4], i[4];
      for (int j = 0; j < 4; ++j) {
        const uint32_t k = rev[base + j];
        const double a = x[2 * k];
        const double b = x[n - 1 - 2 * k];
        r[j] = a * pc[k] - b * ps[k];
        i[j] = a * ps[k] + b * pc[k];
      }
      radix4(r[0], i[0], r[1], i[1], r[2], i[2], r[3], i[3], zr + base, zi + base);
    }
  }
  // Wider spans, two per pass; an odd count starts with one single pass.
  int stages = 0;
  for (int span = 8; span <= half; span <<= 1) ++stages;
  int span = 8;
  if (stages & 1) {
    radix2_pass<Lanes>(zr, zi, half, span, t);
    span <<= 1;
  }
  for (; span < half; span <<= 2) radix2_pair_pass<Lanes>(zr, zi, half, span, t);

  // Post-rotation. Outputs 2k (k ascending) and n-1-2k (descending) interleave, so the
  // groups k..k+3 and half-4-k..half-1-k fill the 8-sample runs at 2k and n-8-2k.
  int k0 = 0;
  if (Lanes == 8 && half >= 16) {
    const V8 scale = V8{} + scale_value;
    for (; k0 < half / 2; k0 += 8) {
      const int k = k0, m = half - 8 - k;
      V8 tr_a, ti_a, tr_b, ti_b;
      rotate8(zr, zi, pc, ps, k, tr_a, ti_a);
      rotate8(zr, zi, pc, ps, m, tr_b, ti_b);
      const F8 even_a = __builtin_convertvector(-ti_a * scale, F8);
      const F8 odd_a = __builtin_convertvector(tr_a * scale, F8);
      const F8 even_b = __builtin_convertvector(-ti_b * scale, F8);
      const F8 odd_b = __builtin_convertvector(tr_b * scale, F8);
      store(y + 2 * k,
            __builtin_shufflevector(even_a, odd_b, 0, 15, 1, 14, 2, 13, 3, 12, 4, 11, 5, 10, 6, 9, 7, 8));
      store(y + 2 * m,
            __builtin_shufflevector(even_b, odd_a, 0, 15, 1, 14, 2, 13, 3, 12, 4, 11, 5, 10, 6, 9, 7, 8));
    }
  }
  const V4 scale = V4{} + scale_value;
  for (int k = k0; k < half / 2; k += 4) {
    const int m = half - 4 - k;
    V4 tr_a, ti_a, tr_b, ti_b;
    rotate4(zr, zi, pc, ps, k, tr_a, ti_a);
    rotate4(zr, zi, pc, ps, m, tr_b, ti_b);
    const F4 even_a = __builtin_convertvector(-ti_a * scale, F4);
    const F4 odd_a = __builtin_convertvector(tr_a * scale, F4);
    const F4 even_b = __builtin_convertvector(-ti_b * scale, F4);
    const F4 odd_b = __builtin_convertvector(tr_b * scale, F4);
    // y[2k + 2j] = even_a[j], y[2k + 2j + 1] = tr of k' = m + 3 - j.
    store(y + 2 * k, __builtin_shufflevector(even_a, odd_b, 0, 7, 1, 6, 2, 5, 3, 4));
    store(y + 2 * m, __builtin_shufflevector(even_b, odd_a, 0, 7, 1, 6, 2, 5, 3, 4));
  }
}

// Built twice where the build allows (wma/clones.hpp).
WMA_CLONES void imdct_half_4(int n, double scale, const Mdct::Tables& t, double* work, const float* x,
                             float* y) {
  imdct_half_fused<4>(n, scale, t, work, x, y);
}

#if WMA_MDCT_WIDE
// AVX-512 brings fused multiply-add, which the compiler would otherwise fold the products
// into (C++ builds contract by default): the roundings of the plain form need them apart,
// so this file is built with contraction off (qo_wmv_player/CMakeLists.txt).
__attribute__((target("avx512f"))) void imdct_half_8(int n, double scale, const Mdct::Tables& t, double* work,
                                                     const float* x, float* y) {
  imdct_half_fused<8>(n, scale, t, work, x, y);
}
#endif

}  // namespace

bool Mdct::supports(Kernel k) {
  if (k != Kernel::kWide) return true;
#if WMA_MDCT_WIDE
  static const bool has = __builtin_cpu_supports("avx512f");
  return has;
#else
  return false;
#endif
}

void Mdct::imdct_half(std::span<const float> input, std::span<float> output) const {
  imdct_half_with(supports(Kernel::kWide) ? Kernel::kWide : Kernel::kNarrow, input, output);
}

void Mdct::imdct_half_with(Kernel k, std::span<const float> input, std::span<float> output) const {
  if (n_ < 16) return imdct_half_reference(input, output);
#if WMA_MDCT_WIDE
  if (k == Kernel::kWide && supports(k))
    return imdct_half_8(n_, scale_, *t_, work_.get(), input.data(), output.data());
#endif
  (void)k;
  imdct_half_4(n_, scale_, *t_, work_.get(), input.data(), output.data());
}

void Mdct::imdct_half_reference(std::span<const float> input, std::span<float> output) const {
  const int n = n_;
  const int half = n / 2;
  double* __restrict zr = work_.get();
  double* __restrict zi = zr + half;
  const Tables& t = *t_;
  const double* __restrict pc = t.pre_cos.data();
  const double* __restrict ps = t.pre_sin.data();
  const float* __restrict x = input.data();
  const uint32_t* __restrict rev = t.bit_reverse.data();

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
      const double* r = zr + base;
      const double* i = zi + base;
      radix4(r[0], i[0], r[1], i[1], r[2], i[2], r[3], i[3], zr + base, zi + base);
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
  // Wider spans: one radix-2 butterfly at a time.
  for (; span <= half; span <<= 1) {
    const int hs = span / 2;
    const double* wc = t.stage_cos.data() + (hs - 1);
    const double* ws = t.stage_sin.data() + (hs - 1);
    for (int base = 0; base < half; base += span) {
      for (int h = 0; h < hs; ++h) {
        const double xr = zr[base + hs + h], xi = zi[base + hs + h];
        const double ur = zr[base + h], ui = zi[base + h];
        const double tr = xr * wc[h] - xi * ws[h];
        const double ti = xr * ws[h] + xi * wc[h];
        zr[base + hs + h] = ur - tr;
        zi[base + hs + h] = ui - ti;
        zr[base + h] = ur + tr;
        zi[base + h] = ui + ti;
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

namespace {

// The outer quarters of the full output from its middle half: out[k] = -out[n - 1 - k]
// and out[2n - 1 - k] = out[n + k] for k < n/2, eight at a time (n/2 a multiple of 8).
WMA_CLONES void mirror_quarters(float* out, int n) {
  for (int k = 0; k < n / 2; k += 8) {
    F8 a, b;
    load_to(a, out + n - 8 - k);  // out[n-1-k-7 .. n-1-k]
    load_to(b, out + n + k);
    const F8 ra = -__builtin_shufflevector(a, a, 7, 6, 5, 4, 3, 2, 1, 0);
    const F8 rb = __builtin_shufflevector(b, b, 7, 6, 5, 4, 3, 2, 1, 0);
    store(out + k, ra);
    store(out + 2 * n - 8 - k, rb);
  }
}

}  // namespace

void Mdct::imdct_full(std::span<const float> input, std::span<float> output) const {
  const int n = n_;
  imdct_half(input, output.subspan(static_cast<size_t>(n / 2), static_cast<size_t>(n)));
  float* out = output.data();
  if (n % 16 == 0) return mirror_quarters(out, n);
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

namespace {

template <std::vector<float> (*Make)(int)>
const std::vector<float>& shared_window(int len) {
  static std::array<std::once_flag, kMaxLog2 + 1> once;
  static std::array<const std::vector<float>*, kMaxLog2 + 1> built{};
  int log2_len = 0;
  while ((1 << log2_len) < len && log2_len < kMaxLog2) ++log2_len;
  const auto i = static_cast<size_t>(log2_len);
  std::call_once(once[i], [&] { built[i] = new std::vector<float>(Make(1 << log2_len)); });
  return *built[i];
}

std::vector<float> sine_window_reversed(int len) {
  std::vector<float> w = sine_window(len);
  return {w.rbegin(), w.rend()};
}

}  // namespace

const std::vector<float>& shared_sine_window(int len) { return shared_window<sine_window>(len); }
const std::vector<float>& shared_sine_window_reversed(int len) {
  return shared_window<sine_window_reversed>(len);
}
const std::vector<float>& shared_sine_window_double(int len) {
  return shared_window<sine_window_double>(len);
}

}  // namespace wmv
