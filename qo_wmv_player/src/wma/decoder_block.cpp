// WMA v1/v2 block layer: decodes one block of a frame (block lengths,
// channel flags, total gain, noise bands, exponents, run-level coefficients),
// dequantises it, and synthesises it (inverse MDCT, window, overlap-add into
// the frame buffers).
//
// Index:
//   [SECTION] Block header
//   [SECTION] Exponents
//   [SECTION] Coefficients
//   [SECTION] Dequantisation
//   [SECTION] Synthesis
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "wma/clones.hpp"
#include "wma/decoder.hpp"
#include "wma/tables_v1v2.hpp"

namespace wmv {
namespace {

// Window kernels over counts that are multiples of 8 (block lengths are
// powers of two >= 128), eight floats at a time; built for AVX2 and baseline.
using F8 = float __attribute__((vector_size(32)));

// d[i] += a[i] * w[i]
WMA_CLONES void window_add(float* __restrict d, const float* __restrict a, const float* __restrict w, int n) {
  for (int i = 0; i < n; i += 8) {
    F8 x, y, z;
    std::memcpy(&x, d + i, sizeof x);
    std::memcpy(&y, a + i, sizeof y);
    std::memcpy(&z, w + i, sizeof z);
    x += y * z;
    std::memcpy(d + i, &x, sizeof x);
  }
}

// d[i] = a[i] * w[i]
WMA_CLONES void window_set(float* __restrict d, const float* __restrict a, const float* __restrict w, int n) {
  for (int i = 0; i < n; i += 8) {
    F8 y, z;
    std::memcpy(&y, a + i, sizeof y);
    std::memcpy(&z, w + i, sizeof z);
    y *= z;
    std::memcpy(d + i, &y, sizeof y);
  }
}

// The loops below are written with vectors by hand: the build's optimisation level
// leaves loops of unknown length scalar. Each value is the same product, in the same
// order, as the plain loop would compute, so the output bits do not change.

// d[i] = v for i < n.
WMA_CLONES void fill_floats(float* __restrict d, int n, float v) {
  const F8 x = F8{} + v;
  int i = 0;
  for (; i + 8 <= n; i += 8) std::memcpy(d + i, &x, sizeof x);
  for (; i < n; ++i) d[i] = v;
}

// d[i] = a[i] * b[i] * k for i < n.
WMA_CLONES void mul_scaled(float* __restrict d, const float* __restrict a, const float* __restrict b, float k,
                           int n) {
  const F8 kk = F8{} + k;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    F8 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    x = x * y * kk;
    std::memcpy(d + i, &x, sizeof x);
  }
  for (; i < n; ++i) d[i] = a[i] * b[i] * k;
}

// d[i] = a[i] * e[min((i << up) >> down, last)] * k for i < n: exponents read at another
// block size, spread over this block's coefficients.
WMA_CLONES void mul_scaled_spread(float* __restrict d, const float* __restrict a, const float* __restrict e,
                                  int up, int down, int last, float k, int n) {
  const F8 kk = F8{} + k;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    F8 x, y;
    std::memcpy(&x, a + i, sizeof x);
    for (int j = 0; j < 8; ++j) y[j] = e[std::min(((i + j) << up) >> down, last)];
    x = x * y * kk;
    std::memcpy(d + i, &x, sizeof x);
  }
  for (; i < n; ++i) d[i] = a[i] * e[std::min((i << up) >> down, last)] * k;
}

// (a[i], b[i]) = (a[i] + b[i], a[i] - b[i]) for i < n (n a multiple of 8).
WMA_CLONES void mid_side(float* __restrict a, float* __restrict b, int n) {
  for (int i = 0; i < n; i += 8) {
    F8 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    const F8 s = x + y, t = x - y;
    std::memcpy(a + i, &s, sizeof s);
    std::memcpy(b + i, &t, sizeof t);
  }
}

