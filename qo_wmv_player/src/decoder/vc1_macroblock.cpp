// VC-1 macroblock layer (SMPTE 421M 7.1.2, 8.1-8.4): I/BI, P and B
// pictures of Vc1Decoder, with MQUANT, motion vector decoding and
// prediction, and the end-of-picture filter passes.
//
// Index:
//   [SECTION] Shared helpers   - MQUANT, coding sets, CBPCY prediction
//   [SECTION] Motion vectors   - MVDATA, P prediction, B prediction, direct mode
//   [SECTION] I and BI pictures
//   [SECTION] P pictures
//   [SECTION] B pictures
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "decoder/vc1_block.hpp"
#include "decoder/vc1_decoder.hpp"
#include "decoder/vc1_filters.hpp"
#include "decoder/vc1_mc.hpp"
#include "decoder/vc1_transform.hpp"

namespace wmv {

// [SECTION] Shared helpers

namespace {

struct CodingSets {
  int intra_luma;
  int intra_chroma;
};

// Values 1 and 2 name a coding set outright; other values, 0 included, leave the choice to
// pqindex. With transacfrm2 = 0, luma gets set 6 at pqindex 8 and set 2 at pqindex 9.
CodingSets coding_sets(const Vc1PictureHeader& h) {
  auto pick = [&](uint8_t v, int one, int two, int low, int high) {
    if (v == 1) return one;
    if (v == 2) return two;
    return h.pqindex <= 8 ? low : high;
  };
  return {pick(h.transacfrm2, 0, 4, 6, 2), pick(h.transacfrm, 1, 5, 7, 3)};
}

// Returns the quantiser of one macroblock; the column comes before the row in the arguments. The
// picture quantiser comes back positive and one chosen by the macroblock or edge rules negative,
// so the sign tells them apart even when the magnitudes match. Only dqprofile 3 consumes bits, so
// the call must stay at its place in the macroblock syntax.
WmvResult<int32_t> decode_vc1_mquant(VideoBitReader& br, const Vc1PictureHeader& h, uint32_t mb_x,
                                     uint32_t mb_y, uint32_t mb_w, uint32_t mb_h) {
  const int32_t pq = h.pquant;
  const int32_t alt = h.altpquant;
  if (!h.dquantfrm) return pq;
  int32_t q = pq;
  if (h.dqprofile == 3) {
    if (h.dqbilevel) {
      if (br.bits_left() < 1) return invalid_data("truncated WMV3 DQBILEVEL macroblock bit");
      q = br.read_bit() ? -alt : pq;
    } else {
      if (br.bits_left() < 3) return invalid_data("truncated WMV3 MQDIFF");
      uint32_t mqdiff = br.read_bits(3);
      // 7 escapes to a full five-bit value. Smaller differences add to the picture quantiser:
      // pquant 8 with mqdiff 3 gives -11.
      if (mqdiff == 7) {
        if (br.bits_left() < 5) return invalid_data("truncated WMV3 MQUANT");
        q = -static_cast<int32_t>(br.read_bits(5));
      } else {
        q = -(pq + static_cast<int32_t>(mqdiff));
      }
    }
  } else {
    // No bits are read here, the position decides. Profile 0 takes the whole picture border,
    // profile 1 two adjoining sides, the remaining case a single side.
    bool left = mb_x == 0, top = mb_y == 0, right = mb_x + 1 == mb_w, bottom = mb_y + 1 == mb_h;
    bool edge = false;
    if (h.dqprofile == 0) {
      edge = left || top || right || bottom;
    } else if (h.dqprofile == 1) {
      switch (h.dq_edge) {
        case 0:
          edge = left || top;
          break;
        case 1:
          edge = top || right;
          break;
        case 2:
          edge = right || bottom;
          break;
        default:
          edge = bottom || left;
          break;
      }
    } else {
      switch (h.dq_edge) {
        case 0:
          edge = left;
          break;
        case 1:
          edge = top;
          break;
        case 2:
          edge = right;
          break;
        default:
          edge = bottom;
          break;
      }
    }
    q = edge ? -alt : pq;
  }
  // Keeps the magnitude in 1..31. pquant 30 with mqdiff 5 gives -35, which becomes 1; a zero
  // altpquant or MQUANT becomes 1 too. The negative sign is lost with it.
  if (q == 0 || std::abs(q) > 31) q = 1;
  return q;
}

// Fetches a per-macroblock flag from the stream (raw mode) or from the bitplane already decoded.
// `ok` is only cleared here, so a caller sets it true once and can test it after several calls. A
// missing or short plane reads as false without an error.
inline bool read_plane_bit(VideoBitReader& br, bool raw, const std::optional<std::vector<uint8_t>>& plane,
                           size_t mb, bool& ok) {
  if (raw) {
    if (br.bits_left() < 1) {
      ok = false;
      return false;
    }
    return br.read_bit() != 0;
  }
  return plane && mb < plane->size() && (*plane)[mb] != 0;
}

// [SECTION] Motion vectors

struct MvData {
  int32_t dmv_x = 0;
  int32_t dmv_y = 0;
  bool intra = false;
  bool has_coefficients = false;
};

// Ranges are in quarter samples and must be powers of two, because wrap_mv masks with them. The
// escape widths count stream bits, whose unit is the half sample when `quarter` is false.
struct MvSettings {
  int32_t range_x = 256;
  int32_t range_y = 128;
  unsigned escape_x_bits = 8;
  unsigned escape_y_bits = 7;
  bool quarter = true;
  int mvtab = 0;
};

MvSettings mv_settings(const Vc1PictureHeader& h, uint32_t aligned_w, uint32_t aligned_h) {
  MvSettings s;
  int r = h.mvrange;
  Vc1MvMode m = h.effective_mvmode();
  s.quarter = m == Vc1MvMode::OneMv || m == Vc1MvMode::MixedMv;
  // mvrange 0..3 gives 8, 9, 11 and 12 bits horizontally and 7 to 10 vertically, but small
  // pictures stay at the lowest range whatever mvrange says.
  unsigned kx = aligned_w < 120 ? 8 : static_cast<unsigned>(r + r / 2 + 8);
  unsigned ky = aligned_h < 60 ? 7 : static_cast<unsigned>(r + 7);
  s.range_x = 1 << kx;
  s.range_y = 1 << ky;
  // The span of 2 * range takes one bit more than kx in quarter samples. Half-sample escapes are
  // doubled later, so kx bits already cover it.
  s.escape_x_bits = kx + (s.quarter ? 1 : 0);
  s.escape_y_bits = ky + (s.quarter ? 1 : 0);
  s.mvtab = std::min<int>(h.mvtab, 3);
  return s;
}

// Decodes one differential from its size group: the lowest bit read is the sign, the rest is added
// to the group's offset. Group 3 reads four bits; u = 5 gives 7 + 2 = 9 and, being odd, -9. Group
// 0 reads nothing and returns 0.
WmvResult<int32_t> read_mvdata_component(VideoBitReader& br, bool quarter, int group, char letter,
                                         int index) {
  static constexpr unsigned kSize[6] = {0, 2, 3, 4, 5, 8};
  static constexpr int32_t kOffset[6] = {0, 1, 3, 7, 15, 31};
  unsigned bits = kSize[group] - ((group == 5 && !quarter) ? 1 : 0);
  if (bits == 0) return kOffset[group];
  if (br.bits_left() < bits) {
    return invalid_data(std::string("truncated WMV3 MVDATA ") + letter + " component at bit " +
                        std::to_string(br.bit_position()) + ": index=" + std::to_string(index) +
                        " group=" + std::to_string(group) + " need=" + std::to_string(bits) +
                        ", left=" + std::to_string(br.bits_left()));
  }
  uint32_t u = br.read_bits(bits);
  int32_t mag = kOffset[group] + static_cast<int32_t>(u >> 1);
  return (u & 1) ? -mag : mag;
}

// Reads one MVDATA symbol and its extra bits. The coefficient flag is folded into the index: 37
// and up repeat the lower meanings with coefficients present. What remains is 0 for a zero
// differential, 36 for intra, 35 for an escape, and otherwise the x and y size groups: 20 gives x
// group 20 % 6 = 2 and y group 20 / 6 = 3.
WmvResult<MvData> decode_vc1_mvdata(VideoBitReader& br, const Vc1VlcTables& t, const MvSettings& s) {
  uint64_t start = br.bit_position();
  int32_t sym = t.mvdata[s.mvtab].read(br);
  if (sym == Vlc::kInvalid) {
    return invalid_data("invalid WMV3 MVDATA VLC at bit " + std::to_string(start) +
                        " (left=" + std::to_string(br.bits_left()) + ")");
  }
  MvData d;
  int index = sym + 1;
  if (index >= 37) {
    d.has_coefficients = true;
    index -= 37;
  }
  if (index == 0) return d;
  if (index == 36) {
    d.intra = true;
    return d;
  }
  if (index == 35) {
    auto need = [&](unsigned n, char letter) -> WmvResult<void> {
      if (br.bits_left() < n) {
        return invalid_data(std::string("truncated WMV3 MVDATA ") + letter + " escape at bit " +
                            std::to_string(br.bit_position()) + ": need " + std::to_string(n) +
                            ", left=" + std::to_string(br.bits_left()));
      }
      return {};
    };
    // Escapes are raw unsigned values, x first. Their sign appears only in wrap_mv, which works
    // modulo the range: 511 in nine bits, with predictor 0 and range 256, ends as -1.
    WMV_TRY(need(s.escape_x_bits, 'x'));
    d.dmv_x = static_cast<int32_t>(br.read_bits(s.escape_x_bits));
    WMV_TRY(need(s.escape_y_bits, 'y'));
    d.dmv_y = static_cast<int32_t>(br.read_bits(s.escape_y_bits));
    return d;
  }
  d.dmv_x = WMV_TRY(read_mvdata_component(br, s.quarter, index % 6, 'x', index));
  d.dmv_y = WMV_TRY(read_mvdata_component(br, s.quarter, index / 6, 'y', index));
  return d;
}

// Adds differential and predictor modulo 2 * range, giving a value in [-range, range). Range 256,
// predictor 250 and differential 10 make 260, which wraps to -252.
int32_t wrap_mv(int32_t diff, int32_t pred, int32_t range) {
  return ((diff + range + pred) & (2 * range - 1)) - range;
}

int32_t median3(int32_t a, int32_t b, int32_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

struct PContext {
  Vc1WorkArrays& w;
  const MvSettings& mvs;
  bool res_rtm_flag;
};

[[gnu::noinline, gnu::cold]] WmvError truncated_hybridpred() {
  return WmvError::invalid_data("truncated WMV3 HYBRIDPRED");
}

// Inlined at its few callers: the vector stays in registers, not in a returned
// expected on the stack.
[[gnu::always_inline]] inline WmvResult<Vc1Mv> predict_p_mv(PContext& ctx, VideoBitReader& br,
                                                            uint32_t mb_row, uint32_t mb_col, int block,
                                                            int32_t dmv_x, int32_t dmv_y, bool one_mv,
                                                            bool intra) {
  Vc1WorkArrays& w = ctx.w;
  const size_t mb = size_t{mb_row} * w.mb_w + mb_col;
  // An intra block leaves a zero vector for its neighbours to predict from, and no HYBRIDPRED bit
  // is read for it.
  if (intra) {
    if (one_mv) {
      for (int b = 0; b < 4; ++b) w.block_mvs[mb * 4 + b] = {};
      w.mb_mv[mb] = {};
    } else {
      w.block_mvs[mb * 4 + block] = {};
      if (block == 0) w.mb_mv[mb] = {};
    }
    return Vc1Mv{};
  }
  // The candidates A (above), L (left) and C: macroblock and block of each
  // that lies inside the picture.
  struct Candidate {
    bool valid;
    size_t m;
    size_t b;
  };
  Candidate ca, cl, cc;
  if (one_mv) {
    // Whole macroblocks: A is block 2 above, L block 1 to the left, C block
    // 2 above right (block 3 above left in the last column).
    const bool top = mb_row == 0;
    // A candidate outside the picture is marked invalid and is not looked up. In a one-column
    // picture C drops out as well, which leaves A alone.
    ca = {!top, mb - (top ? 0 : w.mb_w), 2};
    cl = {mb_col > 0, mb - (mb_col > 0 ? 1 : 0), 1};
    if (mb_col + 1 < w.mb_w) {
      cc = {!top, mb - (top ? 0 : w.mb_w) + 1, 2};
    } else {
      cc = {!top && mb_col > 0, mb - (top ? 0 : w.mb_w) - (mb_col > 0 ? 1 : 0), 3};
    }
  } else {
    // Blocks are addressed on a block grid with one spare column per row
    // (2 * mb_w + 1 entries): a column step past either end lands in the
    // spare column (not a block) or on the neighbouring grid row.
    const int64_t stride = 2 * int64_t{w.mb_w} + 1;
    const int64_t gr = 2 * int64_t{mb_row} + block / 2, gc = 2 * int64_t{mb_col} + (block & 1);
    int64_t off;
    switch (block) {
      // C is above left for block 0, which column 0 lacks. With res_rtm_flag it moves to above
      // right; otherwise the step of -2 wraps to the last real block two grid rows up: with mb_w =
      // 4 a row has 9 entries and column -2 becomes 7.
      case 0:
        off = ctx.res_rtm_flag ? (mb_col == 0 ? 1 : -1) : (mb_col != 0 ? -1 : -2);
        break;
      // Block 1 takes C from the macroblock above right, or above left in the last column. Blocks
      // 2 and 3 find theirs in their own macroblock, as blocks 1 and 0, so those vectors must be
      // stored first.
      case 1:
        off = (mb_col + 1 < w.mb_w) ? 1 : -1;
        break;
      case 2:
        off = 1;
        break;
      default:
        off = -1;
        break;
    }
    const int64_t rows = 2 * int64_t{w.mb_h};
    auto candidate = [&](int64_t r, int64_t c) {
      if (c < 0) {
        --r;
        c += stride;
      } else if (c >= stride) {
        ++r;
        c -= stride;
      }
      if (r < 0 || r >= rows || c >= 2 * int64_t{w.mb_w}) return Candidate{false, 0, 0};
      return Candidate{true, static_cast<size_t>((r >> 1) * w.mb_w + (c >> 1)),
                       static_cast<size_t>((r & 1) * 2 + (c & 1))};
    };
    ca = candidate(gr - 1, gc);
    cl = candidate(gr, gc - 1);
    cc = candidate(gr - 1, gc + off);
  }
  const bool va = ca.valid, vl = cl.valid, vc = cc.valid;
  Vc1Mv a{}, l{}, c{};
  bool a_intra = false, l_intra = false, c_intra = false;
  auto info = [&](const Candidate& n, Vc1Mv& mv, bool& is_intra) {
    mv = w.block_mvs[n.m * 4 + n.b];
    is_intra = w.intra[n.m * 6 + n.b] != 0;
  };
  if (va) info(ca, a, a_intra);
  if (vl) info(cl, l, l_intra);
  if (vc) info(cc, c, c_intra);
  int32_t px, py;
  int count = va + vl + vc;
  // A single candidate is the predictor itself, and with none the predictor is zero. With two, the
  // missing one enters the median as a zero vector: 8, 20 and 0 give 8.
  if (count < 2) {
    Vc1Mv p = va ? a : vl ? l : c;
    px = p.x;
    py = p.y;
  } else {
    px = median3(a.x, l.x, c.x);
    py = median3(a.y, l.y, c.y);
  }
  // Pull-back (SMPTE 421M 8.3.5.3.4).
  int64_t qx = 64 * int64_t{mb_col} + (!one_mv && (block & 1) ? 32 : 0);
  int64_t qy = 64 * int64_t{mb_row} + (!one_mv && block >= 2 ? 32 : 0);
  // Lets a predicted 16x16 block start at most 15 samples past the left or top edge and an 8x8
  // block 7, and keeps its origin a sample inside the right and bottom ones. In column 0 a
  // macroblock predictor of -100 becomes -60.
  int64_t lo = one_mv ? -60 : -28;
  int64_t xmax = 64 * int64_t{w.mb_w} - 4, ymax = 64 * int64_t{w.mb_h} - 4;
  if (qy + py < lo) py = static_cast<int32_t>(lo - qy);
  if (qy + py > ymax) py = static_cast<int32_t>(ymax - qy);
  if (qx + px < lo) px = static_cast<int32_t>(lo - qx);
  if (qx + px > xmax) px = static_cast<int32_t>(xmax - qx);
  // HYBRIDPRED.
  if (va && vl) {
    // Intra neighbours store zero vectors, so both forms agree for them. This matters inside a
    // four-vector macroblock, whose intra flags are stored only after its four vectors are
    // predicted.
    auto dist = [&](Vc1Mv n, bool n_intra) {
      return n_intra ? std::abs(px) + std::abs(py) : std::abs(n.x - px) + std::abs(n.y - py);
    };
    // The bit is present only when A or L lies more than 32 quarter samples from the predictor in
    // summed distance, so parsing depends on exact vectors: one wrong neighbour can shift the
    // reads that follow. The chosen vector replaces the predictor and is not pulled back again.
    if (dist(a, a_intra) > 32 || dist(l, l_intra) > 32) {
      if (br.bits_left() < 1) [[unlikely]]
        return std::unexpected(truncated_hybridpred());
      Vc1Mv p = br.read_bit() ? a : l;
      px = p.x;
      py = p.y;
    }
  }
  // Stored vectors are in quarter samples in both modes, so half-sample differentials are doubled:
  // 3 adds 6.
  int shift = ctx.mvs.quarter ? 0 : 1;
  Vc1Mv mv{wrap_mv(dmv_x * (1 << shift), px, ctx.mvs.range_x),
           wrap_mv(dmv_y * (1 << shift), py, ctx.mvs.range_y)};
  // A single vector fills all four blocks, so later neighbours can address blocks without knowing
  // which kind of macroblock this was. With four vectors, block 0 stands in mb_mv until the caller
  // passes that entry to vc1_motion_compensate_4mv.
  if (one_mv) {
    for (int b = 0; b < 4; ++b) w.block_mvs[mb * 4 + b] = mv;
    w.mb_mv[mb] = mv;
  } else {
    w.block_mvs[mb * 4 + block] = mv;
    if (block == 0) w.mb_mv[mb] = mv;
  }
  return mv;
}

// Predicts a B macroblock's vector from one direction's list, which must be filled in raster
// order. The first row uses the left neighbour alone. Below it the median takes above, above right
// (above left in the last column) and left, with a zero left vector in column 0.
Vc1Mv predict_b_mv(uint32_t mb_w, uint32_t mb_row, uint32_t mb_col, const std::vector<Vc1Mv>& list) {
  size_t mb = size_t{mb_row} * mb_w + mb_col;
  if (mb_row == 0) return mb_col == 0 ? Vc1Mv{} : list[mb - 1];
  Vc1Mv t = list[mb - mb_w];
  if (mb_w == 1) return t;
  Vc1Mv c = (mb_col + 1 < mb_w) ? list[mb - mb_w + 1] : list[mb - mb_w - 1];
  Vc1Mv l = mb_col == 0 ? Vc1Mv{} : list[mb - 1];
  return {median3(t.x, c.x, l.x), median3(t.y, c.y, l.y)};
}

// Approximates 256 * n / d: 1/3 gives 85 and 2/3 gives 170. Fractions outside the table, and those
// not in lowest terms such as 2/4, give 0.
int bfraction_scale(uint32_t n, uint32_t d) {
  static constexpr int kSf[8][9] = {{0, 0, 0, 0, 0, 0, 0, 0, 0},      {0, 0, 128, 85, 64, 51, 43, 37, 32},
                                    {0, 0, 0, 170, 0, 102, 0, 74, 0}, {0, 0, 0, 0, 192, 153, 0, 111, 96},
                                    {0, 0, 0, 0, 0, 204, 0, 148, 0},  {0, 0, 0, 0, 0, 0, 215, 185, 160},
                                    {0, 0, 0, 0, 0, 0, 0, 222, 0},    {0, 0, 0, 0, 0, 0, 0, 0, 224}};
  if (n > 7 || d > 8) return 0;
  return kSf[n][d];
}

struct BMvs {
  Vc1Mv fwd, bwd;
};

// Gives both vectors of a B macroblock. It starts from the direct-mode pair, scaled from the
// anchor's co-located vector, then replaces the coded direction, or both for type 2. An uncoded
// direction keeps its scaled vector, which the caller stores and later macroblocks predict from.
// Intra yields zero vectors, and an absent co-located entry counts as zero.
BMvs compute_b_mvs(const Vc1WorkArrays& w, const std::vector<Vc1Mv>& colocated, const Vc1PictureHeader& h,
                   const MvSettings& s, bool advanced, uint32_t mb_row, uint32_t mb_col, Vc1Mv dfwd,
                   Vc1Mv dbwd, bool direct, int bmv_type, bool intra, const std::vector<Vc1Mv>& fwd_list,
                   const std::vector<Vc1Mv>& bwd_list) {
  if (intra) return {};
  size_t mb = size_t{mb_row} * w.mb_w + mb_col;
  Vc1Mv co = mb < colocated.size() ? colocated[mb] : Vc1Mv{};
  int sf = bfraction_scale(h.bfraction_num, h.bfraction_den);
  // Half-sample modes need an even result. With sf = 128, 10 becomes (1280 + 128) >> 8 = 5 in
  // quarter samples, but ((1280 + 255) >> 8) & ~1 = 4 in half-sample modes.
  auto scale = [&](int64_t v) -> int32_t {
    if (s.quarter) return static_cast<int32_t>((v + 128) >> 8);
    return static_cast<int32_t>(((v + 255) >> 8) & ~int64_t{1});
  };
  BMvs r;
  r.fwd = {scale(int64_t{sf} * co.x), scale(int64_t{sf} * co.y)};
  // At 1/3 the forward vector gets 85/256 of the anchor's motion and the backward one -171/256, so
  // they point opposite ways.
  r.bwd = {scale(int64_t{sf - 256} * co.x), scale(int64_t{sf - 256} * co.y)};
  int64_t xlo = -60 - 64 * int64_t{mb_col}, xhi = 64 * (int64_t{w.mb_w} - mb_col) - 4;
  int64_t ylo = -60 - 64 * int64_t{mb_row}, yhi = 64 * (int64_t{w.mb_h} - mb_row) - 4;
  auto clampv = [&](Vc1Mv v) {
    return Vc1Mv{static_cast<int32_t>(std::clamp<int64_t>(v.x, xlo, xhi)),
                 static_cast<int32_t>(std::clamp<int64_t>(v.y, ylo, yhi))};
  };
  r.fwd = clampv(r.fwd);
  r.bwd = clampv(r.bwd);
  if (direct) return r;
  // This pull-back has its own units, apart from the clamp above: a macroblock step counts 64 in
  // Advanced profile but 32 otherwise, with -28 as the lower limit. At column 2 a predictor of
  // -100 becomes -92 with the step of 32 (64 - 92 = -28) and stays -100 in Advanced.
  int sh = advanced ? 6 : 5;
  int64_t lo = advanced ? -60 : -28;
  int64_t X = int64_t{mb_col} << sh, Y = int64_t{mb_row} << sh;
  int64_t Xmax = (int64_t{w.mb_w} << sh) - 4, Ymax = (int64_t{w.mb_h} << sh) - 4;
  int dshift = s.quarter ? 0 : 1;
  auto complete = [&](const std::vector<Vc1Mv>& list, Vc1Mv d) {
    Vc1Mv p = predict_b_mv(w.mb_w, mb_row, mb_col, list);
    int64_t px = p.x, py = p.y;
    if (X + px < lo) px = lo - X;
    if (X + px > Xmax) px = Xmax - X;
    if (Y + py < lo) py = lo - Y;
    if (Y + py > Ymax) py = Ymax - Y;
    return Vc1Mv{wrap_mv(d.x * (1 << dshift), static_cast<int32_t>(px), s.range_x),
                 wrap_mv(d.y * (1 << dshift), static_cast<int32_t>(py), s.range_y)};
  };
  // Type 0 codes the forward vector, 1 the backward one, 2 both; the differential passed for an
  // uncoded direction is ignored.
  if (bmv_type == 0 || bmv_type == 2) r.fwd = complete(fwd_list, dfwd);
  if (bmv_type == 1 || bmv_type == 2) r.bwd = complete(bwd_list, dbwd);
  return r;
}

uint8_t ttmb_table(uint8_t pquant) { return pquant <= 4 ? 0 : pquant <= 12 ? 1 : 2; }

// Writes out the intra blocks held for macroblock row r, each value less
// `level` (128 where the Simple/Main predictors carried the 128 level).
void put_intra_row(YuvFrame& cur, Vc1WorkArrays& w, uint32_t r, int32_t level) {
  for (uint32_t c = 0; c < w.mb_w; ++c) {
    const size_t mb = size_t{r} * w.mb_w + c;
    for (int b = 0; b < 6; ++b) {
      // Inter blocks are already complete in the picture, and the store holds no values for them
      // to write.
      if (!w.intra[mb * 6 + static_cast<size_t>(b)]) continue;
      put_vc1_intra_block(cur, r, c, b, w.block_values(r, c, b), 128 - level);
    }
  }
}

}  // namespace

// [SECTION] I and BI pictures

WmvResult<void> Vc1Decoder::decode_intra_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h) {
  VideoBitReader br(data, h.header_bits);
  work_.reset_picture();
  const Vc1BlockParams params = block_params(h);
  const CodingSets sets = coding_sets(h);
  const uint32_t mw = work_.mb_w, mh = work_.mb_h;
  if (advanced_ && !h.overflags_raw && h.overflags_plane) {
    size_t n = std::min(h.overflags_plane->size(), work_.overflags.size());
    std::copy_n(h.overflags_plane->begin(), n, work_.overflags.begin());
  }
  // Overlap smoothing (when it applies) and output run one macroblock row
  // behind decoding.
  std::optional<OverlapEdges> overlap;
  // pquant >= 9 is tested before condover 2, so the per-macroblock flags select edges only at
  // lower quantisers.
  if (seq_.overlap && (h.pquant >= 9 || (advanced_ && h.condover == 1))) {
    overlap = OverlapEdges::IntraPairs;
  } else if (seq_.overlap && advanced_ && h.condover == 2) {
    overlap = OverlapEdges::Overflags;
  }
  // Without overlap the Simple/Main predictors carry the 128 level
  // (missing DC neighbours predict 1024 / DCStep); subtract it back so every
  // path writes value + 128.
  const int32_t level = !advanced_ && !(seq_.overlap && h.pquant >= 9) ? 128 : 0;
  const size_t gw = 2 * size_t{mw};
  for (uint32_t r = 0; r < mh; ++r) {
    for (uint32_t c = 0; c < mw; ++c) {
      const size_t mb = size_t{r} * mw + c;
      int32_t cbp = tables_->i_cbpcy.read(br);
      if (cbp == Vlc::kInvalid || br.overrun()) return invalid_data("invalid WMV3 I CBPCY");
      bool acpred;
      int32_t q;
      if (advanced_) {
        bool ok = true;
        acpred = read_plane_bit(br, h.acpred_raw, h.acpred_plane, mb, ok);
        if (!ok) return invalid_data("truncated VC-1 Advanced raw ACPRED bit");
        // This bit is in the stream whenever condover is 2, even if pquant alone already turns
        // smoothing on, so it must be consumed regardless.
        if (h.condover == 2 && h.overflags_raw) {
          if (br.bits_left() < 1) return invalid_data("truncated VC-1 Advanced raw OVERFLAGS bit");
          work_.overflags[mb] = static_cast<uint8_t>(br.read_bit());
        }
        q = WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh));
      } else {
        if (br.bits_left() < 1) return invalid_data("truncated WMV3 ACPRED");
        acpred = br.read_bit() != 0;
        q = h.pquant;
      }
      work_.mb_q[mb] = q;
      for (int b = 0; b < 6; ++b) {
        bool bit = (cbp >> (5 - b)) & 1;
        bool coded;
        if (b < 4) {
          size_t gy = 2 * size_t{r} + (b >> 1), gx = 2 * size_t{c} + (b & 1);
          // The luma bit is coded against a predicted flag: the left one if above left equals
          // above, otherwise the one above. L = 1, T = 0, D = 0 predicts 1, so a bit of 1 means
          // not coded. Positions outside the picture count as 0.
          uint8_t L = gx > 0 ? work_.cbp_grid[gy * gw + gx - 1] : 0;
          uint8_t T = gy > 0 ? work_.cbp_grid[(gy - 1) * gw + gx] : 0;
          uint8_t D = (gx > 0 && gy > 0) ? work_.cbp_grid[(gy - 1) * gw + gx - 1] : 0;
          uint8_t pred = (D == T) ? L : T;
          coded = (pred ^ static_cast<uint8_t>(bit)) != 0;
          // Stores the resolved flag, not the bit read, because later blocks predict from it.
          work_.cbp_grid[gy * gw + gx] = coded;
        } else {
          coded = bit;
        }
        int32_t* blk = work_.block_values(r, c, b);
        WMV_TRY(decode_vc1_intra_block(work_, br, params, r, c, b, coded, q, acpred, true,
                                       b < 4 ? sets.intra_luma : sets.intra_chroma, blk));
        inverse_transform_block(blk, 0, params.integer_transform);
        work_.intra[mb * 6 + b] = 1;
        work_.csp[mb * 6 + b] = 0xF;
      }
    }
    // Smoothing row r also changes the bottom of row r - 1, so that row is written only now. It
    // has to leave the block store before row r + 1 is decoded, as the store keeps the current row
    // and the one above.
    if (overlap) smooth_overlap_row(work_, r, *overlap);
    if (r > 0) put_intra_row(cur_, work_, r - 1, level);
  }
  put_intra_row(cur_, work_, mh - 1, level);
  if (seq_.loopfilter) loop_filter_picture(cur_, h.pquant, mw, mh);
  return {};
}

