// The vectorized VC-1 kernels against their plain reference versions, run on
// the same padded buffers over a table of modes, rounding values, sizes and
// input shapes (random, smooth with a step at the edge, saturated).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder/vc1_filters.hpp"

namespace wmv {
namespace {

enum class Shape { Random, StepAtEdge, Saturated, Flat };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Random: return "random";
    case Shape::StepAtEdge: return "step";
    case Shape::Saturated: return "saturated";
    case Shape::Flat: return "flat";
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
        case Shape::Random: v = static_cast<int>(rng() % 256); break;
        case Shape::Saturated: v = (rng() & 1) ? static_cast<int>(rng() % 4) : 252 + static_cast<int>(rng() % 4); break;
        case Shape::Flat: v = base; break;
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

TEST(Vc1FastKernels, LoopFilterEdgeMatchesReference) {
  constexpr int kW = 32, kH = 32, kEdge = 12;
  std::mt19937 rng(11);
  int filtered_somewhere = 0;
  for (bool vertical : {false, true}) {
    for (int lines : {4, 8, 12, 16, 6, 2}) {
      for (int pquant : {1, 2, 5, 9, 17, 31}) {
        for (Shape shape : {Shape::Random, Shape::StepAtEdge, Shape::Saturated, Shape::Flat}) {
          for (int iter = 0; iter < 40; ++iter) {
            std::vector<uint8_t> a = make_buffer(rng, shape, kW, kH, kEdge, vertical);
            std::vector<uint8_t> b = a;
            const std::vector<uint8_t> before = a;
            // Lines start at a varying offset along the edge.
            const int start = static_cast<int>(rng() % 8);
            const size_t pos = vertical ? static_cast<size_t>(start) * kW + kEdge : static_cast<size_t>(kEdge) * kW + start;
            const int along = vertical ? kW : 1, across = vertical ? 1 : kW;
            loop_filter_edge_reference(a.data() + pos, along, across, lines, pquant);
            loop_filter_edge(b.data() + pos, along, across, lines, pquant);
            ASSERT_EQ(a, b) << (vertical ? "vertical" : "horizontal") << " lines " << lines << " pquant " << pquant
                            << " " << shape_name(shape) << " iter " << iter;
            filtered_somewhere += a != before;
          }
        }
      }
    }
  }
  // The inputs reach the filtering branch often enough to mean something.
  EXPECT_GT(filtered_somewhere, 500);
}

}  // namespace
}  // namespace wmv