// d[i] = (a[i] + b[i]) * e[i] * k for i < n; a null `a` leaves out its term.
WMA_CLONES void add_mul_scaled(float* __restrict d, const float* __restrict a, const float* __restrict b,
                               const float* __restrict e, float k, int n) {
  const F8 kk = F8{} + k;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    F8 x, y, z;
    std::memcpy(&y, b + i, sizeof y);
    std::memcpy(&z, e + i, sizeof z);
    if (a) {
      std::memcpy(&x, a + i, sizeof x);
      y = x + y;
    }
    y = y * z * kk;
    std::memcpy(d + i, &y, sizeof y);
  }
  for (; i < n; ++i) d[i] = (a ? a[i] + b[i] : b[i]) * e[i] * k;
}

// 10^(x / 20) in single precision.
float db_to_gain(int x) { return std::exp2f(static_cast<float>(x) * 0.05f * 3.321928f); }

}  // namespace

// [SECTION] Block header
WmvResult<void> WmaV1V2Decoder::read_block_lengths(WmaBitReader& r) {
  if (!use_variable_block_len_) {
    block_len_bits_ = prev_block_len_bits_ = next_block_len_bits_ = frame_len_bits_;
    return {};
  }
  const int w = 32 - std::countl_zero(static_cast<uint32_t>(nb_block_sizes_ - 1));
  if (reset_block_lengths_) {
    reset_block_lengths_ = false;
    uint32_t i = r.read_bits(w);
    if (i >= static_cast<uint32_t>(nb_block_sizes_)) return invalid_data("prev_block_len_bits out of range");
    prev_block_len_bits_ = frame_len_bits_ - static_cast<int>(i);
    i = r.read_bits(w);
    if (i >= static_cast<uint32_t>(nb_block_sizes_)) return invalid_data("block_len_bits out of range");
    block_len_bits_ = frame_len_bits_ - static_cast<int>(i);
  } else {
    prev_block_len_bits_ = block_len_bits_;
    block_len_bits_ = next_block_len_bits_;
  }
  const uint32_t i = r.read_bits(w);
  if (i >= static_cast<uint32_t>(nb_block_sizes_)) return invalid_data("next_block_len_bits out of range");
  next_block_len_bits_ = frame_len_bits_ - static_cast<int>(i);
  return {};
}

