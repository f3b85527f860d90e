// YuvFrame: a planar YUV 4:2:0 picture with 8-bit samples.
//
// As decoder output the planes are tightly packed (luma rows of `width`
// bytes, chroma rows of width/2). Decoders also keep their working pictures
// in a YuvFrame, where `width` is then the row stride.
//
// YuvView: a decoded picture read where the decoder keeps it (each plane with
// its own row stride), without a copy. It stays valid until the next call on
// the decoder that gave it out, or the decoder's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wmv {

struct YuvFrame;

struct YuvView {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  uint32_t y_stride = 0;   // bytes from one luma row to the next
  uint32_t uv_stride = 0;  // the same for both chroma planes
  uint32_t width = 0;      // visible luma size; chroma is width/2 x height/2
  uint32_t height = 0;

  // The picture as decoder output in a YuvFrame: packed planes, chroma
  // planes of width * height / 4 bytes (for odd sizes their tail is 128).
  YuvFrame to_frame() const;
};

struct YuvFrame {
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
  uint32_t width = 0;
  uint32_t height = 0;

  // A black picture: luma 16, chroma 128. The area wraps in 32 bits; callers
  // bound sizes before they get here.
  static YuvFrame make(uint32_t width, uint32_t height) {
    uint32_t area = width * height;
    YuvFrame f;
    f.width = width;
    f.height = height;
    f.y.assign(area, 16);
    f.u.assign(area / 4, 128);
    f.v.assign(area / 4, 128);
    return f;
  }

  // A packed picture (decoder output) as a view.
  YuvView view() const { return {y.data(), u.data(), v.data(), width, width / 2, width, height}; }
};

inline YuvFrame YuvView::to_frame() const {
  YuvFrame f;
  f.width = width;
  f.height = height;
  const size_t area = size_t{width} * height, cw = width / 2;
  f.y.reserve(area);
  f.u.reserve(area / 4);
  f.v.reserve(area / 4);
  for (uint32_t r = 0; r < height; ++r)
    f.y.insert(f.y.end(), y + size_t{r} * y_stride, y + size_t{r} * y_stride + width);
  for (uint32_t r = 0; r < height / 2; ++r) {
    f.u.insert(f.u.end(), u + size_t{r} * uv_stride, u + size_t{r} * uv_stride + cw);
    f.v.insert(f.v.end(), v + size_t{r} * uv_stride, v + size_t{r} * uv_stride + cw);
  }
  f.u.resize(area / 4, 128);
  f.v.resize(area / 4, 128);
  return f;
}

}  // namespace wmv
