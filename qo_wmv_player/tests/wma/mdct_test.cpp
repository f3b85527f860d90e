/*
 * Checks the inverse transform by three independent means: a direct cosine sum in double
 * precision, a plain reference version compared bit for bit, and silent or invalid input. From n
 * coefficients imdct_full gives 2n samples and imdct_half gives n, so output buffers must be sized
 * to match. Inputs come from a fixed-seed generator, which makes failures repeatable. The sine
 * windows that go with the transform are tested at the end.
 */
#include "wma/mdct.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace wmv {
namespace {

// Sums in double and rounds to float once at the end, so its own error stays far below the test's
// tolerance. The minus sign is part of the expected result: with n = 2, x = {1, 0} and scale 1,
// out[0] is -cos(3 * pi / 8), about -0.383. The cost grows with the square of n.
std::vector<float> direct_full(const std::vector<float>& x, double scale) {
  const size_t n = x.size();
  std::vector<float> out(2 * n);
  for (size_t t = 0; t < 2 * n; ++t) {
    double sum = 0;
    for (size_t j = 0; j < n; ++j)
      sum += x[j] * std::cos(std::numbers::pi / n * (t + 0.5 + n / 2.0) * (j + 0.5));
    out[t] = static_cast<float>(-scale * sum);
  }
  return out;
}

TEST(Mdct, MatchesDirectFormulaForEverySize) {
  for (int n : {2, 4, 8, 64, 128, 512, 2048}) {
    for (double scale : {1.0, 1.0 / 32768}) {
      auto m = Mdct::create(n, scale);
      ASSERT_TRUE(m);
      std::vector<float> x(static_cast<size_t>(n));
      uint32_t s = 12345;
      for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        // The shift keeps the upper 16 bits with their sign, giving values from -32768 to 32767.
        v = static_cast<float>(static_cast<int32_t>(s) >> 16);
      }
      std::vector<float> got(2 * static_cast<size_t>(n));
      m->imdct_full(x, got);
      auto want = direct_full(x, scale);
      // The tolerance follows the largest output, so one relative limit serves both scales.
      double peak = 0;
      for (float w : want) peak = std::max(peak, std::fabs(double{w}));
      for (size_t t = 0; t < got.size(); ++t)
        ASSERT_NEAR(got[t], want[t], peak * 1e-6 + 1e-12) << "n=" << n << " t=" << t;
      // These mirror relations are compared exactly, not within a tolerance. For n = 4, got[0] =
      // -got[3] in the first half and got[7] = got[4] in the second.
      for (int k = 0; k < n / 2; ++k) {
        EXPECT_EQ(got[k], -got[n - 1 - k]);
        EXPECT_EQ(got[2 * n - 1 - k], got[n + k]);
      }
    }
  }
}

// The fused, vectorised transform computes every value like the plain one: the same
// bits for every size, over inputs from silence to full-scale noise, at each vector
// width the machine runs (the width imdct_half picks is one of them).
TEST(Mdct, FastFormEqualsPlainFormBitForBit) {
  for (Mdct::Kernel kernel : {Mdct::Kernel::kNarrow, Mdct::Kernel::kWide}) {
    if (!Mdct::supports(kernel)) continue;
    for (int n = 2; n <= 8192; n *= 2) {
      for (double scale : {1.0, 1.0 / 32768, std::ldexp(1.0, -22)}) {
        auto m = Mdct::create(n, scale);
        ASSERT_TRUE(m);
        for (float amplitude : {0.0f, 1.0f, 32767.0f, 1e6f}) {
          std::vector<float> x(static_cast<size_t>(n));
          uint32_t s = 777u + static_cast<uint32_t>(n);
          for (auto& v : x) {
            s = s * 1664525u + 1013904223u;
            // Dividing by 2^31 brings the noise into -1 to 1 before scaling. With amplitude 0 the
            // negative draws become -0.0, so signed zeros are tested too.
            v = amplitude * static_cast<float>(static_cast<int32_t>(s)) / 2147483648.0f;
          }
          std::vector<float> fast(static_cast<size_t>(n)), plain(static_cast<size_t>(n));
          m->imdct_half_with(kernel, x, fast);
          m->imdct_half_reference(x, plain);
          // Comparing bytes also tells 0.0 from -0.0, which a float comparison would treat as
          // equal.
          ASSERT_EQ(0, std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float)))
              << "kernel=" << static_cast<int>(kernel) << " n=" << n << " scale=" << scale
              << " amplitude=" << amplitude;
          m->imdct_half(x, fast);
          ASSERT_EQ(0, std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(float))) << "n=" << n;
        }
      }
    }
  }
}

TEST(Mdct, ZeroInGivesZeroOut) {
  auto m = Mdct::create(256, 1.0 / 32768);
  ASSERT_TRUE(m);
  // Outputs start at 1 so that a sample the transform fails to write is noticed.
  std::vector<float> x(256, 0.0f), full(512, 1.0f), half(256, 1.0f);
  m->imdct_full(x, full);
  m->imdct_half(x, half);
  for (float v : full) EXPECT_EQ(v, 0.0f);
  for (float v : half) EXPECT_EQ(v, 0.0f);
}

TEST(Mdct, RejectsNonPowerOfTwo) {
  EXPECT_FALSE(Mdct::create(0, 1.0));
  // 1 is a power of two but still too small; the smallest size used in these tests is 2.
  EXPECT_FALSE(Mdct::create(1, 1.0));
  EXPECT_FALSE(Mdct::create(96, 1.0));
}

TEST(SineWindow, SymmetricPowerComplementary) {
  for (int len : {128, 2048}) {
    for (const auto& w : {sine_window(len), sine_window_double(len)}) {
      ASSERT_EQ(w.size(), static_cast<size_t>(len));
      // Squares of mirrored window values must add up to 1, which lets two overlapping windowed
      // blocks join at constant level. For length 2 this is sin^2(pi/8) + sin^2(3pi/8) = 1.
      for (int i = 0; i < len; ++i) EXPECT_NEAR(w[i] * w[i] + w[len - 1 - i] * w[len - 1 - i], 1.0f, 1e-6f);
    }
  }
  EXPECT_FLOAT_EQ(sine_window(2)[0], std::sin(0.5f * static_cast<float>(std::numbers::pi) / 4.0f));
}

}  // namespace
}  // namespace wmv