WmvResult<bool> WmaV1V2Decoder::decode_block(WmaBitReader& r) {
  WMV_TRY(read_block_lengths(r));
  const int bsize = frame_len_bits_ - block_len_bits_;
  if (static_cast<unsigned>(bsize) >= static_cast<unsigned>(nb_block_sizes_))
    return invalid_data("block_len_bits not initialized");
  block_len_ = 1 << block_len_bits_;
  if (block_pos_ + block_len_ > frame_len_)
    return invalid_data("frame_len overflow: block_pos=" + std::to_string(block_pos_) + " block_len=" +
                        std::to_string(block_len_) + " frame_len=" + std::to_string(frame_len_) +
                        " prev_bits=" + std::to_string(prev_block_len_bits_) +
                        " block_bits=" + std::to_string(block_len_bits_) +
                        " next_bits=" + std::to_string(next_block_len_bits_));

  if (channels_ == 2) ms_stereo_ = r.get_bit();
  bool any_coded = false;
  for (int c = 0; c < channels_; ++c) {
    ch_[c].channel_coded = r.get_bit();
    any_coded = any_coded || ch_[c].channel_coded;
  }
  if (!any_coded) return synthesize_block(bsize);

  int total_gain = 1;
  for (;;) {
    if (r.bits_left() < 7) return invalid_data("total_gain overread");
    const int a = static_cast<int>(r.read_bits(7));
    total_gain += a;
    if (a != 127) break;
  }
  const int coef_nb_bits = total_gain < 15   ? 13
                           : total_gain < 32 ? 12
                           : total_gain < 40 ? 11
                           : total_gain < 45 ? 10
                                             : 9;
  std::array<int, kMaxChannels> nb_coefs{};
  for (int c = 0; c < channels_; ++c) nb_coefs[c] = coefs_end_[bsize] - coefs_start_;

  if (use_noise_coding_) {
    const int n1 = exponent_high_sizes_[bsize];
    for (int c = 0; c < channels_; ++c) {
      if (!ch_[c].channel_coded) continue;
      for (int j = 0; j < n1; ++j) {
        const bool coded = r.get_bit();
        ch_[c].high_band_coded[j] = coded;
        if (coded) nb_coefs[c] -= exponent_high_bands_[bsize][j];
      }
    }
    for (int c = 0; c < channels_; ++c) {
      if (!ch_[c].channel_coded) continue;
      bool have_val = false;
      int val = 0;
      for (int j = 0; j < n1; ++j) {
        if (!ch_[c].high_band_coded[j]) continue;
        if (!have_val) {
          val = static_cast<int>(r.read_bits(7)) - 19;
          have_val = true;
        } else {
          val += read_vlc(r, *hgain_vlc_, 9, 2);
        }
        ch_[c].high_band_values[j] = val;
      }
    }
  }

  // [SECTION] Exponents
  if (block_len_bits_ == frame_len_bits_ || r.get_bit()) {
    for (int c = 0; c < channels_; ++c) {
      if (!ch_[c].channel_coded) continue;
      if (use_exp_vlc_)
        WMV_TRY(decode_exp_huffman(r, c, bsize));
      else
        decode_exp_lsp(r, c);
      ch_[c].exponents_bsize = bsize;
      ch_[c].exponents_initialized = true;
    }
  }
  for (int c = 0; c < channels_; ++c)
    if (ch_[c].channel_coded && !ch_[c].exponents_initialized)
      return invalid_data("exponents not initialized");

  // [SECTION] Coefficients
  for (int c = 0; c < channels_; ++c) {
    if (ch_[c].channel_coded) {
      std::fill_n(ch_[c].coefs1.begin(), block_len_, 0.0f);
      const int table = (c == 1 && ms_stereo_) ? 1 : 0;
      WMV_TRY(decode_run_level(r, c, table, coef_nb_bits, nb_coefs[c]));
    }
    if (version_ == 1 && channels_ == 2) r.set_pos((r.pos() + 7) & ~uint64_t{7});
  }

  const int n4 = block_len_ / 2;
  float mdct_norm = 1.0f / static_cast<float>(n4);
  if (version_ == 1) mdct_norm *= std::sqrt(static_cast<float>(n4));
  const float mult = db_to_gain(total_gain);
  for (int c = 0; c < channels_; ++c)
    if (ch_[c].channel_coded) dequantize(c, bsize, mult, mdct_norm, nb_coefs[c]);

  if (ms_stereo_ && ch_[1].channel_coded) {
    if (!ch_[0].channel_coded) {
      std::fill_n(ch_[0].coefs.begin(), block_len_, 0.0f);
      ch_[0].channel_coded = true;
    }
    mid_side(ch_[0].coefs.data(), ch_[1].coefs.data(), block_len_);
  }
  return synthesize_block(bsize);
}

