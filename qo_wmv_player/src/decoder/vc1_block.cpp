// VC-1 block layer: AC symbols, intra blocks (DC/AC prediction) and inter
// blocks (TTBLK, SUBBLKPAT, half patterns).
//
// Index:
//   [SECTION] Constants  - scans, DC step, reciprocals, TTBLK map
//   [SECTION] AC symbols
//   [SECTION] Intra blocks
//   [SECTION] Inter blocks
#include "decoder/vc1_block.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoder/vc1_transform.hpp"

namespace wmv {

// [SECTION] Constants

namespace {

// Scan entries are raster positions in an 8-wide block, row * 8 + column: entry 1 is 8, the first
// coefficient of the second row.
constexpr uint8_t kScan8x8Inter[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                       48, 56, 41, 33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 49, 57, 58,
                                       50, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 51, 59, 60, 52,
                                       44, 37, 30, 23, 31, 38, 45, 53, 61, 62, 54, 46, 39, 47, 55, 63};
constexpr uint8_t kScan8x8Intra[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                       33, 48, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 56, 49, 57, 42,
                                       35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 58, 51, 59, 44, 37,
                                       30, 23, 31, 38, 45, 52, 60, 53, 61, 46, 39, 47, 54, 62, 55, 63};
constexpr uint8_t kScan8x8IntraHorizontal[64] = {
    0,  1,  8,  2,  3,  9,  16, 24, 17, 10, 4,  5,  11, 18, 25, 32, 40, 48, 33, 26, 19, 12,
    6,  7,  13, 20, 27, 34, 41, 56, 49, 57, 42, 35, 28, 21, 14, 15, 22, 29, 36, 43, 50, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
constexpr uint8_t kScan8x8IntraVertical[64] = {
    0,  8,  16, 1,  24, 32, 40, 9,  2,  3,  10, 17, 25, 48, 56, 41, 33, 26, 18, 11, 4,  5,
    12, 19, 27, 34, 49, 57, 50, 42, 35, 28, 20, 13, 6,  7,  14, 21, 29, 36, 43, 51, 58, 59,
    52, 44, 37, 30, 22, 15, 23, 31, 38, 45, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
// The sub-block scans keep the stride of 8, so a caller reaches another sub-block by adding an
// offset: 32 for the lower half here, 4 for the right half of the 4x8 scans.
constexpr uint8_t kScan8x4[32] = {0,  1,  2,  8,  3,  9, 10, 16, 4,  11, 17, 24, 18, 12, 5,  19,
                                  25, 13, 20, 26, 27, 6, 21, 28, 14, 22, 29, 7,  30, 15, 23, 31};
constexpr uint8_t kScan8x4Advanced[32] = {0,  8,  1,  16, 2,  9, 10, 3,  24, 17, 4,  11, 18, 12, 5,  19,
                                          25, 13, 20, 26, 27, 6, 21, 28, 14, 22, 29, 7,  30, 15, 23, 31};
constexpr uint8_t kScan4x8[32] = {0,  8,  1,  16, 9,  24, 17, 2,  32, 10, 25, 40, 18, 48, 33, 26,
                                  56, 41, 34, 3,  49, 57, 11, 42, 19, 50, 27, 58, 35, 43, 51, 59};
constexpr uint8_t kScan4x8Advanced[32] = {0,  1,  8,  2,  9,  16, 17, 24, 10, 32, 25, 18, 40, 3,  33, 26,
                                          48, 11, 56, 41, 34, 49, 57, 42, 19, 50, 27, 58, 35, 43, 51, 59};
constexpr uint8_t kScan4x4[16] = {0, 8, 16, 1, 9, 24, 17, 2, 10, 18, 25, 3, 11, 26, 19, 27};

// Rows are the quantizer class, columns the TTBLK symbol. Values: 0 is one 8x8, 1 to 3 are 8x4
// halves (bottom, top, both), 4 to 6 are 4x8 halves (right, left, both), 7 is 4x4.
constexpr uint8_t kTtblkMap[3][8] = {
    {3, 6, 0, 7, 2, 1, 4, 5}, {0, 4, 5, 7, 3, 6, 1, 2}, {0, 6, 7, 1, 4, 5, 3, 2}};

// Clears 64 coefficients with sixteen vector stores, written out: as a loop
// or a memset the compiler makes a string store of it, which costs more to
// start than the whole clear.
inline void zero_coefficients(int32_t* c) {
#if defined(__SSE2__)
  [&]<size_t... I>(std::index_sequence<I...>) {
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(c + 4 * I), _mm_setzero_si128()), ...);
  }
  (std::make_index_sequence<16>());
#else
  std::memset(c, 0, 64 * sizeof(int32_t));
#endif
}

// 2^18 / n rounded to nearest, so that a division becomes a multiply and a shift by 18: recip(8)
// is 32768. n must not be 0.
int recip(int n) { return ((1 << 18) + n / 2) / n; }

// The sign of q is dropped here, yet callers still test it on the original value: a negative q
// gets no half step. 0 becomes 1.
int clamp_q(int32_t q) { return std::clamp(std::abs(q), 1, 31); }

int quant_class(uint8_t pquant) { return pquant <= 4 ? 0 : pquant <= 12 ? 1 : 2; }

}  // namespace

// Expects q from 1 to 31, as clamp_q gives it. The integer division makes pairs share a step: 8
// and 9 both give 10, and 31 gives 21.
int vc1_dc_step(int q) {
  if (q == 1) return 2;
  if (q == 2) return 4;
  if (q <= 4) return 8;
  return q / 2 + 6;
}

// [SECTION] AC symbols

namespace {

// A symbol below the escape (the common case) and its sign bit; false for the
// escape and for no match, which `escaped_ac_symbol` takes on.
inline bool plain_ac_symbol(const AcCodingTable& t, VideoBitReader& br, int32_t s, AcSymbol& out) {
  // No match (kInvalid) is negative: as unsigned it is above every escape index.
  if (static_cast<uint32_t>(s) >= t.escape_index) return false;
  out.run = t.run_table[s];
  out.level = t.level_table[s];
  // Table entries are ordered so that the symbols ending a block come last; the index alone tells
  // whether this is the final coefficient.
  out.last = static_cast<uint32_t>(s) >= t.first_last_index;
  if (br.read_bit()) out.level = -out.level;
  return true;
}

// The escape modes after the first symbol `s`, or its error.
[[gnu::noinline]] WmvResult<AcSymbol> escaped_ac_symbol(Vc1WorkArrays& work, VideoBitReader& br,
                                                        const Vc1BlockParams& params, const AcCodingTable& t,
                                                        int32_t s) {
  // kInvalid must be caught before any more bits are read, since plain_ac_symbol returns false for
  // a bad code as well as for the escape.
  if (s == Vlc::kInvalid) return invalid_data("invalid WMV3 AC VLC");
  const uint32_t esc = t.escape_index;
  AcSymbol out;
  if (br.read_bit()) {
    // Mode 1: level offset by the largest level of the run.
    int32_t s2 = t.vlc.read(br);
    if (s2 == Vlc::kInvalid) return invalid_data("invalid WMV3 escaped AC VLC");
    if (static_cast<uint32_t>(s2) == esc) return invalid_data("nested WMV3 AC escape");
    out.run = t.run_table[s2];
    out.last = static_cast<uint32_t>(s2) >= t.first_last_index;
    // The maximum depends on out.last, so that is set first. If the largest level for the run is
    // 5, a table level of 1 means 6. The cap at 64 keeps the index within bounds for long runs.
    out.level = t.level_table[s2] + t.max_level_by_run[out.last][std::min<uint32_t>(out.run, 64)];
    if (br.read_bit()) out.level = -out.level;
    return out;
  }
  if (br.read_bit()) {
    // Mode 2: run offset by the largest run of the level.
    int32_t s2 = t.vlc.read(br);
    if (s2 == Vlc::kInvalid) return invalid_data("invalid WMV3 escaped AC VLC");
    if (static_cast<uint32_t>(s2) == esc) return invalid_data("nested WMV3 AC escape");
    uint32_t level = t.level_table[s2];
    out.last = static_cast<uint32_t>(s2) >= t.first_last_index;
    // The extra 1 puts the run just beyond what the plain table can express: if the largest run
    // for the level is 4, a table run of 0 means 5.
    out.run = t.run_table[s2] + t.max_run_by_level[out.last][std::min<uint32_t>(level, 64)] + 1;
    out.level = static_cast<int32_t>(level);
    if (br.read_bit()) out.level = -out.level;
    return out;
  }
  // Mode 3: explicit fields; their lengths are read once per picture.
  out.last = br.read_bit() != 0;
  // Zero marks the lengths as not yet read. Both branches store a non-zero level length (1 to 11,
  // or 2 to 8), so later mode 3 symbols sharing `work` skip these bits.
  if (work.esc3_level_length == 0) {
    if (params.pquant < 8 || params.dquantfrm) {
      uint32_t v = br.read_bits(3);
      work.esc3_level_length = static_cast<uint8_t>(v == 0 ? br.read_bits(2) + 8 : v);
    } else {
      // Counts zero bits up to a 1, but stops after six without reading a closing 1: "1" gives
      // length 2, "001" gives 4, and "000000" gives 8.
      unsigned n = 0;
      while (n < 6 && br.read_bit() == 0) ++n;
      work.esc3_level_length = static_cast<uint8_t>(n + 2);
    }
    work.esc3_run_length = static_cast<uint8_t>(3 + br.read_bits(2));
  }
  out.run = br.read_bits(work.esc3_run_length);
  // Here the sign comes before the level, unlike in the other modes where it ends the symbol; the
  // reads can't be reordered.
  bool negative = br.read_bit() != 0;
  out.level = static_cast<int32_t>(br.read_bits(work.esc3_level_length));
  if (negative) out.level = -out.level;
  return out;
}

}  // namespace

WmvResult<AcSymbol> decode_vc1_ac_symbol(Vc1WorkArrays& work, VideoBitReader& br,
                                         const Vc1BlockParams& params, int table) {
  const AcCodingTable& t = params.tables->ac[std::min(table, 7)];
  const int32_t s = t.vlc.read(br);
  AcSymbol out;
  if (plain_ac_symbol(t, br, s, out)) return out;
  return escaped_ac_symbol(work, br, params, t, s);
}

namespace {

// Reads coefficients from scan index `start` into `coef` at `scan[i] + offset`,
// each dequantized as it lands; with `kKeepEdges` (intra blocks) those of the
// first row and column stay quantized for AC prediction, which dequantizes
// them once it has added its part.
template <bool kKeepEdges>
WmvResult<void> read_coefficients(Vc1WorkArrays& work, VideoBitReader& br, const Vc1BlockParams& params,
                                  int table, const uint8_t* scan, int count, int start, int offset,
                                  const AcDequantizer& dq, int32_t* coef) {
  const AcCodingTable& t = params.tables->ac[std::min(table, 7)];
  int i = start;
  while (i < count) {
    const int32_t s = t.vlc.read(br);
    AcSymbol sym;
    if (!plain_ac_symbol(t, br, s, sym)) [[unlikely]]
      sym = WMV_TRY(escaped_ac_symbol(work, br, params, t, s));
    // The run skips zeros in scan order: with i = 1 and run 2, idx is 3 and the next symbol starts
    // at 4. A run that leaves the block ends it without an error, keeping the coefficients already
    // placed.
    uint64_t idx = static_cast<uint64_t>(i) + sym.run;
    if (idx >= static_cast<uint64_t>(count)) break;
    const int pos = scan[idx] + offset;
    if constexpr (kKeepEdges) {
      coef[pos] = (pos < 8 || (pos & 7) == 0) ? sym.level : dq(sym.level);
    } else {
      coef[pos] = dq(sym.level);
    }
    i = static_cast<int>(idx) + 1;
    if (sym.last) break;
  }
  // One check after the loop is enough, because every symbol advances i by at least one and so the
  // loop stays bounded even once the bits have run out.
  if (br.overrun()) return invalid_data("invalid WMV3 AC VLC");
  return {};
}

// The indices mean something only when `inside` is true; otherwise they stay 0, which would name a
// real block.
struct Neighbour {
  bool inside = false;
  size_t block = 0;  // index into the per-block arrays
  size_t mb = 0;
  size_t slot = 0;  // index into the two-row predictor arrays
};

// gy and gx count 8x8 luma blocks over the whole picture: gy 3, gx 4 is macroblock row 1, column
// 2, block 2. Only the top and left edges are tested, as callers ask for nothing to the right or
// below.
Neighbour luma_neighbour(const Vc1WorkArrays& w, int64_t gy, int64_t gx) {
  Neighbour n;
  if (gy < 0 || gx < 0) return n;
  n.inside = true;
  const int b = static_cast<int>((gy & 1) * 2 + (gx & 1));
  n.mb = static_cast<size_t>((gy >> 1) * w.mb_w + (gx >> 1));
  n.block = n.mb * 6 + static_cast<size_t>(b);
  n.slot = w.predictor_slot(static_cast<uint32_t>(gy >> 1), static_cast<uint32_t>(gx >> 1), b);
  return n;
}

// Each macroblock has one block per chroma plane, so the neighbour is the block of the same number
// in the adjacent macroblock.
Neighbour chroma_neighbour(const Vc1WorkArrays& w, int64_t r, int64_t c, int block) {
  Neighbour n;
  if (r < 0 || c < 0) return n;
  n.inside = true;
  n.mb = static_cast<size_t>(r * w.mb_w + c);
  n.block = n.mb * 6 + static_cast<size_t>(block);
  n.slot = w.predictor_slot(static_cast<uint32_t>(r), static_cast<uint32_t>(c), block);
  return n;
}

}  // namespace

void dequantize_ac_block_reference(const int32_t* in, int32_t* out, int qa, int h, bool uniform) {
  for (int i = 0; i < 64; ++i) {
    const int32_t c = in[i];
    if (c == 0) {
      out[i] = 0;
      continue;
    }
    // The product is taken unsigned so that a huge level wraps instead of overflowing a signed
    // int. With qa 5, h 1 and c -3 it is -33, and the non-uniform quantizer moves it away from
    // zero to -38.
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(c) * static_cast<uint32_t>(2 * qa + h));
    if (!uniform) v += c > 0 ? qa : -qa;
    out[i] = v;
  }
}