// [SECTION] P pictures

WmvResult<void> Vc1Decoder::decode_p_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h) {
  // h.mvmode is tested only for the compensation signal; the motion mode proper comes from
  // effective_mvmode().
  const IntensityComp ic{h.mvmode == Vc1MvMode::IntensityComp, h.lumscale, h.lumshift};
  const YuvFrame& ref = prepare_reference(newest_, h.rangeredfrm, &ic, ref_scratch_[0]);
  VideoBitReader br(data, h.header_bits);
  work_.reset_picture();
  const Vc1BlockParams params = block_params(h);
  const CodingSets sets = coding_sets(h);
  const MvSettings mvs = mv_settings(h, aligned_w_, aligned_h_);
  const bool mixed = h.effective_mvmode() == Vc1MvMode::MixedMv;
  const Vlc& cbpcy = tables_->p_cbpcy[std::min<int>(h.cbptab, 3)];
  const Vlc& ttmb = tables_->ttmb[ttmb_table(h.pquant)];
  // Anchors carry their coded edge into the aligned margin: the whole
  // aligned picture is readable.
  const Vc1McParams mc{static_cast<int>(h.effective_mvmode()), seq_.fastuvmc, rnd_,
                       static_cast<int>(aligned_w_), static_cast<int>(aligned_h_)};
  const uint32_t mw = work_.mb_w, mh = work_.mb_h;
  PContext pctx{work_, mvs, seq_.res_rtm_flag};

  // Decodes the six blocks of a macroblock whose inter prediction is already in cur_. Inter
  // residuals are added there at once, while intra blocks wait in the block store for smoothing
  // and put_intra_row. `tt` is a copy, so changes to it end with the macroblock.
  auto decode_blocks = [&](uint32_t r, uint32_t c, int cbp, const bool intra[6], const bool coded[6],
                           int32_t q, bool acpred, int tt) -> WmvResult<void> {
    const size_t mb = size_t{r} * mw + c;
    bool first = true;
    for (int b = 0; b < 6; ++b) {
      const size_t bi = mb * 6 + b;
      if (intra[b]) {
        int32_t* blk = work_.block_values(r, c, b);
        WMV_TRY(decode_vc1_intra_block(work_, br, params, r, c, b, coded[b], q, acpred, false,
                                       b < 4 ? sets.intra_luma : sets.intra_chroma, blk));
        inverse_transform_block(blk, 0, params.integer_transform);
        work_.intra[bi] = 1;
        // An intra block counts as having all four subblocks coded in the data from which the P
        // loop filter picks its edges.
        work_.csp[bi] = 0xF;
      } else if (coded[b]) {
        DecodedInterBlock ib;
        WMV_TRY(decode_vc1_inter_block(work_, br, params, q, tt, first, ib));
        add_vc1_residual_block(cur_, r, c, b, ib.residual);
        work_.block_tt[bi] = ib.transform;
        work_.csp[bi] = ib.coded_subblock_pattern;
        // A macroblock-level type up to 7 holds for the first coded inter block only, and later
        // ones are passed -1. A picture-level type, or one above 7, stays for the whole
        // macroblock.
        if (!(h.picture_level_transform || tt > 7)) tt = -1;
        first = false;
      }
    }
    (void)cbp;
    return {};
  };

  // Unchanged areas: a skipped macroblock with a zero vector copies the
  // reference unchanged when the reference is the newest anchor itself and no
  // loop filter follows; cur_ already holds those samples when the
  // macroblock was unchanged in the last elide_lag_ anchors.
  tracked_ = &ref == &newest_.pic && !seq_.loopfilter;
  const int lag = tracked_ ? elide_lag_ : 0;
  // Starting from zero ends the streak of a macroblock that is not a plain copy in this picture.
  if (tracked_) std::fill(copies_next_.begin(), copies_next_.end(), 0);

  // Skipped one-vector macroblocks side by side with one whole-sample vector
  // (a still area: most of them) are predicted together, one copy per row of
  // the run. Each writes only its own samples from the reference, so the run
  // may wait; it is predicted when it ends, and on every way out of the loop.
  struct CopyRun {
    Vc1Decoder& d;
    const YuvFrame& ref;
    const Vc1McParams& mc;
    uint32_t row = 0, col = 0, count = 0;
    Vc1Mv mv{};
    void flush() {
      if (count) vc1_copy_macroblock_run(d.cur_, row, col, count, ref, mv, mc);
      count = 0;
    }
    void add(uint32_t r, uint32_t c, Vc1Mv v) {
      // Only the next column of the same row with the same vector extends a run; anything else
      // predicts the pending run first.
      if (count && r == row && c == col + count && v == mv) {
        ++count;
        return;
      }
      flush();
      row = r;
      col = c;
      mv = v;
      count = 1;
    }
    ~CopyRun() { flush(); }
  } run{*this, ref, mc};

  // Whether a macroblock row (slot r & 1, as the intra blocks held for
  // writing) has intra blocks: most rows of a P picture have none.
  bool row_intra[2] = {false, false};
  for (uint32_t r = 0; r < mh; ++r) {
    row_intra[r & 1] = false;
    for (uint32_t c = 0; c < mw; ++c) {
      const size_t mb = size_t{r} * mw + c;
      bool ok = true;
      // MVTYPE precedes SKIPMB and exists only in mixed mode, so outside it no bit may be read
      // here.
      bool four_mv = mixed && read_plane_bit(br, h.mvtypemb_raw, h.mvtypemb_plane, mb, ok);
      if (!ok) return invalid_data("truncated WMV3 MVTYPE");
      bool skipped = read_plane_bit(br, h.skipmb_raw, h.skipmb_plane, mb, ok);
      if (!ok) return invalid_data("truncated WMV3 SKIPMB");
      if (skipped && !four_mv) {
        // A skipped macroblock still takes its predicted vector, with a zero differential, and may
        // still consume a HYBRIDPRED bit.
        Vc1Mv mv = WMV_TRY(predict_p_mv(pctx, br, r, c, 0, 0, 0, true, false));
        work_.chroma_mv[mb] = {derive_vc1_chroma_mv(mv.x), derive_vc1_chroma_mv(mv.y)};
        if (tracked_ && mv == Vc1Mv{}) {
          // The streak saturates at 255. With a lag of 2 the copy is left out at n = 2 but still
          // made at n = 1.
          const uint8_t n = copies_[mb];
          copies_next_[mb] = n == 255 ? n : n + 1;
          if (lag > 0 && n >= lag) continue;  // cur_ holds it already
        }
        if (vc1_whole_sample_prediction(mv, mc)) {
          run.add(r, c, mv);
        } else {
          vc1_motion_compensate(cur_, r, c, ref, mv, mc, false, 0, false);
        }
        continue;
      }
      if (skipped) {
        Vc1Mv mv4[4];
        // Blocks go in order, because blocks 1 to 3 predict from the vectors stored by earlier
        // ones.
        for (int b = 0; b < 4; ++b) mv4[b] = WMV_TRY(predict_p_mv(pctx, br, r, c, b, 0, 0, false, false));
        const uint8_t no_intra[4] = {0, 0, 0, 0};
        // The macroblock's representative vector (for B direct mode) is the
        // one its chroma was predicted with.
        work_.chroma_mv[mb] = vc1_motion_compensate_4mv(cur_, r, c, ref, mv4, no_intra, mc, &work_.mb_mv[mb]);
        continue;
      }
      if (!four_mv) {
        MvData d = WMV_TRY(decode_vc1_mvdata(br, *tables_, mvs));
        Vc1Mv mv = WMV_TRY(predict_p_mv(pctx, br, r, c, 0, d.dmv_x, d.dmv_y, true, d.intra));
        int cbp = 0;
        // Stays in force for an inter macroblock without coefficients, which carries neither CBPCY
        // nor MQUANT.
        int32_t q = h.pquant;
        bool acpred = false;
        if (d.intra) {
          // The syntax order depends on the coefficient flag: without coefficients MQUANT comes
          // before ACPRED, with them it is ACPRED, CBPCY, MQUANT. Reading in another order would
          // misparse everything after it.
          if (!d.has_coefficients) {
            q = WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh));
            if (br.bits_left() < 1) return invalid_data("truncated WMV3 ACPRED");
            acpred = br.read_bit() != 0;
          } else {
            if (br.bits_left() < 1) return invalid_data("truncated WMV3 ACPRED");
            acpred = br.read_bit() != 0;
            cbp = cbpcy.read(br);
            if (cbp == Vlc::kInvalid) return invalid_data("invalid WMV3 P CBPCY");
            q = WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh));
          }
        } else if (d.has_coefficients) {
          cbp = cbpcy.read(br);
          if (cbp == Vlc::kInvalid) return invalid_data("invalid WMV3 P CBPCY");
          q = WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh));
        }
        work_.mb_q[mb] = q;
        int tt = h.ttfrm;
        bool intra[6], coded[6];
        for (int b = 0; b < 6; ++b) {
          intra[b] = d.intra;
          coded[b] = (cbp >> (5 - b)) & 1;
        }
        if (d.intra) {
          // Later macroblocks consult these flags for HYBRIDPRED and ACPRED, and put_intra_row
          // uses them to choose what to write.
          for (int b = 0; b < 6; ++b) work_.intra[mb * 6 + b] = 1;
          row_intra[r & 1] = true;
          work_.chroma_mv[mb] = {};
        } else {
          work_.chroma_mv[mb] = {derive_vc1_chroma_mv(mv.x), derive_vc1_chroma_mv(mv.y)};
          // Writes the prediction first, since decode_blocks adds residuals to what cur_ holds.
          vc1_motion_compensate(cur_, r, c, ref, mv, mc, false, 0, false);
          if (!h.picture_level_transform && d.has_coefficients) {
            tt = ttmb.read(br);
            if (tt == Vlc::kInvalid) return invalid_data("invalid WMV3 TTMB");
          }
        }
        WMV_TRY(decode_blocks(r, c, cbp, intra, coded, q, acpred, tt));
        if (br.overrun()) return invalid_data("truncated WMV3 macroblock data");
        continue;
      }
      // Coded four-vector macroblock.
      int cbp = cbpcy.read(br);
      if (cbp == Vlc::kInvalid) return invalid_data("invalid WMV3 4MV CBPCY");
      bool intra[6] = {}, coded[6] = {};
      Vc1Mv mv4[4];
      int n_intra = 0;
      for (int b = 0; b < 4; ++b) {
        MvData d;
        // Here the luma bits of CBPCY say which blocks carry MVDATA, not which have coefficients;
        // that comes from the MVDATA itself. With cbp = 0b100010, block 0 has a differential and
        // chroma block 4 has coefficients. A block without MVDATA is inter, uses its predictor
        // unchanged and has no residual.
        if ((cbp >> (5 - b)) & 1) d = WMV_TRY(decode_vc1_mvdata(br, *tables_, mvs));
        mv4[b] = WMV_TRY(predict_p_mv(pctx, br, r, c, b, d.dmv_x, d.dmv_y, false, d.intra));
        intra[b] = d.intra;
        coded[b] = d.has_coefficients;
        n_intra += d.intra;
      }
      coded[4] = (cbp >> 1) & 1;
      coded[5] = cbp & 1;
      // Chroma turns intra once at least three of the four luma blocks are.
      intra[4] = intra[5] = n_intra >= 3;
      for (int b = 0; b < 6; ++b) work_.intra[mb * 6 + b] = intra[b];
      if (n_intra > 0) row_intra[r & 1] = true;
      // MQUANT is in the stream only if some block is intra or has coefficients; otherwise the
      // picture quantiser stands.
      bool any = false;
      for (int b = 0; b < 6; ++b) any = any || intra[b] || coded[b];
      int32_t q = any ? WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh)) : int32_t{h.pquant};
      work_.mb_q[mb] = q;
      // ACPRED only when some intra block has an intra neighbour.
      bool need_acpred = false;
      // Signed coordinates let the calls below pass row or column -1, which counts as not intra.
      auto intra_at = [&](int64_t rr, int64_t cc, int b) {
        if (rr < 0 || cc < 0) return false;
        return work_.intra[(static_cast<size_t>(rr) * mw + static_cast<size_t>(cc)) * 6 + b] != 0;
      };
      for (int b = 0; b < 6 && !need_acpred; ++b) {
        if (!intra[b]) continue;
        switch (b) {
          // Block 0 looks at block 2 of the macroblock above and block 1 of the one to the left.
          // Neighbours inside this macroblock come from `intra`; chroma blocks look at the same
          // block number outside it.
          case 0:
            need_acpred = intra_at(int64_t{r} - 1, c, 2) || intra_at(r, int64_t{c} - 1, 1);
            break;
          case 1:
            need_acpred = intra_at(int64_t{r} - 1, c, 3) || intra[0];
            break;
          case 2:
            need_acpred = intra[0] || intra_at(r, int64_t{c} - 1, 3);
            break;
          case 3:
            need_acpred = intra[1] || intra[2];
            break;
          default:
            need_acpred = intra_at(int64_t{r} - 1, c, b) || intra_at(r, int64_t{c} - 1, b);
            break;
        }
      }
      bool acpred = false;
      if (need_acpred) {
        if (br.bits_left() < 1) return invalid_data("truncated WMV3 4MV ACPRED");
        acpred = br.read_bit() != 0;
      }
      int tt = h.ttfrm;
      bool inter_coded = false;
      // Coded intra blocks do not count: TTMB is present only when an inter block has
      // coefficients.
      for (int b = 0; b < 6; ++b) inter_coded = inter_coded || (!intra[b] && coded[b]);
      if (!h.picture_level_transform && inter_coded) {
        tt = ttmb.read(br);
        if (tt == Vlc::kInvalid) return invalid_data("invalid WMV3 4MV TTMB");
      }
      const uint8_t luma_intra[4] = {intra[0], intra[1], intra[2], intra[3]};
      work_.chroma_mv[mb] = vc1_motion_compensate_4mv(cur_, r, c, ref, mv4, luma_intra, mc, &work_.mb_mv[mb]);
      WMV_TRY(decode_blocks(r, c, cbp, intra, coded, q, acpred, tt));
      if (br.overrun()) return invalid_data("truncated WMV3 macroblock data");
    }
    // The loop filter reads finished samples, so no copy may still be pending after the last row.
    run.flush();
    // Intra blocks: smoothed (edges between two intra blocks) and written
    // one row behind decoding.
    if (seq_.overlap && h.pquant >= 9) smooth_overlap_row(work_, r, OverlapEdges::IntraPairs);
    // Row r - 1 is final once row r has been smoothed. A level of 0 adds the full 128 to its
    // values.
    if (r > 0 && row_intra[(r - 1) & 1]) put_intra_row(cur_, work_, r - 1, 0);
  }
  if (row_intra[(mh - 1) & 1]) put_intra_row(cur_, work_, mh - 1, 0);
  if (seq_.loopfilter) loop_filter_p_picture(cur_, work_, h.pquant);
  return {};
}

