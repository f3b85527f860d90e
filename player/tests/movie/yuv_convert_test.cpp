// The movie pictures' YUV to RGBA conversion: every kernel this CPU runs gives
// the plain kernel's bytes, on random planes, on the edges of the value range
// and on odd, small and scaled sizes; the plain kernel follows both movie
// paths' formulas (the MPEG library's own reference for the raised luma), and
// the MPEG decode thread's pictures are the library's converted and scaled ones.
#include "subsystem/resources/videoplayer/yuv_convert.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "convert.hpp"
#include "subsystem/resources/videoplayer/mpeg_decode_thread.hpp"
#include "video/frame.hpp"

namespace velk {
namespace {

struct Picture {
  std::vector<std::uint8_t> y, u, v;
  YuvPlanes planes;
};

// Planes with strides a little wider than their rows, filled by `fill`.
template <typename Fill>
Picture make_picture(std::uint32_t w, std::uint32_t h, std::uint8_t shift_x, std::uint8_t shift_y,
                     Fill fill) {
  Picture p;
  const std::uint32_t cw = std::max<std::uint32_t>(1, (w + (1u << shift_x) - 1) >> shift_x);
  const std::uint32_t ch = std::max<std::uint32_t>(1, (h + (1u << shift_y) - 1) >> shift_y);
  const std::size_t ys = w + 3, cs = cw + 5;
  p.y.resize(ys * h);
  p.u.resize(cs * ch);
  p.v.resize(cs * ch);
  for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = fill(0, i);
  for (std::size_t i = 0; i < p.u.size(); ++i) p.u[i] = fill(1, i);
  for (std::size_t i = 0; i < p.v.size(); ++i) p.v[i] = fill(2, i);
  p.planes = YuvPlanes{p.y.data(), p.u.data(), p.v.data(), ys, cs, cs, w, h, cw, ch, shift_x, shift_y};
  return p;
}

std::vector<std::uint8_t> convert(const YuvPlanes& planes, LumaFloor floor, std::uint32_t tw,
                                  std::uint32_t th, YuvKernel kernel) {
  tw = std::max<std::uint32_t>(tw, 1);
  th = std::max<std::uint32_t>(th, 1);
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4 + 7, 0xCD);  // the tail must stay untouched
  yuv_to_rgba(planes, floor, out.data(), std::size_t{tw} * 4, tw, th, kernel);
  return out;
}

std::vector<YuvKernel> fast_kernels() {
  std::vector<YuvKernel> kernels;
  for (YuvKernel k : {YuvKernel::Sse2, YuvKernel::Avx2}) {
    if (yuv_kernel_supported(k)) kernels.push_back(k);
  }
  return kernels;
}

TEST(YuvConvert, FastKernelsMatchThePlainOneByteForByte) {
  struct Case {
    std::uint32_t w, h, tw, th;
    std::uint8_t shift_x, shift_y;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720, 1, 1},                              // a 720p movie at its own size
      {67, 9, 67, 9, 1, 1},                                      // odd width: tails after the SIMD steps
      {33, 5, 33, 5, 1, 0},                                      // 4:2:2
      {48, 7, 48, 7, 0, 0},                                      // 4:4:4
      {1, 1, 1, 1, 1, 1},           {320, 240, 640, 480, 1, 1},  // doubled
      {100, 50, 37, 90, 1, 1},                                   // shrunk across, stretched down
      {31, 17, 0, 0, 1, 1},                                      // a 0 x 0 target is one pixel
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    Picture p = make_picture(c.w, c.h, c.shift_x, c.shift_y,
                             [&](int, std::size_t) { return static_cast<std::uint8_t>(random()); });
    for (LumaFloor floor : {LumaFloor::None, LumaFloor::Raise16}) {
      const auto plain = convert(p.planes, floor, c.tw, c.th, YuvKernel::Plain);
      for (YuvKernel k : fast_kernels()) {
        EXPECT_EQ(convert(p.planes, floor, c.tw, c.th, k), plain)
            << "kernel " << int(k) << " size " << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th;
      }
    }
  }
}

TEST(YuvConvert, EveryValueCombinationOfTheRangeEdgesMatches) {
  // Each luma value against the extreme and middle chroma values, where the
  // clamps and the 16-bit partial sums are at their limits.
  const std::uint8_t chroma[] = {0, 1, 16, 90, 127, 128, 129, 240, 254, 255};
  const std::uint32_t w = 256 * 2, h = 2 * 10 * 10;
  Picture p = make_picture(w, h, 1, 1, [](int, std::size_t) { return std::uint8_t{0}; });
  for (std::uint32_t row = 0; row < h; ++row) {
    for (std::uint32_t x = 0; x < w; ++x) p.y[row * p.planes.y_stride + x] = static_cast<std::uint8_t>(x / 2);
  }
  for (std::uint32_t crow = 0; crow < h / 2; ++crow) {
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      p.u[crow * p.planes.u_stride + x] = chroma[crow % 10];
      p.v[crow * p.planes.v_stride + x] = chroma[crow / 10];
    }
  }
  for (LumaFloor floor : {LumaFloor::None, LumaFloor::Raise16}) {
    const auto plain = convert(p.planes, floor, w, h, YuvKernel::Plain);
    for (YuvKernel k : fast_kernels()) EXPECT_EQ(convert(p.planes, floor, w, h, k), plain) << int(k);
  }
}