WmvResult<void> WmaV1V2Decoder::decode_exp_huffman(WmaBitReader& r, int c, int bsize) {
  const auto& row = exponent_bands_[bsize];
  const int count = exponent_sizes_[bsize];
  float* e = ch_[c].exponents.data();
  int last, q, band;
  float max = 0.0f;
  if (version_ == 1) {
    last = static_cast<int>(r.read_bits(5)) + 10;
    const float v = pow_tab_[last + 60];
    q = std::min<int>(row[0], block_len_);
    fill_floats(e, q, v);
    band = 1;
    max = v;
  } else {
    last = 36;
    q = 0;
    band = 0;
  }
  while (q < block_len_) {
    const int code = read_vlc(r, *exp_vlc_, 8, 3);
    const uint32_t s = static_cast<uint32_t>(last + code);
    if (s > 155)
      return invalid_data("Exponent out of range: " + std::to_string(static_cast<int32_t>(s - 60)));
    last = static_cast<int>(s) - 60;
    if (band >= count)
      return invalid_data("exponent band table exhausted: bsize=" + std::to_string(bsize) +
                          " block_len=" + std::to_string(block_len_) + " q=" + std::to_string(q) +
                          " bands=" + std::to_string(count));
    const float v = pow_tab_[last + 60];
    const int n = row[band];
    if (q + n > block_len_)
      return invalid_data("exponent band table overrun: bsize=" + std::to_string(bsize) +
                          " block_len=" + std::to_string(block_len_) + " q=" + std::to_string(q) +
                          " band=" + std::to_string(n));
    fill_floats(e + q, n, v);
    q += n;
    max = std::max(max, v);
    ++band;
  }
  ch_[c].max_exponent = max;
  return {};
}

void WmaV1V2Decoder::decode_exp_lsp(WmaBitReader& r, int c) {
  std::array<float, 10> lsp{};
  for (int i = 0; i < 10; ++i) {
    const int bits = (i == 0 || i >= 8) ? 3 : 4;
    lsp[i] = wma_tables::kLspCodebook[static_cast<size_t>(i)][r.read_bits(bits)];
  }
  ch_[c].max_exponent = lsp_->curve(lsp, block_len_, ch_[c].exponents.data());
}

// [SECTION] Coefficients
WmvResult<void> WmaV1V2Decoder::decode_run_level(WmaBitReader& reader, int c, int table, int coef_nb_bits,
                                                 int nb_coefs) {
  WmaBitReader r = reader;  // a local copy keeps the position in a register
  struct WriteBack {
    WmaBitReader& to;
    WmaBitReader& from;
    ~WriteBack() { to = from; }
  } write_back{reader, r};
  const CoefCodes& codes = *coef_[static_cast<size_t>(table)];
  const WmaVlc& vlc = codes.vlc;
  const uint16_t* run = codes.run.data();
  const float* level = codes.level.data();
  float* out = ch_[c].coefs1.data();
  const int mask = block_len_ - 1;
  const CoefCodes::Fast* fast = codes.fast.data();
  int offset = 0;
  const uint8_t* data = r.data();
  const uint64_t byte_len = r.byte_len();
  const uint64_t bit_len = r.bit_len();
  while (offset < nb_coefs) {
    // Runs of short codes, five per 64-bit load (every bit of it inside the data): the
    // 57 bits a load guarantees hold five codes of at most 9 code bits and a sign bit.
    // A fixed count per load keeps the loop's branches predictable; the position stays
    // in a register between loads.
    const uint64_t pos = r.pos();
    if ((pos >> 3) + 8 <= byte_len && pos + 64 <= bit_len) {
      uint64_t p = pos;
      bool long_code = false;
      bool done = false;
      do {
        uint64_t window;
        std::memcpy(&window, data + (p >> 3), 8);
        if constexpr (std::endian::native == std::endian::little) window = std::byteswap(window);
        window <<= p & 7;
        int used = 0;
#pragma GCC unroll 5
        for (int j = 0; j < 5; ++j) {
          const CoefCodes::Fast f = fast[window >> (64 - 9)];
          if (f.len == 0) {
            long_code = true;
            break;
          }
          offset += f.run;
          const uint64_t negative = ((window >> (63 - f.len)) & 1) ^ 1;
          out[offset & mask] =
              std::bit_cast<float>(std::bit_cast<uint32_t>(f.level) ^ static_cast<uint32_t>(negative << 31));
          window <<= f.bits;
          used += f.bits;
          if (++offset >= nb_coefs) {
            done = true;
            break;
          }
        }
        p += static_cast<uint64_t>(used);
      } while (!long_code && !done && (p >> 3) + 8 <= byte_len && p + 64 <= bit_len);
      r.skip_bits(p - pos);
      if (!long_code) continue;  // all coefficients read, or near the end of the data
      // The next code is no short one, and the general path reads it.
    } else {
      // Near the end of the data: a code that resolves in the root table is
      // read together with its sign bit from one 32-bit peek.
      const uint32_t bits = r.peek_bits(32);
      const CoefCodes::Fast f = fast[bits >> (32 - 9)];
      if (f.len != 0) {
        offset += f.run;
        // Sign bit 0 negates: flipping the float's sign bit keeps this free of a
        // branch that random signs would mispredict half the time.
        const uint32_t negative = ((bits >> (31 - f.len)) & 1) ^ 1;
        out[offset & mask] = std::bit_cast<float>(std::bit_cast<uint32_t>(f.level) ^ (negative << 31));
        r.skip_bits(static_cast<uint64_t>(f.len) + 1);
        ++offset;
        continue;
      }
    }
    const int code = read_vlc(r, vlc, 9, 3);
    if (code > 1) {
      offset += run[code];
      const bool positive = r.get_bit();
      out[offset & mask] = positive ? level[code] : -level[code];
    } else if (code == 1) {
      break;
    } else {
      // Escape (an empty slot, -1, cannot occur: the tables are complete).
      const int lv = static_cast<int>(r.read_bits(coef_nb_bits));
      offset += static_cast<int>(r.read_bits(frame_len_bits_));
      const bool positive = r.get_bit();
      out[offset & mask] = static_cast<float>(positive ? lv : -lv);
    }
    ++offset;
  }
  if (offset > nb_coefs) return invalid_data("overflow in spectral RLE");
  return {};
}

