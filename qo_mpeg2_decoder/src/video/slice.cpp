// MPEG-1/2 slice and macroblock layers (ISO/IEC 13818-2 6.2.4 to 6.2.6, 7.1 to 7.5;
// ISO/IEC 11172-2 rules when the sequence has no sequence extension): slice header,
// macroblock address, type, quantiser, motion vectors, coded block pattern, DCT
// coefficients with inverse quantisation, and reconstruction into the current picture.
//
// Index:
//   [SECTION] Slice
//   [SECTION] Macroblock header
//   [SECTION] Motion vectors
//   [SECTION] Blocks
//   [SECTION] Reconstruction
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "video/decoder.hpp"
#include "video/idct.hpp"
#include "video/scan.hpp"
#include "video/videodsp.hpp"

namespace qo_mpeg2 {
namespace {

using vlc::kMbBackward;
using vlc::kMbForward;
using vlc::kMbIntra;
using vlc::kMbPattern;
using vlc::kMbQuant;

constexpr int kMotionFrame = 0, kMotion16x8 = 1, kMotionField = 2, kMotionDualPrime = 3;

// ISO/IEC 13818-2 Table 7-6, q_scale_type 1.
constexpr int kNonLinearQuant[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                     24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

MpegDecodeError invalid(const char* what) { return MpegDecodeError::invalid_data(what); }

// Zeroes the 64 coefficients of a block (16-byte aligned) with whole-vector stores.
inline void clear_block(std::int16_t* blk) {
#if defined(__SSE2__)
  // Written out: a loop would be turned into a call of memset, slow to start for 128 bytes.
  const __m128i z = _mm_setzero_si128();
  auto* p = reinterpret_cast<__m128i*>(blk);
  _mm_store_si128(p, z);
  _mm_store_si128(p + 1, z);
  _mm_store_si128(p + 2, z);
  _mm_store_si128(p + 3, z);
  _mm_store_si128(p + 4, z);
  _mm_store_si128(p + 5, z);
  _mm_store_si128(p + 6, z);
  _mm_store_si128(p + 7, z);
#else
  std::memset(blk, 0, 64 * sizeof(std::int16_t));
#endif
}

// dmvector (Table B-11): 0 -> 0, 10 -> +1, 11 -> -1.
int read_dmvector(vlc::BitReader& br) {
  if (!br.get_bit()) return 0;
  return br.get_bit() ? -1 : 1;
}

// One coefficient of a level: ISO/IEC 13818-2 7.4.2 and 7.4.3, or the MPEG-1 rules that
// make every nonzero coefficient odd; `q` is the quantiser scale times the weight. A
// non-intra level of 0 (an escape can code one) still makes a coefficient.
template <bool Intra, bool Mpeg2>
[[gnu::always_inline]] inline int dequantise(int level, unsigned q) {
  const int sign = level >> 31;
  const auto a = static_cast<unsigned>((level ^ sign) - sign);
  int mag = static_cast<int>(Intra ? (a * q) >> 4 : ((2 * a + 1) * q) >> 5);
  if (!Mpeg2 && mag != 0 && !(mag & 1)) --mag;  // toward zero
  // Saturation to -2048..2047 on the magnitude, then the sign without a branch (it is as
  // good as random).
  mag = std::min(mag, 2047 - sign);
  return (mag ^ sign) - sign;
}

// The AC coefficients of a block up to its end of block, inverse quantised into `blk` at
// the stored positions of scan positions after i (i is updated to the last one); `quant`
// gives the quantiser scale times the weight by stored position, and `odd` the parity of
// the sum of the coefficients. False on a code that does not fit the block. Built for
// each kind of block, so the loop carries no tests of them.
template <bool Intra, bool Mpeg2>
bool read_ac(vlc::BitReader& br, const vlc::DctFastTable& fast, const vlc::VlcTable& table,
             const std::uint8_t* scan, const std::uint16_t* quant, std::int16_t* blk, int& last, int& odd) {
  // Locals for the loop (in registers), given back on return.
  int i = last, sum = odd;
  const auto done = [&](bool ok) __attribute__((always_inline)) {
    last = i;
    odd = sum;
    return ok;
  };
  constexpr int fast_bits = vlc::kDctFastBits;
  constexpr int root_bits = vlc::kDctRootBits;  // table.bits()
  // Inverse quantises a level at scan position i.
  const auto put = [&](int level) __attribute__((always_inline)) {
    const int p = scan[i];
    const int v = dequantise<Intra, Mpeg2>(level, quant[p]);
    blk[p] = static_cast<std::int16_t>(v);
    sum ^= v;
  };
  for (;;) {
    // Runs of codes are read from one 64-bit window, the position moved once for all of
    // them: short codes with one lookup, longer codes and escapes while the window holds
    // them whole; anything else is left to the reads below.
    std::uint64_t w;
    if (br.window(w)) {
      const int avail = br.window_bits();
      int used = 0;
      bool whole = true;  // every code met in the window was read
      while (used <= avail - fast_bits) {
        const vlc::DctEntry d = fast[static_cast<std::size_t>(w >> (64 - fast_bits))];
        int level, n;
        if (d.len != 0) {
          // The shift takes the low six bits of the entry as loaded (its len): the next
          // lookup waits on the load alone.
          w <<= std::bit_cast<std::uint32_t>(d) & 63;
          used += d.len;
          i += d.step;
          if (i > 63) {
            br.skip(used);
            if (d.step != vlc::kDctEobStep) return done(false);
            i -= vlc::kDctEobStep;
            return done(true);
          }
          put(d.level);
          continue;
        }
        vlc::VlcTable::Entry e = table.root(static_cast<std::uint32_t>(w >> (64 - root_bits)));
        int run;
        if (e.len < 0) {
          // A long code: its second level follows the first-level bits (17 bits at most
          // with the sign).
          const int sub = -e.len;
          if (used + root_bits + sub + 1 > avail) break;  // read from the next window
          e = table.second(e, static_cast<std::uint32_t>((w << root_bits) >> (64 - sub)));
          if (e.len <= 0 || e.value < 0) {
            whole = false;
            break;
          }
          run = e.value >> 8;
          n = root_bits + e.len;
          level = (static_cast<std::int64_t>(w << n) < 0) ? -(e.value & 0xFF) : e.value & 0xFF;
          ++n;
        } else if (e.len > 0 && e.value == vlc::kDctEscape) {
          // Escape, run (6 bits), level: 12 bits in MPEG-2; 8 bits in MPEG-1, with 8
          // more after -128 or 0.
          const int fixed = e.len + 6;
          if (used + fixed + (Mpeg2 ? 12 : 16) > avail) break;  // read from the next window
          run = static_cast<int>((w << e.len) >> 58);
          if (Mpeg2) {
            level = static_cast<int>(static_cast<std::int64_t>(w << fixed) >> 52);
            n = fixed + 12;
          } else {
            level = static_cast<int>(static_cast<std::int64_t>(w << fixed) >> 56);
            n = fixed + 8;
            if (level == -128) {
              level = static_cast<int>((w << n) >> 56) - 256;
              n += 8;
            } else if (level == 0) {
              level = static_cast<int>((w << n) >> 56);
              n += 8;
            }
          }
        } else {
          whole = false;
          break;
        }
        w <<= n;
        used += n;
        i += run + 1;
        if (i > 63) {
          br.skip(used);
          return done(false);
        }
        put(level);
      }
      br.skip(used);
      if (whole) continue;
    }
    // One code at a time past the end of the data (zeros there), or an invalid code.
    const vlc::DctEntry d = fast[br.peek(fast_bits)];
    int level;
    if (d.len != 0) {
      br.skip(d.len);
      i += d.step;
      if (i > 63) {
        if (d.step != vlc::kDctEobStep) return done(false);
        i -= vlc::kDctEobStep;
        return done(true);
      }
      put(d.level);
      continue;
    }
    const int v = table.decode(br);
    int run;
    if (v == vlc::kDctEscape) {
      run = static_cast<int>(br.get(6));
      if (Mpeg2) {
        level = br.get_signed(12);
      } else {
        level = br.get_signed(8);
        if (level == -128) {
          level = static_cast<int>(br.get(8)) - 256;
        } else if (level == 0) {
          level = static_cast<int>(br.get(8));
        }
      }
    } else if (v >= 0) {
      run = v >> 8;
      level = br.get_bit() ? -(v & 0xFF) : v & 0xFF;
    } else {
      return done(br.overrun());  // the slice data ended: the block ends with it
    }
    i += run + 1;
    if (i > 63) return done(false);
    put(level);
  }
}

}  // namespace

int MpegVideoDecoder::quantiser_scale(unsigned code) const {
  return q_scale_type_ ? kNonLinearQuant[code & 31] : static_cast<int>(2 * code);
}

const std::uint16_t* MpegVideoDecoder::quant_products(int m) {
  if (!matrices_stored_) {
    const std::uint16_t* matrices[4] = {intra_luma_.data(), intra_chroma_.data(), non_intra_luma_.data(),
                                        non_intra_chroma_.data()};
    // Stored position (u, v) at 8 u + v takes the matrix value of row v, column u.
    for (int k = 0; k < 4; ++k) {
      for (int p = 0; p < 64; ++p) matrix_stored_[k][p] = matrices[k][8 * (p & 7) + (p >> 3)];
      quant_scale_[k] = -1;
    }
    matrices_stored_ = true;
  }
  if (quant_scale_[m] != qscale_) {
    // At most 112 x 255: the products fit 16 bits.
    const auto qs = static_cast<std::uint16_t>(qscale_);
    for (int p = 0; p < 64; ++p) quant_[m][p] = static_cast<std::uint16_t>(qs * matrix_stored_[m][p]);
    quant_scale_[m] = qscale_;
  }
  return quant_[m];
}

void MpegVideoDecoder::reset_dc() {
  const int v = 128 << intra_dc_precision_;
  dc_pred_[0] = dc_pred_[1] = dc_pred_[2] = v;
}

// [SECTION] Slice

DecodeResult<void> MpegVideoDecoder::decode_slice(std::uint64_t mb_row,
                                                  std::span<const std::uint8_t> payload) {
  if (!current_) return std::unexpected(MpegDecodeError::internal("no current frame"));
  // A padded copy: the bit reader reads zeros past the end of the slice.
  const std::size_t size = payload.size();
  if (payload.data() != slice_buf_.data()) {
    slice_buf_.resize(size + vlc::kBitReaderPadding);
    if (size != 0) std::memcpy(slice_buf_.data(), payload.data(), size);
  } else if (slice_buf_.size() < size + vlc::kBitReaderPadding) {
    slice_buf_.resize(size + vlc::kBitReaderPadding);
  }
  std::memset(slice_buf_.data() + size, 0, vlc::kBitReaderPadding);
  vlc::BitReader br(slice_buf_.data(), size);
  // Pictures taller than 2800 lines extend the slice row (ISO/IEC 13818-2 6.3.16).
  if (mpeg2_ && vertical_size_ > 2800)
    mb_row += static_cast<std::uint64_t>(br.get(3)) << (is_field() ? 8 : 7);
  if (mb_row >= row_limit()) return std::unexpected(invalid("slice mb_y overflow"));
  if (current_->width != 16 * mb_width_ || current_->height != 16 * mb_height_)
    return std::unexpected(MpegDecodeError::internal("no current frame"));

  qscale_ = quantiser_scale(br.get(5));
  if (qscale_ == 0) return std::unexpected(invalid("qscale==0"));
  while (br.get_bit()) br.skip(8);  // intra_slice_flag / extra_bit_slice with their bytes
  if (br.overrun()) return std::unexpected(invalid("slice extra bits"));

  const vlc::Tables& tables = *tables_;
  std::uint64_t increment = 0;
  for (;;) {
    const int v = tables.mba.decode(br);
    if (v == vlc::kMbaEscape) {
      increment += 33;
    } else if (v == vlc::kMbaStuffing) {
      continue;
    } else if (v >= 1 && v <= 33) {
      increment += static_cast<std::uint64_t>(v);
      break;
    } else {
      return std::unexpected(invalid("first mb_incr"));
    }
  }
  mb_x_ = increment - 1;
  if (mb_x_ >= mb_width_) return std::unexpected(invalid("initial mb_x overflow"));
  reset_dc();
  std::memset(pmv_, 0, sizeof(pmv_));
  mb_y_ = mb_row;
  mb_flags_ = 0;

  const std::uint64_t limit = row_limit();
  const std::uint64_t row_step = is_field() ? 2 : 1;
  auto advance = [&] {
    if (++mb_x_ == mb_width_) {
      mb_x_ = 0;
      mb_y_ += row_step;
    }
    return mb_y_ < limit;
  };
  for (;;) {
    if (auto r = decode_macroblock(br); !r) return r;
    if (!advance()) return {};
    increment = 0;
    for (;;) {
      const int v = tables.mba.decode(br);
      if (v == vlc::kMbaEscape) {
        increment += 33;
      } else if (v == vlc::kMbaStuffing) {
        continue;
      } else if (v == vlc::kMbaEnd) {
        if (increment == 0 && br.peek(15) == 0) return {};
        return std::unexpected(invalid("slice mismatch"));
      } else if (v >= 1 && v <= 33) {
        increment += static_cast<std::uint64_t>(v);
        break;
      } else {
        return std::unexpected(invalid("mb_incr"));
      }
    }
    // increment - 1 skipped macroblocks come before the next coded one.
    for (std::uint64_t k = 1; k < increment; ++k) {
      if (auto r = decode_skipped(); !r) return r;
      if (!advance()) return {};
    }
  }
}

// [SECTION] Macroblock header

DecodeResult<void> MpegVideoDecoder::decode_skipped() {
  const int pict = picture_coding_type_;
  if (pict == 1) return std::unexpected(invalid("skipped MB in I-picture"));
  const std::uint64_t addr = mb_y_ * mb_width_ + mb_x_;
  reset_dc();
  intra_ = false;
  motion_type_ = is_field() ? kMotionField : kMotionFrame;
  int dirs;
  if (pict == 2) {
    std::memset(pmv_[0][0], 0, sizeof(pmv_[0][0]));
    std::memset(pmv_[1][0], 0, sizeof(pmv_[1][0]));
    vectors_[0][0][0] = vectors_[0][0][1] = 0;
    field_select_[0][0] = parity();
    dirs = 1;
    mb_flags_ = kMbForward;
  } else {
    if (addr > 0 && (mb_types_[addr - 1] & kMbIntra)) return std::unexpected(invalid("skip with prev intra"));
    dirs = 0;
    for (int d = 0; d < 2; ++d) {
      if (!(mb_flags_ & (kMbForward << (d == 0 ? 0 : 1)))) continue;
      dirs |= 1 << d;
      const int scale = full_pel_[d] ? 2 : 1;
      vectors_[0][d][0] = pmv_[0][d][0] * scale;
      vectors_[0][d][1] = pmv_[0][d][1] * scale;
      field_select_[0][d] = parity();
    }
    mb_flags_ &= kMbForward | kMbBackward;
  }
  if (predict_macroblock(dirs)) mark_painted();
  mb_types_[addr] = static_cast<std::uint16_t>(mb_flags_);
  return {};
}

DecodeResult<void> MpegVideoDecoder::decode_macroblock(vlc::BitReader& br) {
  const vlc::Tables& tables = *tables_;
  const int pict = picture_coding_type_;
  if (pict < 1 || pict > 3) return std::unexpected(invalid("pict_type"));
  const int flags = tables.mb_type[pict - 1].decode(br);
  if (flags < 0) {
    static const char* const kNames[3] = {"I mb_type", "P mb_type", "B mb_type"};
    return std::unexpected(invalid(kNames[pict - 1]));
  }
  mb_flags_ = flags;
  const bool field = is_field();
  const bool has_motion = (flags & (kMbForward | kMbBackward)) != 0;
  if (field) {
    motion_type_ = kMotionField;
  } else {
    motion_type_ = kMotionFrame;
  }
  if (has_motion && !(!field && frame_pred_frame_dct_)) {
    const unsigned mt = br.get(2);
    if (mt == 0) return std::unexpected(invalid("motion_type"));
    if (field) {
      motion_type_ = mt == 1 ? kMotionField : mt == 2 ? kMotion16x8 : kMotionDualPrime;
    } else {
      motion_type_ = mt == 1 ? kMotionField : mt == 2 ? kMotionFrame : kMotionDualPrime;
    }
    if (motion_type_ == kMotionDualPrime && progressive_sequence_)
      return std::unexpected(invalid("MT_DMV in progressive"));
  }
  intra_ = (flags & kMbIntra) != 0;
  dct_type_ = 0;
  if (!field && !frame_pred_frame_dct_ && (intra_ || (flags & kMbPattern))) dct_type_ = br.get_bit() ? 1 : 0;
  if (flags & kMbQuant) qscale_ = quantiser_scale(br.get(5));

  int dirs = 0;
  if (intra_) {
    if (concealment_motion_vectors_) {
      // One forward vector for error concealment; the picture is reconstructed without it.
      motion_type_ = field ? kMotionField : kMotionFrame;
      auto r = read_motion_vectors(br, 0);
      if (!r) return r;
      if (!br.get_bit()) return std::unexpected(invalid("cmv marker"));
    } else {
      std::memset(pmv_, 0, sizeof(pmv_));
    }
  } else {
    reset_dc();
    if (pict == 2 && !(flags & kMbForward)) {
      // P macroblock without motion: zero forward vector (7.6.3.5), predictors reset.
      std::memset(pmv_, 0, sizeof(pmv_));
      motion_type_ = field ? kMotionField : kMotionFrame;
      vectors_[0][0][0] = vectors_[0][0][1] = 0;
      field_select_[0][0] = parity();
      dirs = 1;
    } else {
      for (int d = 0; d < 2; ++d) {
        if (!(flags & (d == 0 ? kMbForward : kMbBackward))) continue;
        dirs |= 1 << d;
        auto r = read_motion_vectors(br, d);
        if (!r) return r;
      }
    }
  }

  // Coded block pattern (6.2.5.3).
  const unsigned all = (1u << block_count_) - 1;
  if (intra_) {
    cbp_ = all;
  } else if (flags & kMbPattern) {
    const int v = tables.cbp.decode(br);
    if (v < 0) return std::unexpected(invalid("cbp"));
    unsigned cbp = static_cast<unsigned>(v);
    if (chroma_index_ == 1) cbp = (cbp << 2) | br.get(2);
    if (chroma_index_ == 2) cbp = (cbp << 6) | br.get(6);
    if (cbp == 0) return std::unexpected(invalid("cbp"));
    cbp_ = cbp;
  } else {
    cbp_ = 0;
  }
  if (cbp_ != 0) {
    // The scan and the quantiser products are the same for every block of the macroblock.
    // Coefficients are stored column by column, the layout the transform reads.
    const std::uint8_t* scan = alternate_scan_ ? scan::kAlternateColumns.at : scan::kZigzagColumns.at;
    const int m = intra_ ? 0 : 2;
    const std::uint16_t* quant[2] = {quant_products(m), quant_products(m + 1)};
    // The coded blocks in order, from the pattern's highest bit (block 0) down.
    for (unsigned left = cbp_; left != 0;) {
      const int bit = std::bit_width(left) - 1;
      left ^= 1u << bit;
      const int i = block_count_ - 1 - bit;
      auto r = decode_block(br, i, intra_, scan, quant[i < 4 ? 0 : 1]);
      if (!r) return r;
    }
  }

  if (intra_) {
    reconstruct();
    mark_painted();
  } else {
    // A P macroblock without its reference is not reconstructed at all (it stays black).
    const bool predicted = predict_macroblock(dirs);
    if (predicted || pict == 3) reconstruct();
    if (predicted) mark_painted();
  }
  mb_types_[mb_y_ * mb_width_ + mb_x_] = static_cast<std::uint16_t>(flags);
  return {};
}

// [SECTION] Motion vectors

DecodeResult<int> MpegVideoDecoder::read_vector_component(vlc::BitReader& br, int dir, int comp,
                                                          int predictor) {
  const int code = tables_->motion.decode(br);
  if (code < 0) return std::unexpected(invalid("mv"));
  const int r_size = static_cast<int>(f_code_[dir][comp]) - 1;
  int delta = code;
  if (code != 0) {
    const bool negative = br.get_bit();
    if (r_size > 0) delta = ((code - 1) << r_size) + static_cast<int>(br.get(r_size)) + 1;
    if (negative) delta = -delta;
  }
  // 7.6.3.1: wrap into [-16f, 16f - 1].
  const int f = 1 << r_size;
  int v = predictor + delta;
  if (v < -16 * f) v += 32 * f;
  if (v > 16 * f - 1) v -= 32 * f;
  return v;
}

DecodeResult<void> MpegVideoDecoder::read_motion_vectors(vlc::BitReader& br, int d) {
  const bool field_pic = is_field();
  const int fp = full_pel_[d] ? 2 : 1;
  auto read_pair = [&](int r, int pred_v, int& h, int& v, int* dmv) -> DecodeResult<void> {
    auto hr = read_vector_component(br, d, 0, pmv_[r][d][0]);
    if (!hr) return std::unexpected(hr.error());
    h = *hr;
    if (dmv) dmv[0] = read_dmvector(br);
    auto vr = read_vector_component(br, d, 1, pred_v);
    if (!vr) return std::unexpected(vr.error());
    v = *vr;
    if (dmv) dmv[1] = read_dmvector(br);
    return {};
  };
  int h = 0, v = 0;
  if (motion_type_ == kMotionFrame && !field_pic) {
    auto r = read_pair(0, pmv_[0][d][1], h, v, nullptr);
    if (!r) return r;
    pmv_[0][d][0] = pmv_[1][d][0] = h;
    pmv_[0][d][1] = pmv_[1][d][1] = v;
    vectors_[0][d][0] = h * fp;
    vectors_[0][d][1] = v * fp;
  } else if (motion_type_ == kMotionField && !field_pic) {
    for (int r = 0; r < 2; ++r) {
      field_select_[r][d] = br.get_bit();
      auto res = read_pair(r, pmv_[r][d][1] >> 1, h, v, nullptr);
      if (!res) return res;
      pmv_[r][d][0] = h;
      pmv_[r][d][1] = v * 2;
      vectors_[r][d][0] = h;
      vectors_[r][d][1] = v;
    }
  } else if (motion_type_ == kMotionField || motion_type_ == kMotionFrame) {  // field picture
    field_select_[0][d] = br.get_bit();
    auto r = read_pair(0, pmv_[0][d][1], h, v, nullptr);
    if (!r) return r;
    pmv_[0][d][0] = pmv_[1][d][0] = h;
    pmv_[0][d][1] = pmv_[1][d][1] = v;
    vectors_[0][d][0] = h;
    vectors_[0][d][1] = v;
  } else if (motion_type_ == kMotion16x8) {
    for (int r = 0; r < 2; ++r) {
      field_select_[r][d] = br.get_bit();
      auto res = read_pair(r, pmv_[r][d][1], h, v, nullptr);
      if (!res) return res;
      pmv_[r][d][0] = h;
      pmv_[r][d][1] = v;
      vectors_[r][d][0] = h;
      vectors_[r][d][1] = v;
    }
  } else {  // dual prime (7.6.3.6)
    int dm[2];
    auto r = read_pair(0, field_pic ? pmv_[0][d][1] : pmv_[0][d][1] >> 1, h, v, dm);
    if (!r) return r;
    pmv_[0][d][0] = pmv_[1][d][0] = h;
    pmv_[0][d][1] = pmv_[1][d][1] = field_pic ? v : v * 2;
    vectors_[0][d][0] = h;
    vectors_[0][d][1] = v;
    auto scale = [](int x, int m) { return (x * m + (x > 0 ? 1 : 0)) >> 1; };
    if (field_pic) {
      dmv_[0][0] = scale(h, 1) + dm[0];
      dmv_[0][1] = scale(v, 1) + dm[1] + (parity() == 0 ? -1 : 1);
    } else {
      const int m = top_field_first_ ? 1 : 3;
      dmv_[0][0] = scale(h, m) + dm[0];  // top field from the bottom reference field
      dmv_[0][1] = scale(v, m) + dm[1] - 1;
      dmv_[1][0] = scale(h, 4 - m) + dm[0];  // bottom field from the top reference field
      dmv_[1][1] = scale(v, 4 - m) + dm[1] + 1;
    }
  }
  return {};
}

// [SECTION] Blocks

// Inlined into the macroblock's loop over its blocks (its one caller).
[[gnu::always_inline]] inline DecodeResult<void> MpegVideoDecoder::decode_block(vlc::BitReader& reader,
                                                                                int index, bool intra,
                                                                                const std::uint8_t* scan,
                                                                                const std::uint16_t* quant) {
  // A local copy keeps the bit position in a register; it is written back on every return.
  vlc::BitReader br = reader;
  struct WriteBack {
    vlc::BitReader& to;
    const vlc::BitReader& from;
    ~WriteBack() { to = from; }
  } write_back{reader, br};
  const vlc::Tables& tables = *tables_;
  std::int16_t* blk = blocks_[index];
  clear_block(blk);
  int i;
  int odd = 0;  // the parity of the sum of the coefficients (bit 0)
  int table = 0;
  if (intra) {
    const int cc = index < 4 ? 0 : 1 + ((index - 4) & 1);
    const int size = (cc == 0 ? tables.dc_luma : tables.dc_chroma).decode(br);
    if (size < 0) return std::unexpected(invalid("dc"));
    int diff = 0;
    if (size > 0) {
      const int v = static_cast<int>(br.get(size));
      diff = (v >> (size - 1)) ? v : v - (1 << size) + 1;
    }
    dc_pred_[cc] += diff;
    const int dc = mpeg2_ ? dc_pred_[cc] * (1 << (3 - intra_dc_precision_)) : dc_pred_[cc] * 8;
    blk[0] = static_cast<std::int16_t>(std::clamp(dc, -2048, 2047));
    odd = blk[0];
    i = 0;
    if (mpeg2_ && intra_vlc_format_) table = 1;
  } else {
    i = -1;
    // First coefficient: '1s' is run 0, level 1 (B-14 note 2).
    if (br.peek(1)) {
      const int level = br.peek(2) & 1 ? -1 : 1;
      br.skip(2);
      i = 0;
      const int v = mpeg2_ ? dequantise<false, true>(level, quant[scan[0]])
                           : dequantise<false, false>(level, quant[scan[0]]);
      blk[scan[0]] = static_cast<std::int16_t>(v);
      odd = v;
    }
  }
  const vlc::DctFastTable& fast = tables.dct_fast[table];
  const vlc::VlcTable& codes = tables.dct[table];
  const bool ok = intra ? (mpeg2_ ? read_ac<true, true>(br, fast, codes, scan, quant, blk, i, odd)
                                  : read_ac<true, false>(br, fast, codes, scan, quant, blk, i, odd))
                        : (mpeg2_ ? read_ac<false, true>(br, fast, codes, scan, quant, blk, i, odd)
                                  : read_ac<false, false>(br, fast, codes, scan, quant, blk, i, odd));
  if (!ok) return std::unexpected(invalid("ac"));
  if (mpeg2_ && !(odd & 1)) blk[63] ^= 1;  // mismatch control (7.4.4)
  last_index_[index] = i < 0 ? 0 : i;
  return {};
}

// [SECTION] Reconstruction

void MpegVideoDecoder::reconstruct() {
  MpegFrame& f = *current_;
  const bool field_pic = is_field();
  const int par = parity();
  const int hs = MpegFrame::chroma_shift_x(chroma_index_), vs = MpegFrame::chroma_shift_y(chroma_index_);
  const std::ptrdiff_t ys = static_cast<std::ptrdiff_t>(f.y_stride),
                       cs = static_cast<std::ptrdiff_t>(f.cb_stride);
  // Macroblock row in the coordinates of the picture being coded (a field or the frame).
  const std::uint64_t row = field_pic ? (mb_y_ >> 1) : mb_y_;
  const std::uint64_t row0 = alternate_scan_ ? scan::kAlternateRow0 : scan::kZigzagRow0;
  // The coded blocks (cbp_'s highest bit is block 0).
  for (unsigned left = cbp_; left != 0;) {
    const int bit = std::bit_width(left) - 1;
    left ^= 1u << bit;
    const int i = block_count_ - 1 - bit;
    std::uint8_t* dst;
    std::ptrdiff_t stride;
    if (i < 4) {
      const std::uint64_t x = 16 * mb_x_ + 8 * static_cast<std::uint64_t>(i & 1);
      std::uint64_t line;
      if (field_pic) {
        line = 2 * (16 * row + 8 * static_cast<std::uint64_t>(i >> 1)) + static_cast<std::uint64_t>(par);
        stride = 2 * ys;
      } else if (dct_type_) {
        line = 16 * row + static_cast<std::uint64_t>(i >> 1);
        stride = 2 * ys;
      } else {
        line = 16 * row + 8 * static_cast<std::uint64_t>(i >> 1);
        stride = ys;
      }
      dst = f.y.data() + line * f.y_stride + x;
    } else {
      const int c = (i - 4) >> 1;
      std::uint8_t* plane = ((i - 4) & 1) ? f.cr.data() : f.cb.data();
      const std::uint64_t mbw = 16u >> hs, mbh = 16u >> vs;
      const std::uint64_t x = mb_x_ * mbw + (hs ? 0 : 8 * static_cast<std::uint64_t>(c & 1));
      const std::uint64_t by = static_cast<std::uint64_t>(hs ? c : c >> 1);
      std::uint64_t line;
      if (field_pic) {
        line = 2 * (row * mbh + 8 * by) + static_cast<std::uint64_t>(par);
        stride = 2 * cs;
      } else if (dct_type_ && chroma_index_ != 0) {
        line = row * mbh + by;
        stride = 2 * cs;
      } else {
        line = row * mbh + 8 * by;
        stride = cs;
      }
      dst = plane + line * f.cb_stride + x;
    }
    // Only the DC coded (mismatch control may have set the last coefficient): a flat block.
    if (last_index_[i] == 0 && blocks_[i][63] == 0) {
      const int v = idct_dc_value(blocks_[i][0]);
      if (intra_) {
        dsp::put_flat(v, dst, stride);
      } else {
        dsp::add_flat(v, dst, stride);
      }
    } else {
      const bool may_be_row0 = (row0 >> last_index_[i]) & 1;
      if (intra_) {
        idct_put_columns(blocks_[i], dst, stride, may_be_row0);
      } else {
        idct_add_columns(blocks_[i], dst, stride, may_be_row0);
      }
    }
  }
}

}  // namespace qo_mpeg2
