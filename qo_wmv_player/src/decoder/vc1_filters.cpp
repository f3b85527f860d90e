// VC-1 overlap smoothing and loop filter.
#include "decoder/vc1_filters.hpp"

#include <algorithm>
#include <cstdlib>

namespace wmv {

namespace {

int32_t* blk(Vc1WorkArrays& w, size_t mb, int b) { return &w.block_store[(mb * 6 + static_cast<size_t>(b)) * 64]; }

void smooth_line(int32_t& x0, int32_t& x1, int32_t& x2, int32_t& x3, int k) {
  int r0 = (k & 1) ? 3 : 4, r1 = (k & 1) ? 4 : 3;
  int32_t a = x0, b = x1, c = x2, d = x3;
  x0 = (7 * a + d + r0) >> 3;
  x1 = (-a + 7 * b + c + d + r1) >> 3;
  x2 = (a + b + 7 * c - d + r0) >> 3;
  x3 = (a + 7 * d + r1) >> 3;
}

// Runs every vertical edge, then every horizontal edge, for which `qualifies`
// (mb_a, block_a, mb_b, block_b) holds.
template <typename Q>
void smooth_picture(Vc1WorkArrays& w, Q qualifies) {
  const size_t mw = w.mb_w, mh = w.mb_h;
  auto vedge = [&](size_t ma, int ba, size_t mbb, int bb) {
    if (qualifies(ma, ba, mbb, bb)) smooth_vertical_edge(blk(w, ma, ba), blk(w, mbb, bb));
  };
  auto hedge = [&](size_t ma, int ba, size_t mbb, int bb) {
    if (qualifies(ma, ba, mbb, bb)) smooth_horizontal_edge(blk(w, ma, ba), blk(w, mbb, bb));
  };
  for (size_t r = 0; r < mh; ++r) {
    for (size_t c = 0; c < mw; ++c) {
      size_t m = r * mw + c;
      if (c > 0) {
        vedge(m - 1, 1, m, 0);
        vedge(m - 1, 3, m, 2);
        vedge(m - 1, 4, m, 4);
        vedge(m - 1, 5, m, 5);
      }
      vedge(m, 0, m, 1);
      vedge(m, 2, m, 3);
    }
  }
  for (size_t r = 0; r < mh; ++r) {
    for (size_t c = 0; c < mw; ++c) {
      size_t m = r * mw + c;
      if (r > 0) {
        hedge(m - mw, 2, m, 0);
        hedge(m - mw, 3, m, 1);
        hedge(m - mw, 4, m, 4);
        hedge(m - mw, 5, m, 5);
      }
      hedge(m, 0, m, 2);
      hedge(m, 1, m, 3);
    }
  }
}

inline uint8_t clip8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Filters one line; returns whether the line passed the a0/a3/clip checks
// (the three checks are independent, so the cheapest run first and the outer
// samples are loaded only when needed).
inline bool filter_line(uint8_t* p, int s, int pquant) {
  const int p4 = p[-s], p5 = p[0];
  const int diff = p4 - p5;
  const int clip = std::abs(diff) >> 1;
  if (clip == 0) return false;
  const int p3 = p[-2 * s], p6 = p[s];
  const int a0 = (2 * (p3 - p6) - 5 * diff + 4) >> 3;
  const int abs_a0 = std::abs(a0);
  if (abs_a0 >= pquant) return false;
  const int p1 = p[-4 * s], p2 = p[-3 * s], p7 = p[2 * s], p8 = p[3 * s];
  const int a1 = (2 * (p1 - p4) - 5 * (p2 - p3) + 4) >> 3;
  const int a2 = (2 * (p5 - p8) - 5 * (p6 - p7) + 4) >> 3;
  const int a3 = std::min(std::abs(a1), std::abs(a2));
  if (a3 >= abs_a0) return false;
  if ((a0 < 0) != (diff < 0)) {
    const int d = std::min(((abs_a0 - a3) * 5) >> 3, clip);
    if (diff > 0) {
      p[-s] = clip8(p4 - d);
      p[0] = clip8(p5 + d);
    } else {
      p[-s] = clip8(p4 + d);
      p[0] = clip8(p5 - d);
    }
  }
  return true;
}

struct Plane {
  uint8_t* data;
  int w, h;
};

Plane plane_of(YuvFrame& f, int kind) {
  if (kind == 0) return {f.y.data(), static_cast<int>(f.width), static_cast<int>(f.height)};
  return {kind == 1 ? f.u.data() : f.v.data(), static_cast<int>(f.width / 2), static_cast<int>(f.height / 2)};
}

struct BlockInfo {
  bool intra;
  uint8_t csp;
  uint8_t tt;
  Vc1Mv mv;
};

BlockInfo vc1_block_info(const Vc1WorkArrays& w, int kind, int bx, int by) {
  size_t mb, b;
  Vc1Mv mv;
  if (kind == 0) {
    mb = static_cast<size_t>(by / 2) * w.mb_w + static_cast<size_t>(bx / 2);
    b = static_cast<size_t>((by & 1) * 2 + (bx & 1));
    mv = w.block_mvs[mb * 4 + b];
  } else {
    mb = static_cast<size_t>(by) * w.mb_w + static_cast<size_t>(bx);
    b = static_cast<size_t>(3 + kind);
    mv = w.chroma_mv[mb];
  }
  size_t i = mb * 6 + b;
  return {w.intra[i] != 0, w.csp[i], w.block_tt[i], mv};
}

void p_horizontal_edges(Plane p, const Vc1WorkArrays& w, int kind, int bx, int by, int nby, int pq) {
  int x = 8 * bx, y = 8 * by;
  if (x >= p.w || y >= p.h) return;
  BlockInfo cur = vc1_block_info(w, kind, bx, by);
  int avail = p.w - x;
  if (by + 1 < nby && y + 8 < p.h && y + 11 < p.h) {
    BlockInfo below = vc1_block_info(w, kind, bx, by + 1);
    uint8_t* pos = p.data + (y + 8) * p.w + x;
    if (cur.intra || below.intra || !(cur.mv == below.mv)) {
      int n = std::min(avail, 8) & ~3;
      for (int seg = 0; seg + 3 < n; seg += 4) loop_filter_edge(pos + seg, 1, p.w, 4, pq);
    } else {
      int pat = cur.csp | (below.csp >> 2);
      if ((pat & 1) && avail >= 8) loop_filter_edge(pos + 4, 1, p.w, 4, pq);
      if ((pat & 2) && avail >= 4) loop_filter_edge(pos, 1, p.w, 4, pq);
    }
  }
  if ((cur.tt == 3 || cur.tt == 7) && y + 4 < p.h) {
    uint8_t* pos = p.data + (y + 4) * p.w + x;
    if ((cur.csp & 5) && y + 7 < p.h && avail >= 8) loop_filter_edge(pos + 4, 1, p.w, 4, pq);
    if ((cur.csp & 10) && y + 7 < p.h && avail >= 4) loop_filter_edge(pos, 1, p.w, 4, pq);
  }
}

void p_vertical_edges(Plane p, const Vc1WorkArrays& w, int kind, int bx, int by, int nbx, int pq) {
  int x = 8 * bx, y = 8 * by;
  if (x >= p.w || y >= p.h) return;
  BlockInfo cur = vc1_block_info(w, kind, bx, by);
  int avail = p.h - y;
  if (bx + 1 < nbx && x + 8 < p.w && x + 11 < p.w) {
    BlockInfo right = vc1_block_info(w, kind, bx + 1, by);
    uint8_t* pos = p.data + y * p.w + x + 8;
    if (cur.intra || right.intra || !(cur.mv == right.mv)) {
      int n = std::min(avail, 8) & ~3;
      for (int seg = 0; seg + 3 < n; seg += 4) loop_filter_edge(pos + seg * p.w, p.w, 1, 4, pq);
    } else {
      int pat = cur.csp | (right.csp >> 1);
      if ((pat & 1) && avail >= 8) loop_filter_edge(pos + 4 * p.w, p.w, 1, 4, pq);
      if ((pat & 4) && avail >= 4) loop_filter_edge(pos, p.w, 1, 4, pq);
    }
  }
  if ((cur.tt == 6 || cur.tt == 7) && x + 4 < p.w) {
    uint8_t* pos = p.data + y * p.w + x + 4;
    if ((cur.csp & 3) && x + 7 < p.w && avail >= 8) loop_filter_edge(pos + 4 * p.w, p.w, 1, 4, pq);
    if ((cur.csp & 12) && x + 7 < p.w && avail >= 4) loop_filter_edge(pos, p.w, 1, 4, pq);
  }
}

}  // namespace

void smooth_vertical_edge(int32_t* left, int32_t* right) {
  for (int k = 0; k < 8; ++k) smooth_line(left[k * 8 + 6], left[k * 8 + 7], right[k * 8], right[k * 8 + 1], k);
}

void smooth_horizontal_edge(int32_t* upper, int32_t* lower) {
  for (int k = 0; k < 8; ++k) smooth_line(upper[48 + k], upper[56 + k], lower[k], lower[8 + k], k);
}

void smooth_overlap_picture(Vc1WorkArrays& w, bool expand_range) {
  smooth_picture(w, [&w](size_t ma, int ba, size_t mb, int bb) {
    return w.intra[ma * 6 + static_cast<size_t>(ba)] && w.intra[mb * 6 + static_cast<size_t>(bb)];
  });
  if (expand_range) {
    for (size_t i = 0; i < w.intra.size(); ++i) {
      if (!w.intra[i]) continue;
      for (int k = 0; k < 64; ++k) w.block_store[i * 64 + k] *= 2;
    }
  }
}

void smooth_overflags_picture(Vc1WorkArrays& w) {
  smooth_picture(w, [&w](size_t ma, int, size_t mb, int) { return w.overflags[ma] && w.overflags[mb]; });
}

void loop_filter_edge(uint8_t* pos, int along, int across, int lines, int pquant) {
  for (int seg = 0; seg + 3 < lines; seg += 4) {
    uint8_t* base = pos + seg * along;
    if (!filter_line(base + 2 * along, across, pquant)) continue;
    filter_line(base, across, pquant);
    filter_line(base + along, across, pquant);
    filter_line(base + 3 * along, across, pquant);
  }
}

void loop_filter_picture(YuvFrame& pic, int pquant, uint32_t mb_w, uint32_t mb_h) {
  for (int kind = 0; kind < 3; ++kind) {
    Plane p = plane_of(pic, kind);
    int mbs = kind == 0 ? 16 : 8;
    int nbx = static_cast<int>(mb_w) * (kind == 0 ? 2 : 1), nby = static_cast<int>(mb_h) * (kind == 0 ? 2 : 1);
    for (int by = 1; by < nby; ++by) {
      int y = 8 * by;
      if (y + 3 >= p.h) continue;
      for (int mx = 0; mx < static_cast<int>(mb_w); ++mx) {
        int x = mx * mbs;
        if (x >= p.w) break;
        int len = std::min(mbs, p.w - x) & ~3;
        loop_filter_edge(p.data + y * p.w + x, 1, p.w, len, pquant);
      }
    }
    for (int bx = 1; bx < nbx; ++bx) {
      int x = 8 * bx;
      if (x + 3 >= p.w) continue;
      for (int my = 0; my < static_cast<int>(mb_h); ++my) {
        int y = my * mbs;
        if (y >= p.h) break;
        int len = std::min(mbs, p.h - y) & ~3;
        loop_filter_edge(p.data + y * p.w + x, p.w, 1, len, pquant);
      }
    }
  }
}

void loop_filter_p_picture(YuvFrame& pic, const Vc1WorkArrays& w, int pq) {
  for (int kind = 0; kind < 3; ++kind) {
    Plane p = plane_of(pic, kind);
    int nbx = static_cast<int>(w.mb_w) * (kind == 0 ? 2 : 1), nby = static_cast<int>(w.mb_h) * (kind == 0 ? 2 : 1);
    for (int by = 0; by < nby; ++by)
      for (int bx = 0; bx < nbx; ++bx) p_horizontal_edges(p, w, kind, bx, by, nby, pq);
    for (int by = 0; by < nby; ++by)
      for (int bx = 0; bx < nbx; ++bx) p_vertical_edges(p, w, kind, bx, by, nbx, pq);
  }
}

}  // namespace wmv