// [SECTION] Dequantisation
void WmaV1V2Decoder::dequantize(int c, int bsize, float mult, float mdct_norm, int nb_coefs) {
  Channel& chan = ch_[c];
  const int esize = chan.exponents_bsize;
  const float* exps = chan.exponents.data();
  const float* c1 = chan.coefs1.data();
  float* out = chan.coefs.data();
  const float mult1 = mult / chan.max_exponent * mdct_norm;
  // Exponent index for coefficient offset i from a cursor (clamped to the buffer).
  auto exp_at = [&](int cursor, int i) {
    const int idx = cursor + ((i << bsize) >> esize);
    return exps[std::clamp(idx, 0, kMaxFrameLen - 1)];
  };

  if (!use_noise_coding_) {
    int p = 0;
    for (; p < coefs_start_; ++p) out[p] = 0.0f;
    if (bsize == esize) {
      mul_scaled(out + p, c1, exps, mult1, nb_coefs);
    } else {
      mul_scaled_spread(out + p, c1, exps, bsize, esize, kMaxFrameLen - 1, mult1, nb_coefs);
    }
    p += nb_coefs;
    for (; p < block_len_; ++p) out[p] = 0.0f;
    return;
  }

  // A band whose exponents are the next n of the buffer from `cursor` (the exponents
  // were read at this block size) and whose noise values do not wrap around the table.
  auto contiguous = [&](int cursor, int n) {
    return bsize == esize && cursor >= 0 && cursor + n <= kMaxFrameLen && noise_index_ + n <= kNoiseTableSize;
  };
  int p = 0;
  for (int i = 0; i < coefs_start_; ++i) out[p++] = next_noise() * exp_at(0, i) * mult1;

  const int n1 = exponent_high_sizes_[bsize];
  const auto& bands = exponent_high_bands_[bsize];
  std::array<float, kHighBandMax> exp_power{};
  int last = 0;
  int x = (high_band_start_[bsize] << bsize) >> esize;
  for (int j = 0; j < n1; ++j) {
    const int n = bands[j];
    if (chan.high_band_coded[j]) {
      float e2 = 0.0f;
      for (int i = 0; i < n; ++i) {
        const float v = exp_at(x, i);
        e2 += v * v;
      }
      exp_power[j] = e2 / static_cast<float>(n);
      last = j;
    }
    x += (n << bsize) >> esize;
  }

  x = (coefs_start_ << bsize) >> esize;
  int rpos = 0;
  for (int j = -1; j < n1; ++j) {
    const int n = j < 0 ? std::max(0, high_band_start_[bsize] - coefs_start_) : bands[j];
    if (p + n > block_len_) break;  // bands never reach past the block; guard the buffer
    if (j >= 0 && chan.high_band_coded[j]) {
      float g = std::sqrt(exp_power[j] / exp_power[last]);
      g *= db_to_gain(chan.high_band_values[j]);
      g /= chan.max_exponent * noise_mult_;
      g *= mdct_norm;
      if (contiguous(x, n)) {
        add_mul_scaled(out + p, nullptr, noise_table_ + noise_index_, exps + x, g, n);
        p += n;
        noise_index_ = (noise_index_ + n) & (kNoiseTableSize - 1);
      } else {
        for (int i = 0; i < n; ++i) out[p++] = next_noise() * exp_at(x, i) * g;
      }
    } else {
      if (contiguous(x, n) && rpos + n <= kMaxFrameLen) {
        add_mul_scaled(out + p, c1 + rpos, noise_table_ + noise_index_, exps + x, mult1, n);
        p += n;
        noise_index_ = (noise_index_ + n) & (kNoiseTableSize - 1);
      } else {
        for (int i = 0; i < n && rpos + i < kMaxFrameLen; ++i)
          out[p++] = (c1[rpos + i] + next_noise()) * exp_at(x, i) * mult1;
      }
      rpos += n;
    }
    x += (n << bsize) >> esize;
  }
  const float g = mult1 * exps[std::clamp(x + ((-(1 << bsize)) >> esize), 0, kMaxFrameLen - 1)];
  const int tail = block_len_ - coefs_end_[bsize];
  for (int i = 0; i < tail && p < block_len_; ++i) out[p++] = next_noise() * g;
}

