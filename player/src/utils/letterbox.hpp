// The letterbox: the virtual screen (vw x vh) scaled by L = min(W / vw, H / vh)
// and centred in a W x H window surface. Every size of 0 counts as 1. The one
// copy of this rule for the present pass, the overlays, the pointer and the
// cursor warp.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velk {

struct Letterbox {
  double scale = 1.0;         // L
  double ox = 0.0, oy = 0.0;  // the picture's top-left corner in the window
  double vw = 1.0, vh = 1.0;  // the virtual size, at least 1

  static Letterbox fit(std::uint32_t window_w, std::uint32_t window_h, std::uint32_t virtual_w,
                       std::uint32_t virtual_h) {
    Letterbox b;
    const double w = std::max<std::uint32_t>(window_w, 1);
    const double h = std::max<std::uint32_t>(window_h, 1);
    b.vw = std::max<std::uint32_t>(virtual_w, 1);
    b.vh = std::max<std::uint32_t>(virtual_h, 1);
    b.scale = std::min(w / b.vw, h / b.vh);
    b.ox = (w - b.vw * b.scale) / 2.0;
    b.oy = (h - b.vh * b.scale) / 2.0;
    return b;
  }

  // Virtual to window pixels and back.
  double window_x(double x) const { return x * scale + ox; }
  double window_y(double y) const { return y * scale + oy; }
  double virtual_x(double px) const { return (px - ox) / scale; }
  double virtual_y(double py) const { return (py - oy) / scale; }
  // Whether a window position lies on the picture.
  bool contains(double px, double py) const {
    return ox <= px && px < ox + scale * vw && oy <= py && py < oy + scale * vh;
  }
};

}  // namespace velk
