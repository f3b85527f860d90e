// YuvFrame: a planar YUV 4:2:0 picture with 8-bit samples.
//
// As decoder output the planes are tightly packed (luma rows of `width`
// bytes, chroma rows of width/2). Decoders also keep their working pictures
// in a YuvFrame, where `width` is then the row stride.
#pragma once

#include <cstdint>
#include <vector>

namespace wmv {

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
};

}  // namespace wmv