// [SECTION] B pictures

WmvResult<void> Vc1Decoder::decode_b_picture(std::span<const uint8_t> data, const Vc1PictureHeader& h) {
  // Both references are in use at the same time, so each has its own scratch frame. Intensity
  // compensation is passed for the forward one only.
  const YuvFrame& fwd = prepare_reference(previous_, h.rangeredfrm, &anchor_ic_, ref_scratch_[0]);
  const YuvFrame& bwd = prepare_reference(newest_, h.rangeredfrm, nullptr, ref_scratch_[1]);
  VideoBitReader br(data, h.header_bits);
  work_.reset_picture();
  const Vc1BlockParams params = block_params(h);
  const CodingSets sets = coding_sets(h);
  const MvSettings mvs = mv_settings(h, aligned_w_, aligned_h_);
  const Vlc& cbpcy = tables_->p_cbpcy[std::min<int>(h.cbptab, 3)];
  const Vlc& ttmb = tables_->ttmb[ttmb_table(h.pquant)];
  // Anchors carry their coded edge into the aligned margin: the whole
  // aligned picture is readable.
  const Vc1McParams mc{static_cast<int>(h.effective_mvmode()), seq_.fastuvmc, rnd_,
                       static_cast<int>(aligned_w_), static_cast<int>(aligned_h_)};
  const uint32_t mw = work_.mb_w, mh = work_.mb_h;
  // Decides which direction the short BMVTYPE code means. 1/3 is below half and makes it forward;
  // 1/2 is not and makes it backward.
  const bool below_half = 2 * h.bfraction_num < h.bfraction_den;
  // Both lists get an entry for each macroblock as it is decoded, whichever directions it uses,
  // because predict_b_mv reads neighbours from either list.
  std::fill(b_fwd_.begin(), b_fwd_.end(), Vc1Mv{});
  std::fill(b_bwd_.begin(), b_bwd_.end(), Vc1Mv{});

  auto predict = [&](uint32_t r, uint32_t c, int bmv_type, const BMvs& v) {
    if (bmv_type == 2) {
      vc1_motion_compensate_bidirectional(cur_, r, c, fwd, bwd, v.fwd, v.bwd, mc);
    } else if (bmv_type == 0) {
      vc1_motion_compensate(cur_, r, c, fwd, v.fwd, mc, false, 0, false);
    } else {
      vc1_motion_compensate(cur_, r, c, bwd, v.bwd, mc, false, 0, false);
    }
  };
  auto blocks = [&](uint32_t r, uint32_t c, int cbp, bool intra, int32_t q, bool acpred,
                    int tt) -> WmvResult<void> {
    bool first = true;
    for (int b = 0; b < 6; ++b) {
      bool coded = (cbp >> (5 - b)) & 1;
      if (intra) {
        // B pictures have no overlap smoothing, so a local block is enough and goes straight into
        // cur_. Subblock patterns are not recorded here, as the loop filter for B pictures treats
        // every 8x8 edge.
        int32_t blk[64];
        WMV_TRY(decode_vc1_intra_block(work_, br, params, r, c, b, coded, q, acpred, false,
                                       b < 4 ? sets.intra_luma : sets.intra_chroma, blk));
        inverse_transform_block(blk, 0, params.integer_transform);
        put_vc1_intra_block(cur_, r, c, b, blk);
      } else if (coded) {
        DecodedInterBlock ib;
        WMV_TRY(decode_vc1_inter_block(work_, br, params, q, tt, first, ib));
        add_vc1_residual_block(cur_, r, c, b, ib.residual);
        if (!(h.picture_level_transform || tt > 7)) tt = -1;
        first = false;
      }
    }
    return {};
  };

  for (uint32_t r = 0; r < mh; ++r) {
    for (uint32_t c = 0; c < mw; ++c) {
      const size_t mb = size_t{r} * mw + c;
      bool ok = true;
      bool direct = read_plane_bit(br, h.directmb_raw, h.directmb_plane, mb, ok);
      if (!ok) return invalid_data("truncated WMV3 DIRECTMB");
      bool skipped = read_plane_bit(br, h.skipmb_raw, h.skipmb_plane, mb, ok);
      if (!ok) return invalid_data("truncated WMV3 B SKIPMB");
      MvData d;
      // MVDATA comes before BMVTYPE and is absent for direct and skipped macroblocks, which keep a
      // zero differential without coefficients.
      if (!direct && !skipped) d = WMV_TRY(decode_vc1_mvdata(br, *tables_, mvs));
      Vc1Mv dmv{d.dmv_x, d.dmv_y};
      BMvs v;
      if (direct) {
        // Direct mode reads no vector bits, but its vectors are stored in both lists for later
        // macroblocks to predict from.
        v = compute_b_mvs(work_, newest_.mvs, h, mvs, advanced_, r, c, {}, {}, true, 2, false, b_fwd_,
                          b_bwd_);
        b_fwd_[mb] = v.fwd;
        b_bwd_[mb] = v.bwd;
        vc1_motion_compensate_bidirectional(cur_, r, c, fwd, bwd, v.fwd, v.bwd, mc);
        if (skipped) continue;
        int cbp = cbpcy.read(br);
        if (cbp == Vlc::kInvalid) return invalid_data("invalid WMV3 direct CBPCY");
        int32_t q = WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh));
        work_.mb_q[mb] = q;
        int tt = h.ttfrm;
        if (!h.picture_level_transform) {
          tt = ttmb.read(br);
          if (tt == Vlc::kInvalid) return invalid_data("invalid WMV3 B TTMB");
        }
        WMV_TRY(blocks(r, c, cbp, false, q, false, tt));
        if (br.overrun()) return invalid_data("truncated WMV3 macroblock data");
        continue;
      }
      if (d.intra && !skipped) {
        int32_t q;
        bool acpred;
        int cbp = 0;
        if (!d.has_coefficients) {
          q = WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh));
          if (br.bits_left() < 1) return invalid_data("truncated WMV3 B ACPRED");
          acpred = br.read_bit() != 0;
        } else {
          if (br.bits_left() < 1) return invalid_data("truncated WMV3 B ACPRED");
          acpred = br.read_bit() != 0;
          cbp = cbpcy.read(br);
          if (cbp == Vlc::kInvalid) return invalid_data("invalid WMV3 B CBPCY");
          q = WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh));
        }
        work_.mb_q[mb] = q;
        b_fwd_[mb] = b_bwd_[mb] = {};
        WMV_TRY(blocks(r, c, cbp, true, q, acpred, h.ttfrm));
        if (br.overrun()) return invalid_data("truncated WMV3 macroblock data");
        continue;
      }
      // BMVTYPE.
      int bmv_type;
      if (br.bits_left() < 1) return invalid_data("truncated VC-1 decode012");
      // The codes are 0, 10 and 11. At 1/3 they mean forward, backward and both; at 1/2 they mean
      // backward, forward and both. A skipped macroblock that is not direct carries one too.
      if (!br.read_bit()) {
        bmv_type = below_half ? 0 : 1;
      } else {
        if (br.bits_left() < 1) return invalid_data("truncated VC-1 decode012");
        bmv_type = br.read_bit() ? 2 : (below_half ? 1 : 0);
      }
      // The first MVDATA is the backward differential of an interpolated
      // macroblock; its forward differential is zero unless a second MVDATA
      // follows (SMPTE 421M 7.1.3.x, BMV2).
      const Vc1Mv dfwd0 = bmv_type == 2 ? Vc1Mv{} : dmv;
      // No second MVDATA follows here, so an interpolated macroblock uses its forward predictor
      // unchanged.
      if (skipped || !d.has_coefficients) {
        v = compute_b_mvs(work_, newest_.mvs, h, mvs, advanced_, r, c, dfwd0, dmv, false, bmv_type, false,
                          b_fwd_, b_bwd_);
        b_fwd_[mb] = v.fwd;
        b_bwd_[mb] = v.bwd;
        predict(r, c, bmv_type, v);
        continue;
      }
      Vc1Mv dfwd = dfwd0, dbwd = dmv;
      bool intra = false;
      if (bmv_type == 2) {
        // The second MVDATA carries the forward differential and takes over from the first in
        // saying whether coefficients follow.
        MvData d2 = WMV_TRY(decode_vc1_mvdata(br, *tables_, mvs));
        dfwd = {d2.dmv_x, d2.dmv_y};
        if (!d2.has_coefficients) {
          v = compute_b_mvs(work_, newest_.mvs, h, mvs, advanced_, r, c, dfwd, dbwd, false, 2, d2.intra,
                            b_fwd_, b_bwd_);
          b_fwd_[mb] = v.fwd;
          b_bwd_[mb] = v.bwd;
          vc1_motion_compensate_bidirectional(cur_, r, c, fwd, bwd, v.fwd, v.bwd, mc);
          continue;
        }
        intra = d2.intra;
      }
      v = compute_b_mvs(work_, newest_.mvs, h, mvs, advanced_, r, c, dfwd, dbwd, false, bmv_type, intra,
                        b_fwd_, b_bwd_);
      b_fwd_[mb] = v.fwd;
      b_bwd_[mb] = v.bwd;
      bool acpred = false;
      // Only the second MVDATA can make a macroblock intra at this point. Prediction is then left
      // out, as the six intra blocks overwrite its samples; otherwise it must be in place before
      // blocks() adds residuals.
      if (intra) {
        if (br.bits_left() < 1) return invalid_data("truncated WMV3 B ACPRED");
        acpred = br.read_bit() != 0;
      } else {
        predict(r, c, bmv_type, v);
      }
      int cbp = cbpcy.read(br);
      if (cbp == Vlc::kInvalid) return invalid_data("invalid WMV3 B CBPCY");
      int32_t q = WMV_TRY(decode_vc1_mquant(br, h, c, r, mw, mh));
      work_.mb_q[mb] = q;
      int tt = h.ttfrm;
      // TTMB follows MQUANT and is absent for intra macroblocks, so reading it there would lose
      // the place in the stream.
      if (!intra && !h.picture_level_transform) {
        tt = ttmb.read(br);
        if (tt == Vlc::kInvalid) return invalid_data("invalid WMV3 B TTMB");
      }
      WMV_TRY(blocks(r, c, cbp, intra, q, acpred, tt));
      if (br.overrun()) return invalid_data("truncated WMV3 macroblock data");
    }
  }
  if (seq_.loopfilter) loop_filter_picture(cur_, h.pquant, mw, mh);
  return {};
}

}  // namespace wmv