// [SECTION] Intra blocks

WmvResult<void> decode_vc1_intra_block(Vc1WorkArrays& work, VideoBitReader& br, const Vc1BlockParams& params,
                                       uint32_t mb_row, uint32_t mb_col, int block, bool coded, int32_t q,
                                       bool acpred, bool picture_intra, int ac_table, int32_t* out) {
  const bool luma = block < 4;
  const int qa = clamp_q(q);
  const int h = q >= 0 && params.halfqp ? 1 : 0;
  const int step = vc1_dc_step(qa);

  // DC differential.
  const Vlc& dc_vlc = params.tables->dc[params.transdctab * 2 + (luma ? 0 : 1)];
  int32_t s = dc_vlc.read(br);
  if (s == Vlc::kInvalid || br.overrun()) return invalid_data("invalid WMV3 DC VLC");
  int32_t diff = 0;
  // Symbol 119 is the escape: the size of the differential follows as a plain number, with more
  // bits for the finest quantizers.
  if (s == 119) {
    diff = static_cast<int32_t>(br.read_bits(qa == 1 ? 10 : qa == 2 ? 9 : 8));
  } else if (s != 0) {
    if (qa == 1) {
      // Fine quantizers need a wider range, so each symbol covers several values and extra bits
      // choose one: at qa 1, symbol 2 stands for 5 to 8; at qa 2, for 3 or 4.
      diff = 4 * s + static_cast<int32_t>(br.read_bits(2)) - 3;
    } else if (qa == 2) {
      diff = 2 * s + static_cast<int32_t>(br.read_bits(1)) - 1;
    } else {
      diff = s;
    }
  }
  // A zero differential carries no sign bit; reading one would put the rest of the block out of
  // step.
  if (diff != 0 && br.read_bit()) diff = -diff;
  if (br.overrun()) return invalid_data("truncated WMV3 DC sign");

  // Neighbours: A left, B above-left, C above.
  Neighbour na, nb, nc;
  const size_t mb = size_t{mb_row} * work.mb_w + mb_col;
  const size_t cur = mb * 6 + static_cast<size_t>(block);
  const size_t cur_slot = work.predictor_slot(mb_row, mb_col, block);
  if (luma) {
    int64_t gy = 2 * int64_t{mb_row} + (block >> 1), gx = 2 * int64_t{mb_col} + (block & 1);
    na = luma_neighbour(work, gy, gx - 1);
    nb = luma_neighbour(work, gy - 1, gx - 1);
    nc = luma_neighbour(work, gy - 1, gx);
  } else {
    na = chroma_neighbour(work, mb_row, int64_t{mb_col} - 1, block);
    nb = chroma_neighbour(work, int64_t{mb_row} - 1, int64_t{mb_col} - 1, block);
    nc = chroma_neighbour(work, int64_t{mb_row} - 1, mb_col, block);
  }

  int32_t pred = 0;
  bool from_above = false;
  bool ac_on = false;
  // Intra pictures outside the advanced profile predict from every neighbour inside the picture,
  // with a default at the borders. All others must also check that a neighbour is intra and allow
  // for its quantizer.
  bool general = !(picture_intra && !params.advanced);
  const Neighbour* ac_src = nullptr;
  if (!general) {
    // The default is 1024 in units of the DC step, rounded: 128 at step 8, 102 at step 10.
    int32_t def = (qa >= 9 && params.overlap) ? 0 : (1024 + step / 2) / step;
    int32_t a = na.inside ? work.dc_pred[na.slot] : def;
    int32_t b = nb.inside ? work.dc_pred[nb.slot] : def;
    int32_t c = nc.inside ? work.dc_pred[nc.slot] : def;
    // A small change from B down to A suggests columns vary little, so C above is the better
    // guess. With A 10, B 11, C 20 it takes C; a tie goes to the left.
    from_above = std::abs(b - a) < std::abs(c - b);
    pred = from_above ? c : a;
    ac_on = acpred;
  } else {
    bool a_counts = na.inside && work.intra[na.block];
    bool c_counts = nc.inside && work.intra[nc.block];
    auto scale = [&](int32_t v, size_t nmb) -> int32_t {
      int32_t n = work.mb_q[nmb];
      if (n == 0 || v == 0) return v;
      int nq = clamp_q(n);
      if (nq == qa) return v;
      // Converts a neighbour's DC from its step to this one, rounding by half of 2^18. A value of
      // 10 at step 10 becomes 13 at step 8 (12.5 rounded up).
      int64_t r = (int64_t{v} * vc1_dc_step(nq) * recip(step) + (1 << 17)) >> 18;
      return static_cast<int32_t>(r);
    };
    if (a_counts && c_counts) {
      int32_t a = scale(work.dc_pred[na.slot], na.mb);
      int32_t c = scale(work.dc_pred[nc.slot], nc.mb);
      // B needs no `inside` test: when both A and C lie inside the picture, so does B. A B that
      // isn't intra counts as 0.
      int32_t b = work.intra[nb.block] ? work.dc_pred[nb.slot] : 0;
      // For luma block 3, B is block 0 of this same macroblock, and its value is used as stored.
      if (!(luma && block == 3)) b = scale(b, nb.mb);
      from_above = std::abs(b - a) < std::abs(c - b);
      pred = from_above ? c : a;
    } else if (a_counts) {
      pred = scale(work.dc_pred[na.slot], na.mb);
      from_above = false;
    } else if (c_counts) {
      pred = scale(work.dc_pred[nc.slot], nc.mb);
      from_above = true;
    } else {
      pred = 0;
      from_above = false;
    }
    ac_on = acpred && (a_counts || c_counts);
  }
  // AC prediction follows the direction chosen for DC. On the non-general path the source may
  // still be outside the picture, hence the `inside` test further down.
  if (ac_on) ac_src = from_above ? &nc : &na;

  int32_t dc = pred + diff;
  // Stored before multiplying by the step, so that later blocks predict in quantized units and can
  // convert between steps.
  work.dc_pred[cur_slot] = dc;
  work.intra[cur] = 1;

  // `out` takes the coefficients dequantized, but for the first row and
  // column: those stay quantized until AC prediction has added its part.
  int32_t* coef = out;
  // Needed for uncoded blocks too: only decoded positions are written below, while prediction adds
  // to the first row or column and the loop at the end reads both.
  zero_coefficients(coef);
  const AcDequantizer dq(qa, h, params.uniform);
  if (coded) {
    // With AC prediction the scan depends on from_above, so the direction has to be settled before
    // any coefficient is read.
    const uint8_t* scan = !picture_intra ? kScan8x8Inter
                          : !acpred      ? kScan8x8Intra
                          : from_above   ? kScan8x8IntraHorizontal
                                         : kScan8x8IntraVertical;
    // Scanning starts at 1 because position 0 belongs to the DC, which was decoded separately and
    // is written at the end.
    WMV_TRY(read_coefficients<true>(work, br, params, ac_table, scan, 64, 1, 0, dq, coef));
  }

  if (ac_on && ac_src->inside) {
    int32_t n = work.mb_q[ac_src->mb];
    // Signed values are compared, so 5 and -5 count as different: with halfqp only the positive
    // one has the half step.
    bool rescale = general && n != 0 && n != q;
    int64_t qn = 0, rq = 0;
    if (rescale) {
      int qc = 2 * std::abs(q) - 1 + (q >= 0 && params.halfqp ? 1 : 0);
      qn = 2 * std::abs(n) - 1 + (n > 0 && params.halfqp ? 1 : 0);
      // A q of 0 gives qc of -1 or 0; this test keeps it out of recip, which would divide by zero,
      // and the prediction is then added unscaled.
      if (qc > 0 && qc < 64 && qn > 0) {
        rq = recip(qc);
      } else {
        rescale = false;
      }
    }
    const int32_t* src = from_above ? &work.ac_row[ac_src->slot * 7] : &work.ac_col[ac_src->slot * 7];
    for (int k = 0; k < 7; ++k) {
      int32_t p = src[k];
      // Scales by qn / qc with rounding: neighbour quantizer 4 and current 6, without halfqp, give
      // 7 / 11, so a predictor of 10 becomes 6.
      if (rescale && p != 0) p = static_cast<int32_t>((p * qn * rq + (1 << 17)) >> 18);
      coef[from_above ? k + 1 : 8 * (k + 1)] += p;
    }
  }
  // The edges are saved after prediction but before dequantizing, since neighbours predict from
  // quantized values. This runs for every block, even without AC prediction, because a later one
  // may use it as its source.
  for (int k = 0; k < 7; ++k) {
    work.ac_row[cur_slot * 7 + k] = coef[k + 1];
    work.ac_col[cur_slot * 7 + k] = coef[8 * (k + 1)];
    coef[k + 1] = dq(coef[k + 1]);
    coef[8 * (k + 1)] = dq(coef[8 * (k + 1)]);
  }
  coef[0] = dc * step;
  return {};
}