// [SECTION] Synthesis
bool WmaV1V2Decoder::synthesize_block(int bsize) {
  const int L = block_len_;
  for (int c = 0; c < channels_; ++c) {
    Channel& chan = ch_[c];
    if (chan.channel_coded) {
      mdct_[static_cast<size_t>(bsize)].imdct_full({chan.coefs.data(), static_cast<size_t>(L)}, output_);
    } else if (!(ms_stereo_ && c == 1)) {
      std::fill_n(output_.begin(), 2 * L, 0.0f);
    }
    float* d = chan.frame_out.data() + frame_len_ / 2 + block_pos_ - L / 2;
    const float* in = output_.data();
    if (prev_block_len_bits_ < block_len_bits_) {
      // Only the P samples around the centre cross-fade with the shorter window.
      const int P = 1 << prev_block_len_bits_;
      const int n = (L - P) / 2;
      window_add(d + n, in + n, windows_[static_cast<size_t>(frame_len_bits_ - prev_block_len_bits_)], P);
      std::memcpy(d + n + P, in + n + P, sizeof(float) * static_cast<size_t>(n));
    } else {
      window_add(d, in, windows_[static_cast<size_t>(bsize)], L);
    }
    float* d2 = d + L;
    const float* in2 = in + L;
    if (next_block_len_bits_ < block_len_bits_) {
      const int N = 1 << next_block_len_bits_;
      const int n = (L - N) / 2;
      std::memcpy(d2, in2, sizeof(float) * static_cast<size_t>(n));
      window_set(d2 + n, in2 + n,
                 windows_reversed_[static_cast<size_t>(frame_len_bits_ - next_block_len_bits_)], N);
      std::fill_n(d2 + n + N, n, 0.0f);
    } else {
      window_set(d2, in2, windows_reversed_[static_cast<size_t>(bsize)], L);
    }
  }
  block_pos_ += L;
  return block_pos_ >= frame_len_;
}

}  // namespace wmv
