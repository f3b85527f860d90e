// The vectorized VC-1 kernels against their plain reference versions, run on
// the same padded buffers over a table of modes, rounding values, sizes and
// input shapes (random, smooth with a step at the edge, saturated).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decoder/vc1_block.hpp"
#include "decoder/vc1_filters.hpp"
#include "decoder/vc1_mc.hpp"
#include "decoder/vc1_mc_simd.hpp"
#include "decoder/vc1_transform.hpp"

namespace wmv {
namespace {

enum class Shape { Random, StepAtEdge, Saturated, Flat };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Random:
      return "random";
    case Shape::StepAtEdge:
      return "step";
    case Shape::Saturated:
      return "saturated";
    case Shape::Flat:
      return "flat";
  }
  return "?";
}

// A picture-like buffer: smooth rows and columns with a step between the two
// sides of `edge` (a column when `vertical_edge`, else a row), plus noise.
std::vector<uint8_t> make_buffer(std::mt19937& rng, Shape shape, int w, int h, int edge, bool vertical_edge) {
  std::vector<uint8_t> buf(static_cast<size_t>(w) * h);
  const int base = static_cast<int>(rng() % 256);
  const int step = static_cast<int>(rng() % 61) - 30;
  const int noise = 1 + static_cast<int>(rng() % 6);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int v = 0;
      switch (shape) {
        case Shape::Random:
          v = static_cast<int>(rng() % 256);
          break;
        case Shape::Saturated:
          v = (rng() & 1) ? static_cast<int>(rng() % 4) : 252 + static_cast<int>(rng() % 4);
          break;
        case Shape::Flat:
          v = base;
          break;
        case Shape::StepAtEdge: {
          const bool far = vertical_edge ? x >= edge : y >= edge;
          v = base + (far ? step : 0) + static_cast<int>(rng() % noise) - noise / 2;
          break;
        }
      }
      buf[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return buf;
}

// [SECTION] Loop filter

// Edges of up to 52 lines: the sixteen-line groups, then the eight- and
// four-line tails, and lines past the last whole segment left alone.
TEST(Vc1FastKernels, LoopFilterEdgeMatchesReference) {
  constexpr int kW = 64, kH = 64, kEdge = 12;
  std::mt19937 rng(11);
  int filtered_somewhere = 0;
  for (bool vertical : {false, true}) {
    for (int lines : {4, 8, 12, 16, 6, 2, 20, 24, 28, 32, 36, 44, 48, 52, 18}) {
      for (int pquant : {1, 2, 5, 9, 17, 31}) {
        for (Shape shape : {Shape::Random, Shape::StepAtEdge, Shape::Saturated, Shape::Flat}) {
          for (int iter = 0; iter < 40; ++iter) {
            std::vector<uint8_t> a = make_buffer(rng, shape, kW, kH, kEdge, vertical);
            std::vector<uint8_t> b = a;
            const std::vector<uint8_t> before = a;
            // Lines start at a varying offset along the edge.
            const int start = static_cast<int>(rng() % 8);
            const size_t pos =
                vertical ? static_cast<size_t>(start) * kW + kEdge : static_cast<size_t>(kEdge) * kW + start;
            const int along = vertical ? kW : 1, across = vertical ? 1 : kW;
            loop_filter_edge_reference(a.data() + pos, along, across, lines, pquant);
            loop_filter_edge(b.data() + pos, along, across, lines, pquant);
            ASSERT_EQ(a, b) << (vertical ? "vertical" : "horizontal") << " lines " << lines << " pquant "
                            << pquant << " " << shape_name(shape) << " iter " << iter;
            filtered_somewhere += a != before;
          }
        }
      }
    }
  }
  // The inputs reach the filtering branch often enough to mean something.
  EXPECT_GT(filtered_somewhere, 500);
}

// The P-picture form: the two four-line halves of an eight-line edge piece,
// each filtered or left alone.
TEST(Vc1FastKernels, LoopFilterHalvesMatchReference) {
  constexpr int kW = 24, kH = 24, kEdge = 8;
  std::mt19937 rng(13);
  for (bool vertical : {false, true}) {
    for (int halves : {1, 2, 3}) {
      for (int pquant : {3, 9, 31}) {
        for (Shape shape : {Shape::Random, Shape::StepAtEdge, Shape::Saturated}) {
          for (int iter = 0; iter < 30; ++iter) {
            std::vector<uint8_t> a = make_buffer(rng, shape, kW, kH, kEdge, vertical);
            std::vector<uint8_t> b = a;
            const int start = static_cast<int>(rng() % 8);
            const size_t pos =
                vertical ? static_cast<size_t>(start) * kW + kEdge : static_cast<size_t>(kEdge) * kW + start;
            const int along = vertical ? kW : 1, across = vertical ? 1 : kW;
            loop_filter_edge_halves_reference(a.data() + pos, along, across, halves, pquant);
            loop_filter_edge_halves(b.data() + pos, along, across, halves, pquant);
            ASSERT_EQ(a, b) << (vertical ? "vertical" : "horizontal") << " halves " << halves << " pquant "
                            << pquant << " " << shape_name(shape) << " iter " << iter;
          }
        }
      }
    }
  }
}

// [SECTION] Dequantization

// The per-coefficient form the block layer applies as it reads, against the
// plain block form: zeros, both signs, both quantizers, wrapping products.
TEST(Vc1FastKernels, DequantizationMatchesReference) {
  std::mt19937 rng(23);
  for (int q : {1, 2, 7, 15, 31}) {
    for (int h : {0, 1}) {
      for (bool uniform : {true, false}) {
        for (int magnitude : {1, 40, 2047, 1 << 24}) {
          int32_t in[64], a[64], b[64];
          for (int32_t& v : in) {
            v = (rng() % 3 == 0)
                    ? static_cast<int32_t>(rng() % (2 * static_cast<uint32_t>(magnitude) + 1)) - magnitude
                    : 0;
          }
          in[1] = -magnitude;
          in[2] = magnitude;
          dequantize_ac_block_reference(in, a, q, h, uniform);
          const AcDequantizer dq(q, h, uniform);
          for (int i = 0; i < 64; ++i) b[i] = dq(in[i]);
          ASSERT_TRUE(std::equal(a, a + 64, b)) << q << " " << h << " " << uniform << " " << magnitude;
        }
      }
    }
  }
}

// [SECTION] Inverse transform

// Dense, sparse, single-coefficient and large-magnitude blocks (up to 2^20,
// where the 32-bit sums still hold exactly).
TEST(Vc1FastKernels, Transform8x8MatchesReference) {
  std::mt19937 rng(21);
  for (int magnitude : {1, 16, 300, 2048, 1 << 16, 1 << 20}) {
    for (int density : {1, 4, 16, 64}) {
      for (int iter = 0; iter < 200; ++iter) {
        int32_t a[64] = {};
        for (int k = 0; k < density; ++k) {
          a[rng() % 64] =
              static_cast<int32_t>(rng() % (2 * static_cast<uint32_t>(magnitude) + 1)) - magnitude;
        }
        if (iter % 7 == 0) a[0] = magnitude;  // DC with a few others
        if (iter % 5 == 0) {                  // DC only (the shortcut), or all zero
          std::fill(a, a + 64, 0);
          a[0] = (iter % 10 == 0) ? -magnitude : 0;
        }
        int32_t b[64];
        std::copy(a, a + 64, b);
        vc1_inverse_transform_8x8_reference(a);
        vc1_inverse_transform_8x8(b);
        ASSERT_TRUE(std::equal(a, a + 64, b))
            << "magnitude " << magnitude << " density " << density << " iter " << iter;
      }
    }
  }
}

// The 8x4, 4x8 and 4x4 transforms at every position, on full random blocks
// (values outside the transformed part must stay as they were).
TEST(Vc1FastKernels, PartialTransformsMatchReference) {
  std::mt19937 rng(29);
  struct Case {
    const char* name;
    void (*fast)(int32_t*, int);
    void (*reference)(int32_t*, int);
    int position;
  };
  const Case cases[] = {
      {"8x4 top", vc1_inverse_transform_8x4, vc1_inverse_transform_8x4_reference, 0},
      {"8x4 bottom", vc1_inverse_transform_8x4, vc1_inverse_transform_8x4_reference, 4},
      {"4x8 left", vc1_inverse_transform_4x8, vc1_inverse_transform_4x8_reference, 0},
      {"4x8 right", vc1_inverse_transform_4x8, vc1_inverse_transform_4x8_reference, 4},
  };
  for (int magnitude : {1, 300, 2048, 1 << 16, 1 << 20}) {
    for (int iter = 0; iter < 300; ++iter) {
      int32_t in[64];
      for (int32_t& v : in) {
        v = (rng() % 4 == 0)
                ? static_cast<int32_t>(rng() % (2 * static_cast<uint32_t>(magnitude) + 1)) - magnitude
                : 0;
      }
      for (const Case& c : cases) {
        int32_t a[64], b[64];
        std::copy(in, in + 64, a);
        std::copy(in, in + 64, b);
        c.reference(a, c.position);
        c.fast(b, c.position);
        ASSERT_TRUE(std::equal(a, a + 64, b)) << c.name << " magnitude " << magnitude << " iter " << iter;
      }
      for (int row0 : {0, 4}) {
        for (int col0 : {0, 4}) {
          int32_t a[64], b[64];
          std::copy(in, in + 64, a);
          std::copy(in, in + 64, b);
          vc1_inverse_transform_4x4_reference(a, row0, col0);
          vc1_inverse_transform_4x4(b, row0, col0);
          ASSERT_TRUE(std::equal(a, a + 64, b))
              << "4x4 " << row0 << "," << col0 << " magnitude " << magnitude;
        }
      }
    }
  }
}

// [SECTION] Motion compensation

using BicubicKernel = void (*)(uint8_t*, int, const uint8_t*, int, int, int, int, int);
using BilinearKernel = void (*)(uint8_t*, int, const uint8_t*, int, int, int, int, int, int);

struct McForm {
  const char* name;
  BicubicKernel bicubic;
  BilinearKernel bilinear;  // square blocks
};

// The forms the predictors may run: the one they choose, and each vector
// form on its own where the processor runs it.
std::vector<McForm> mc_forms() {
  std::vector<McForm> forms{{"fast", vc1_bicubic_block_fast,
                             [](uint8_t* d, int ds, const uint8_t* s, int ss, int n, int fx, int fy, int e,
                                int r) { vc1_bilinear_block_fast(d, ds, s, ss, n, n, fx, fy, e, r); }}};
#if defined(WMV_VC1_SSE2)
  forms.push_back({"sse2", sse2::vc1_bicubic_block, sse2::vc1_bilinear_block});
  if (vc1_has_avx2()) forms.push_back({"avx2", avx2::vc1_bicubic_block, avx2::vc1_bilinear_block});
#endif
  return forms;
}

// Every fraction pair, rounding value, block size and bilinear scale the
// predictors use, on random, smooth, saturated and flat references, through
// every form; the destination's untouched surroundings must stay as they were.
TEST(Vc1FastKernels, MotionCompensationMatchesReference) {
  constexpr int kW = 40, kOrigin = 8 * kW + 8;
  const std::vector<McForm> forms = mc_forms();
  std::mt19937 rng(5);
  for (Shape shape : {Shape::Random, Shape::StepAtEdge, Shape::Saturated, Shape::Flat}) {
    for (int iter = 0; iter < 6; ++iter) {
      const std::vector<uint8_t> src = make_buffer(rng, shape, kW, kW, 16, (iter & 1) != 0);
      const uint8_t* origin = src.data() + kOrigin + iter % 3;
      for (int size : {8, 16}) {
        for (int fx = 0; fx < 4; ++fx) {
          for (int fy = 0; fy < 4; ++fy) {
            for (int rnd = 0; rnd < 2; ++rnd) {
              const std::string where = std::string(shape_name(shape)) + " size " + std::to_string(size) +
                                        " fx " + std::to_string(fx) + " fy " + std::to_string(fy) + " rnd " +
                                        std::to_string(rnd);
              for (const McForm& form : forms) {
                std::array<uint8_t, 24 * 24> a, b;
                a.fill(0xA5);
                b.fill(0xA5);
                vc1_bicubic_block(a.data(), 24, origin, kW, size, fx, fy, rnd);
                form.bicubic(b.data(), 24, origin, kW, size, fx, fy, rnd);
                ASSERT_EQ(a, b) << form.name << " bicubic " << where;
                // Luma bilinear (quarter units, half-sample positions) and
                // chroma bilinear (eighth units) on the same fractions.
                for (int scale : {4, 8}) {
                  if (scale == 8 && size != 8) continue;
                  const int bfx = scale == 4 ? fx & 2 : 2 * fx, bfy = scale == 4 ? fy & 2 : 2 * fy;
                  a.fill(0x5A);
                  b.fill(0x5A);
                  vc1_bilinear_block(a.data(), 24, origin, kW, size, size, bfx, bfy, scale, rnd);
                  form.bilinear(b.data(), 24, origin, kW, size, bfx, bfy, scale, rnd);
                  ASSERT_EQ(a, b) << form.name << " bilinear scale " << scale << " " << where;
                }
              }
            }
          }
        }
      }
    }
  }
}

// A reference whose coded edge is repeated into the aligned margin predicts
// with the aligned size as its edge exactly what the plain reference predicts
// when clamped at the coded size: every mode, rounding and fraction, vectors
// near and far outside, odd coded sizes.
TEST(Vc1FastKernels, ExtendedMarginMatchesClampingAtTheCodedSize) {
  std::mt19937 rng(31);
  for (auto [coded_w, coded_h] : {std::pair{37u, 21u}, std::pair{48u, 25u}, std::pair{33u, 32u}}) {
    const uint32_t w = (coded_w + 15) & ~15u, h = (coded_h + 15) & ~15u;
    YuvFrame ref = YuvFrame::make(w, h);
    for (auto* plane : {&ref.y, &ref.u, &ref.v}) {
      for (auto& v : *plane) v = static_cast<uint8_t>(rng());
    }
    YuvFrame extended = ref;
    extend_vc1_reference_margin(extended, coded_w, coded_h);
    for (int iter = 0; iter < 400; ++iter) {
      Vc1McParams clamped;
      clamped.mode = static_cast<int>(rng() % 2);
      clamped.rnd = static_cast<int>(rng() % 2);
      clamped.fastuvmc = (rng() % 4) == 0;
      clamped.edge_w = static_cast<int>(coded_w);
      clamped.edge_h = static_cast<int>(coded_h);
      Vc1McParams aligned = clamped;
      aligned.edge_w = static_cast<int>(w);
      aligned.edge_h = static_cast<int>(h);
      const int reach = (iter % 4 == 0) ? 400 : 60;  // quarter samples
      const Vc1Mv mv{static_cast<int32_t>(rng() % (2 * reach + 1)) - reach,
                     static_cast<int32_t>(rng() % (2 * reach + 1)) - reach};
      const uint32_t mb_row = rng() % (h / 16), mb_col = rng() % (w / 16);
      const bool four_mv = (iter % 3) == 0;
      const int block = static_cast<int>(rng() % 4);
      YuvFrame a = YuvFrame::make(w, h), b = YuvFrame::make(w, h);
      vc1_motion_compensate(a, mb_row, mb_col, ref, mv, clamped, four_mv, block, false);
      vc1_motion_compensate(b, mb_row, mb_col, extended, mv, aligned, four_mv, block, false);
      ASSERT_EQ(a.y, b.y) << coded_w << "x" << coded_h << " iter " << iter;
      ASSERT_EQ(a.u, b.u) << coded_w << "x" << coded_h << " iter " << iter;
      ASSERT_EQ(a.v, b.v) << coded_w << "x" << coded_h << " iter " << iter;
    }
  }
}

// A run of one-vector macroblocks predicted together gives each the samples
// of its own prediction: whole-sample vectors inside the reference (copied
// as one band), vectors reaching past an edge (the run falls back to
// macroblock by macroblock), and vectors that are not whole samples.
TEST(Vc1FastKernels, MacroblockRunMatchesMacroblockByMacroblock) {
  std::mt19937 rng(43);
  constexpr uint32_t kW = 96, kH = 64;
  YuvFrame ref = YuvFrame::make(kW, kH);
  for (auto* plane : {&ref.y, &ref.u, &ref.v}) {
    for (auto& v : *plane) v = static_cast<uint8_t>(rng());
  }
  struct Case {
    Vc1Mv mv;
    uint32_t row, col, count;
    bool fastuvmc;
    bool whole;
  };
  const Case cases[] = {
      {{0, 0}, 1, 0, 6, false, true},        // the whole row
      {{0, 0}, 3, 2, 3, true, true},         // last row
      {{16, -8}, 1, 1, 3, false, true},      // moved, inside
      {{-24, 32}, 2, 0, 2, true, true},      // reaches past the left edge
      {{8, 0}, 1, 3, 3, false, true},        // reaches past the right edge
      {{0, 48}, 3, 0, 4, false, true},       // reaches below the picture
      {{-800, -800}, 0, 0, 6, false, true},  // far outside
      {{4, 0}, 1, 1, 2, false, false},       // whole luma, half-sample chroma
      {{6, 2}, 2, 2, 2, true, false},        // quarter samples
  };
  for (const Case& c : cases) {
    const std::string where = "mv " + std::to_string(c.mv.x) + "," + std::to_string(c.mv.y) + " row " +
                              std::to_string(c.row) + " col " + std::to_string(c.col);
    for (int mode = 0; mode < 2; ++mode) {
      Vc1McParams p;
      p.mode = mode;
      p.fastuvmc = c.fastuvmc;
      p.rnd = mode;
      p.edge_w = static_cast<int>(kW);
      p.edge_h = static_cast<int>(kH);
      EXPECT_EQ(vc1_whole_sample_prediction(c.mv, p), c.whole) << where;
      YuvFrame a = YuvFrame::make(kW, kH), b = YuvFrame::make(kW, kH);
      for (uint32_t col = c.col; col < c.col + c.count; ++col)
        vc1_motion_compensate(a, c.row, col, ref, c.mv, p, false, 0, false);
      vc1_copy_macroblock_run(b, c.row, c.col, c.count, ref, c.mv, p);
      ASSERT_EQ(a.y, b.y) << where << " mode " << mode;
      ASSERT_EQ(a.u, b.u) << where << " mode " << mode;
      ASSERT_EQ(a.v, b.v) << where << " mode " << mode;
    }
  }
}

// Odd chroma fractions (eighth units 1, 3, 5, 7) are not produced by the
// predictors but the kernel must still agree with the reference.
TEST(Vc1FastKernels, ChromaBilinearEveryEighth) {
  std::mt19937 rng(9);
  const std::vector<uint8_t> src = make_buffer(rng, Shape::Random, 24, 24, 8, true);
  for (int fx = 0; fx < 8; ++fx) {
    for (int fy = 0; fy < 8; ++fy) {
      for (int rnd = 0; rnd < 2; ++rnd) {
        std::array<uint8_t, 8 * 8> a{}, b{};
        vc1_bilinear_block(a.data(), 8, src.data() + 2 * 24 + 2, 24, 8, 8, fx, fy, 8, rnd);
        vc1_bilinear_block_fast(b.data(), 8, src.data() + 2 * 24 + 2, 24, 8, 8, fx, fy, 8, rnd);
        ASSERT_EQ(a, b) << fx << " " << fy << " " << rnd;
      }
    }
  }
}

// The block writers clamp exactly, for values far outside 16 bits too, and
// crop at the plane's right and bottom edges.
TEST(Vc1FastKernels, BlockWritersClampAndCrop) {
  std::mt19937 rng(17);
  const int32_t extremes[] = {0,     -128,  127,    128,    -129,    255,        256,         -32768,
                              32767, 32768, -32769, 100000, -100000, 2147483647, -2147483647, 65536 + 5};
  for (uint32_t w : {32u, 28u}) {
    for (uint32_t h : {32u, 27u}) {
      YuvFrame put = YuvFrame::make(32, 32), add = YuvFrame::make(32, 32), put0 = YuvFrame::make(32, 32);
      put.width = add.width = put0.width = w;
      put.height = add.height = put0.height = h;
      put.y.resize(size_t{w} * h);
      add.y.resize(size_t{w} * h);
      put0.y.resize(size_t{w} * h);
      for (auto& v : add.y) v = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> before = add.y;
      int32_t values[64];
      for (int k = 0; k < 64; ++k) {
        values[k] =
            (k % 3 == 0) ? extremes[rng() % std::size(extremes)] : static_cast<int32_t>(rng() % 601) - 300;
      }
      // Block 3 of macroblock (1, 1) reaches (24..31, 24..31): cropped when
      // the plane is narrower or shorter.
      put_vc1_intra_block(put, 1, 1, 3, values);
      put_vc1_intra_block(put0, 1, 1, 3, values, 0);  // values that carry the 128 level
      add_vc1_residual_block(add, 1, 1, 3, values);
      for (uint32_t y = 24; y < 32; ++y) {
        for (uint32_t x = 24; x < 32; ++x) {
          if (x >= w || y >= h) continue;
          const int32_t v = values[(y - 24) * 8 + (x - 24)];
          const size_t i = size_t{y} * w + x;
          const int64_t want_put = std::clamp<int64_t>(int64_t{v} + 128, 0, 255);
          const int64_t want_add = std::clamp<int64_t>(int64_t{before[i]} + v, 0, 255);
          ASSERT_EQ(put.y[i], want_put) << x << "," << y << " v " << v;
          ASSERT_EQ(put0.y[i], std::clamp<int64_t>(v, 0, 255)) << x << "," << y << " v " << v;
          ASSERT_EQ(add.y[i], want_add) << x << "," << y << " v " << v;
        }
      }
    }
  }
}

#if defined(WMV_VC1_SSE2)
TEST(Vc1FastKernels, AverageRoundsHalfUp) {
  std::mt19937 rng(2);
  for (int size : {8, 16}) {
    std::array<uint8_t, 24 * 24> x, y, out;
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<uint8_t>(i < 4 ? 255 : rng());
      y[i] = static_cast<uint8_t>(i < 4 ? 254 + (i & 1) : rng());
    }
    out.fill(7);
    sse2::vc1_average_block(out.data(), 24, x.data(), y.data(), 24, size);
    for (int j = 0; j < 24; ++j) {
      for (int i = 0; i < 24; ++i) {
        const size_t k = static_cast<size_t>(j) * 24 + i;
        const int want = (i < size && j < size) ? (x[k] + y[k] + 1) >> 1 : 7;
        ASSERT_EQ(out[k], want) << size << " " << i << " " << j;
      }
    }
  }
}
#endif

}  // namespace
}  // namespace wmv