// [SECTION] Inter blocks

WmvResult<void> decode_vc1_inter_block(Vc1WorkArrays& work, VideoBitReader& br, const Vc1BlockParams& params,
                                       int32_t q, int tt, bool first_block, DecodedInterBlock& out) {
  const int qa = clamp_q(q);
  const int h = q >= 0 && params.halfqp ? 1 : 0;
  const int cls = quant_class(params.pquant);
  int type;
  // A negative tt means this block codes its own transform type; otherwise the low three bits give
  // the type, and bit 3 is a flag tested below.
  if (tt < 0) {
    int32_t s = params.tables->ttblk[cls].read(br);
    if (s == Vlc::kInvalid) return invalid_data("invalid WMV3 TTBLK");
    type = kTtblkMap[cls][std::min(s, 7)];
  } else {
    type = tt & 7;
  }
  int pattern = 0;  // 4x4: quarters (bit 3 TL .. bit 0 BR); halves: bit 1 first, bit 0 second
  if (type == 7) {
    int32_t s = params.tables->subblkpat[cls].read(br);
    if (s == Vlc::kInvalid) return invalid_data("invalid WMV3 SUBBLKPAT");
    // The symbol is one less than the pattern, so an empty 4x4 pattern can't be coded.
    pattern = s + 1;
  } else if (type != 0) {
    // When no pattern is read, the type itself says which halves are coded.
    bool explicit_pattern = params.picture_level_transform || (tt >= 0 && (tt & 8) && !first_block) ||
                            (!first_block && !params.res_rtm_flag);
    if (explicit_pattern) {
      // Bit 0 means both halves, 11 the first only, and 10 the second only.
      if (!br.read_bit()) {
        pattern = 3;
      } else {
        pattern = br.read_bit() ? 2 : 1;
      }
      if (br.overrun()) return invalid_data("truncated VC-1 decode012");
    } else {
      pattern = (type == 1 || type == 4) ? 1 : (type == 2 || type == 5) ? 2 : 3;
    }
    // From here on the pattern tells which halves are present, so the three variants of each shape
    // fold into one; only types 0, 3, 6 and 7 reach the switch.
    type = type <= 3 ? 3 : 6;
  }
  int table = params.transacfrm == 0 ? (params.pqindex <= 8 ? 7 : 3) : params.transacfrm == 1 ? 1 : 5;

  int32_t* coef = out.residual;
  zero_coefficients(coef);
  const AcDequantizer dq(qa, h, params.uniform);
  uint8_t csp = 0;
  switch (type) {
    case 0:
      // Inter blocks have no separate DC, so scanning starts at index 0.
      WMV_TRY(read_coefficients<false>(work, br, params, table, kScan8x8Inter, 64, 0, 0, dq, coef));
      // csp has one bit per 4x4 quarter, laid out as in the 4x4 pattern: 8 top left, 4 top right,
      // 2 bottom left, 1 bottom right. The top half is thus 12 and the left half 10.
      csp = 15;
      break;
    case 3: {
      const uint8_t* scan = params.advanced ? kScan8x4Advanced : kScan8x4;
      if (pattern & 2) {
        WMV_TRY(read_coefficients<false>(work, br, params, table, scan, 32, 0, 0, dq, coef));
        csp |= 12;
      }
      if (pattern & 1) {
        WMV_TRY(read_coefficients<false>(work, br, params, table, scan, 32, 0, 32, dq, coef));
        csp |= 3;
      }
      break;
    }
    case 6: {
      const uint8_t* scan = params.advanced ? kScan4x8Advanced : kScan4x8;
      if (pattern & 2) {
        WMV_TRY(read_coefficients<false>(work, br, params, table, scan, 32, 0, 0, dq, coef));
        csp |= 10;
      }
      if (pattern & 1) {
        WMV_TRY(read_coefficients<false>(work, br, params, table, scan, 32, 0, 4, dq, coef));
        csp |= 5;
      }
      break;
    }
    default: {
      // Offsets run in the order of the pattern bits from bit 3 down: pattern 5 fills the quarters
      // at 4 and 36, both on the right.
      static constexpr int kOffsets[4] = {0, 4, 32, 36};
      for (int k = 0; k < 4; ++k) {
        if (pattern & (8 >> k)) {
          WMV_TRY(read_coefficients<false>(work, br, params, table, kScan4x4, 16, 0, kOffsets[k], dq, coef));
        }
      }
      csp = static_cast<uint8_t>(pattern);
      break;
    }
  }
  // The coefficients were read straight into out.residual, so the transform has to wait until
  // every sub-block is in place.
  inverse_transform_block(coef, type, params.integer_transform);
  out.transform = static_cast<uint8_t>(type);
  out.coded_subblock_pattern = csp;
  return {};
}

}  // namespace wmv