TEST(YuvConvert, Bt601ColoursAndTheTwoLumaFloors) {
  struct Case {
    std::uint8_t y, u, v;
    LumaFloor floor;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {16, 128, 128, LumaFloor::None, {0, 0, 0, 255}},
      {235, 128, 128, LumaFloor::None, {255, 255, 255, 255}},
      {81, 90, 240, LumaFloor::None, {255, 0, 0, 255}},
      // Below 16: the WMV path keeps Y - 16, the MPEG path raises Y to 16.
      {0, 128, 255, LumaFloor::None, {184, 0, 0, 255}},
      {0, 128, 255, LumaFloor::Raise16, {203, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    for (YuvKernel k : {YuvKernel::Plain, best_yuv_kernel()}) {
      Picture p = make_picture(64, 2, 1, 1, [&](int plane, std::size_t) {
        return plane == 0 ? c.y : plane == 1 ? c.u : c.v;
      });
      const auto out = convert(p.planes, c.floor, 64, 2, k);
      for (std::size_t px = 0; px < 128; px += 37) {
        EXPECT_EQ(
            (std::array<std::uint8_t, 4>{out[px * 4], out[px * 4 + 1], out[px * 4 + 2], out[px * 4 + 3]}),
            c.rgba)
            << int(c.y) << " " << int(c.u) << " " << int(c.v) << " kernel " << int(k);
      }
    }
  }
}

TEST(YuvConvert, RaisedLumaFollowsTheMpegLibrarysReference) {
  std::mt19937 random(11);
  for (std::uint8_t format : {0, 1, 2}) {
    qo_mpeg2::MpegFrame frame = qo_mpeg2::MpegFrame::blank(48, 32, format);
    for (auto* plane : {&frame.y, &frame.cb, &frame.cr}) {
      for (auto& s : *plane) s = static_cast<std::uint8_t>(random());
    }
    std::vector<std::uint8_t> reference(48 * 32 * 4);
    frame.to_rgba_reference(reference);
    const auto sx = static_cast<std::uint8_t>(qo_mpeg2::MpegFrame::chroma_shift_x(format));
    const auto sy = static_cast<std::uint8_t>(qo_mpeg2::MpegFrame::chroma_shift_y(format));
    YuvPlanes planes{frame.y.data(),
                     frame.cb.data(),
                     frame.cr.data(),
                     frame.y_stride,
                     frame.cb_stride,
                     frame.cr_stride,
                     48,
                     32,
                     static_cast<std::uint32_t>(frame.cb_stride),
                     static_cast<std::uint32_t>(frame.chroma_height()),
                     sx,
                     sy};
    auto out = convert(planes, LumaFloor::Raise16, 48, 32, best_yuv_kernel());
    out.resize(reference.size());
    EXPECT_EQ(out, reference) << "chroma format " << int(format);
  }
}

// The MPEG decode thread converts the decoder's planes itself, at the movie's
// size: the same bytes as the library's RGBA conversion followed by the
// nearest-neighbour scaling it used before.
TEST(YuvConvert, MpegPicturesConvertAsTheLibraryConvertsAndScalesThem) {
  struct Case {
    std::uint8_t format;
    std::uint32_t tw, th;
  };
  const Case cases[] = {{0, 48, 32}, {1, 48, 32}, {2, 48, 32}, {0, 100, 70}, {0, 17, 9}, {1, 0, 0}};
  std::mt19937 random(5);
  for (const Case& c : cases) {
    qo_mpeg2::MpegFrame frame = qo_mpeg2::MpegFrame::blank(48, 32, c.format);
    for (auto* plane : {&frame.y, &frame.cb, &frame.cr}) {
      for (auto& s : *plane) s = static_cast<std::uint8_t>(random());
    }
    std::vector<std::uint8_t> full(48 * 32 * 4);
    frame.to_rgba(full);
    const std::vector<std::uint8_t> expected = qo_mpeg2::scale_rgba_nearest(full, 48, 32, c.tw, c.th);
    EXPECT_EQ(mpeg_picture_rgba(frame, c.tw, c.th), expected)
        << "format " << int(c.format) << " to " << c.tw << "x" << c.th;
  }
}

}  // namespace
}  // namespace velk
