// WMA Pro subframe layer: one subframe of the channels chosen by the frame layer.
//
// Index:
//   [SECTION] Subframe           decode_subframe: header fields, quantizer, reconstruction
//   [SECTION] Channel groups     decode_channel_transform
//   [SECTION] Scale factors      decode_scale_factors
//   [SECTION] Coefficients       decode_coefficients, read_large_value
//   [SECTION] Overlap            overlap_window
//
// Coefficients are written straight into each channel's working buffer at P = F/2 + offset,
// transformed back to samples there, and windowed against the previous subframe's tail.
#include <algorithm>
#include <bit>
#include <cmath>

#include "wma/pro/decoder.hpp"
#include "wma/pro/tables.hpp"

namespace wmv {

// [SECTION] Subframe

WmvResult<void> WmaProDecoder::decode_subframe(WmaBitReader& r, std::uint64_t budget,
                                               std::span<const std::uint8_t> list, unsigned offset,
                                               unsigned length) {
  const unsigned frame_len = config_.samples_per_frame;
  // Base-2 logarithm of how many such blocks fit in a frame: 2048 / 256 = 8 has bit width 4,
  // giving index 3. A length above the frame length divides to 0, wraps round to a huge index and
  // is rejected by the next check. A length of 0 must not reach this division.
  const unsigned block_idx = unsigned(std::bit_width(frame_len / length)) - 1;
  if (block_idx >= config_.num_block_sizes) return invalid_data("WMA Pro invalid block-size index");
  // The half frame kept in front of the block leaves room for overlap_window, which starts up to
  // half a window before this position.
  const unsigned position = frame_len / 2 + offset;
  if (position + length > kWmaProChannelBufferLen) return invalid_data("WMA Pro coefficient buffer overflow");
  const unsigned num_bands = config_.num_bands[block_idx];

  // Fill bits.
  if (r.get_bit()) {
    unsigned fill = r.read_bits(2);
    // A 2-bit count of 0 is an escape: 4 bits give a field width, and that field plus one is the
    // count. Width 5 and value 20 skip 21 bits.
    if (fill == 0) fill = r.read_bits(int(r.read_bits(4))) + 1;
    if (r.pos() + fill > budget) return invalid_data("WMA Pro fill bits overflow");
    r.skip_bits(fill);
  }
  if (r.get_bit()) return unsupported("WMA Pro reserved subframe bit");

  // Only the listed channels lose their grouped mark, because decode_channel_transform visits no
  // others. A mono stream has no grouping header, so its group list stays empty.
  for (std::uint8_t c : list) channels_[c].grouped = false;
  groups_.clear();
  if (config_.num_channels >= 2) WMV_TRY(decode_channel_transform(r, list, num_bands));

  bool any_coefs = false;
  for (std::uint8_t c : list) {
    channels_[c].transmit_coefs = r.get_bit() != 0;
    any_coefs = any_coefs || channels_[c].transmit_coefs;
  }

  bool vector_count_flag = false;
  if (any_coefs) {
    ++stats_.coded_subframes;
    vector_count_flag = r.get_bit() != 0;
    if (vector_count_flag) {
      // The count is sent in units of four coefficients. For length 256 the field has 7 bits and
      // could express up to 508, hence the range check after scaling.
      const unsigned bits = unsigned(std::bit_width((length + 3) / 4));
      for (std::uint8_t c : list) {
        const unsigned vec = r.read_bits(int(bits)) * 4;
        if (vec > length) return invalid_data("WMA Pro num_vec_coeffs too large");
        channels_[c].num_vec_coeffs = vec;
      }
    } else {
      for (std::uint8_t c : list) channels_[c].num_vec_coeffs = length;
    }

    // Quantizer step with its escape.
    int quant = int((config_.bits_per_sample * 90) >> 4);
    const int step = r.get_sbits6();
    quant += step;
    // Both ends of the signed 6-bit range announce more 5-bit values, where 31 means that another
    // follows. With 16 bits per sample the base is 90; step 31 followed by 31 and 4 gives 90 + 31
    // + 35 = 156. After -32 the extra sum is subtracted instead.
    if (step == 31 || step == -32) {
      int total = 0;
      int last = step;
      if (r.pos() + 5 < budget) {
        last = int(r.read_bits(5));
        while (last == 31) {
          total += 31;
          if (r.pos() + 5 >= budget) break;
          last = int(r.read_bits(5));
        }
      }
      quant += step == 31 ? total + last : -(total + last);
    }

    if (list.size() == 1) {
      channels_[list[0]].quant_step = quant;
    } else {
      // With several channels, a flag bit per channel raises its step above the shared one. Width
      // 0 makes the raise exactly 1; width 3 with field value 5 raises it by 6.
      const unsigned width = r.read_bits(3);
      for (std::uint8_t c : list) {
        WmaProChannel& ch = channels_[c];
        ch.quant_step = quant;
        if (r.get_bit()) ch.quant_step += int(width ? r.read_bits(int(width)) + 1 : 1);
      }
    }
    // Channels that send no coefficients are included, since the rescaling loop below reads the
    // factors of every listed channel after the group transform.
    WMV_TRY(decode_scale_factors(r, list, block_idx, num_bands));
  }

  std::array<float*, kWmaProMaxChannels> coefs{};
  for (std::uint8_t c : list) {
    WmaProChannel& ch = channels_[c];
    coefs[c] = ch.buffer.data() + position;
    // Clearing comes first because the run-level part of decode_coefficients stores only the
    // values it meets and skips the gaps. A channel that sends nothing, or whose turn comes once
    // the bit budget is used up, then enters the transform as zeros.
    std::fill_n(coefs[c], length, 0.0f);
    if (r.pos() < budget && ch.transmit_coefs)
      WMV_TRY(decode_coefficients(r, ch, coefs[c], length, vector_count_flag));
  }

  if (any_coefs) {
    // The channels are unmixed while still unscaled; each one then gets its own band factors, so
    // the two steps cannot trade places.
    inverse_channel_transform(groups_, std::span(coefs).first(config_.num_channels), length,
                              config_.band_offsets[block_idx], num_bands, config_.num_channels == 2);
    // The transforms are stored by rising block size from the smallest, 64: length 256 has
    // logarithm 8 and picks entry 2.
    const Mdct& mdct = mdcts_[unsigned(std::bit_width(length)) - 1 - kWmaProMinLog2Block];
    const auto& offsets = config_.band_offsets[block_idx];
    for (std::uint8_t c : list) {
      WmaProChannel& ch = channels_[c];
      float* x = coefs[c];
      for (unsigned b = 0; b < num_bands; ++b) {
        const unsigned start = offsets[b];
        const unsigned end = std::min<unsigned>(offsets[b + 1], length);
        // The band with the largest scale factor gets the full quantizer step and the others fall
        // below it, in twentieths of a power of ten. Step 90, factor 40, maximum 43 and multiplier
        // 2 give 84, a gain of 10^4.2, about 15849.
        const int exponent =
            ch.quant_step + (ch.scale_factors[b] - ch.max_scale_factor) * ch.scale_factor_step;
        const float factor = std::pow(10.0f, float(exponent) / 20.0f);
        for (unsigned k = start; k < end; ++k) work_[k] = x[k] * factor;
      }
      // Low-frequency channel: bins from the cutoff upwards are silenced before the inverse
      // transform. The length test keeps the fill range from running backwards.
      if (config_.lfe_channel == c && length > config_.subwoofer_cutoffs[block_idx])
        std::fill(work_.begin() + config_.subwoofer_cutoffs[block_idx], work_.begin() + length, 0.0f);
      mdct.imdct_half(std::span(work_).first(length), std::span(x, length));
    }
  }

  // Runs even when no channel sent coefficients: the previous block's tail must still be faded
  // against the zeros, and prev_block_len must move on for the next subframe.
  for (std::uint8_t c : list) WMV_TRY(overlap_window(channels_[c], position, length));
  return {};
}

// [SECTION] Channel groups

WmvResult<void> WmaProDecoder::decode_channel_transform(WmaBitReader& r, std::span<const std::uint8_t> list,
                                                        unsigned num_bands) {
  if (r.get_bit()) return unsupported("WMA Pro channel-transform extension");
  unsigned ungrouped = unsigned(list.size());
  while (ungrouped > 0) {
    if (groups_.size() >= list.size()) return invalid_data("WMA Pro incomplete channel grouping");
    WmaProChannelGroup& g = groups_.emplace_back();
    for (std::uint8_t c : list) {
      WmaProChannel& ch = channels_[c];
      if (ch.grouped) continue;
      // With one or two channels left, no membership bits are read and they form the last group
      // together. The count is lowered only after the scan, so the choice holds for the whole
      // pass: of five channels, flags may pick three, and the next pass takes the other two
      // unasked.
      if (ungrouped <= 2 || r.get_bit()) {
        g.channels[g.num_channels++] = c;
        ch.grouped = true;
      }
    }
    // Each pass has to claim at least one channel, otherwise the number left would not fall.
    if (g.num_channels == 0) return invalid_data("WMA Pro empty channel group");
    ungrouped -= g.num_channels;
    const unsigned n = g.num_channels;

    if (n == 2) {
      // For a pair, bit 0 selects the stereo matrix, bits 1 0 leave the pair untransformed, and 1
      // 1 is refused. A group of one reads no transform bits at all.
      if (!r.get_bit()) {
        g.transform = true;
        set_stereo_matrix(g, config_.num_channels == 2);
      } else if (r.get_bit()) {
        return unsupported("WMA Pro unknown stereo transform");
      }
    } else if (n > 2 && r.get_bit()) {
      g.transform = true;
      if (r.get_bit()) {
        std::array<std::uint8_t, kWmaProMaxGroupChannels*(kWmaProMaxGroupChannels - 1) / 2> angles{};
        std::array<std::uint8_t, kWmaProMaxGroupChannels> signs{};
        // All angles precede all signs in the stream. Three channels take 3 angles of 6 bits and
        // then 3 sign bits, 21 bits in total.
        for (unsigned k = 0; k < n * (n - 1) / 2; ++k) angles[k] = std::uint8_t(r.read_bits(6));
        for (unsigned k = 0; k < n; ++k) signs[k] = std::uint8_t(r.get_bit());
        build_rotation_matrix(g, angles, signs);
      } else {
        if (n > 6) return unsupported("WMA Pro default coupling > 6 channels");
        const auto m = default_matrix(n);
        std::copy(m.begin(), m.end(), g.matrix.begin());
      }
    }

    if (g.transform) {
      // One set bit switches the transform on for all bands; otherwise each band has its own bit.
      if (r.get_bit()) {
        std::fill_n(g.band_transform.begin(), num_bands, true);
      } else {
        for (unsigned b = 0; b < num_bands; ++b) g.band_transform[b] = r.get_bit() != 0;
      }
    }
  }
  return {};
}

// [SECTION] Scale factors

WmvResult<void> WmaProDecoder::decode_scale_factors(WmaBitReader& r, std::span<const std::uint8_t> list,
                                                    unsigned block_idx, unsigned num_bands) {
  using namespace wmapro_tables;
  for (std::uint8_t c : list) {
    WmaProChannel& ch = channels_[c];
    // The last transmitted set is mapped from the band layout it was sent in to the present one.
    // It serves as it is when nothing new arrives, and as the base for the run-level changes
    // below.
    if (ch.reuse_sf) {
      const auto& saved = ch.saved_scale_factors[ch.scale_factor_idx];
      const auto& map = config_.band_resample[block_idx][ch.table_idx];
      for (unsigned b = 0; b < num_bands; ++b) ch.scale_factors[b] = saved[map[b]];
    }
    // The first subframe carries factors without a flag; later ones ask a bit first, and a 0 keeps
    // the resampled set.
    if (ch.cur_subframe == 0 || r.get_bit()) {
      if (!ch.reuse_sf) {
        ch.scale_factor_step = int(r.read_bits(2)) + 1;
        // Without an earlier set, the factors are running sums from 45 divided by the step. Step 2
        // starts at 22, so differences +3 and -1 give 25 and 24. The step is read only here and
        // stays in force for later run-level updates.
        int value = 45 / ch.scale_factor_step;
        for (unsigned b = 0; b < num_bands; ++b) {
          value += read_vlc(r, books_->scale, 8, 3);
          ch.scale_factors[b] = value;
        }
      } else {
        unsigned k = 0;
        while (k < num_bands) {
          const int idx = read_vlc(r, books_->scale_rl, 9, 3);
          if (idx < 0) return invalid_data("WMA Pro scale-factor VLC");
          if (idx == 1) break;
          if (idx > 119) return invalid_data("WMA Pro scale-factor VLC index");
          unsigned run;
          int magnitude;
          bool positive;
          if (idx == 0) {
            // The escape packs 8 bits of magnitude, 5 of run and a sign: 327 means magnitude 5,
            // run 3, positive. The run skips bands that keep their value, and the band after it is
            // changed.
            const unsigned code = r.read_bits(14);
            run = (code >> 1) & 31;
            magnitude = int(code >> 6);
            positive = (code & 1) != 0;
          } else {
            run = kScaleRlRun[unsigned(idx)];
            magnitude = kScaleRlLevel[unsigned(idx)];
            positive = r.get_bit() != 0;
          }
          k += run;
          if (k >= num_bands) return invalid_data("WMA Pro scale-factor run overflow");
          ch.scale_factors[k] += positive ? magnitude : -magnitude;
          ++k;
        }
      }
      // Two slots alternate, so the set saved before this one survives. Saving together with the
      // block index lets later subframes resample from the values as sent, not from an already
      // resampled copy.
      ch.scale_factor_idx ^= 1;
      std::copy_n(ch.scale_factors.begin(), num_bands, ch.saved_scale_factors[ch.scale_factor_idx].begin());
      ch.table_idx = block_idx;
      ch.reuse_sf = true;
    }
    // Found again even for a kept set, because resampling can drop the band that held the maximum.
    ch.max_scale_factor =
        num_bands ? *std::max_element(ch.scale_factors.begin(), ch.scale_factors.begin() + num_bands) : 0;
  }
  return {};
}

// [SECTION] Coefficients

std::uint32_t read_large_value(WmaBitReader& r) {
  // Up to three leading bits choose the width: 0 gives 8 bits, 10 gives 16, 110 gives 24 and 111
  // gives 31.
  int bits = 8;
  if (r.get_bit()) {
    bits = 16;
    if (r.get_bit()) {
      bits = 24;
      if (r.get_bit()) bits = 31;
    }
  }
  return r.read_bits(bits);
}

WmvResult<void> WmaProDecoder::decode_coefficients(WmaBitReader& r, WmaProChannel& ch, float* coefs,
                                                   unsigned length, bool vector_count_flag) {
  using namespace wmapro_tables;
  // This bit comes before the vector part, although the chosen book is used only in the run-level
  // part after it.
  const bool book1 = r.get_bit() != 0;
  const WmaVlc& book = book1 ? books_->coef1 : books_->coef0;
  const int max_index = book1 ? 243 : 271;
  const std::uint16_t* runs = book1 ? kCoef1Run.data() : kCoef0Run.data();
  const float* levels = book1 ? kCoef1Level.data() : kCoef0Level.data();

  unsigned k = 0;
  std::uint64_t nonzero = 0;
  if (ch.num_vec_coeffs >= 4) {
    unsigned zeros = 0;
    bool run_level = false;
    // More than this many zeros in a row end the vector part, once the current four are stored.
    // Length 2048 allows 8, while 128 allows none. An explicit vector count overrides this stop.
    const unsigned zero_limit = length >> 8;
    do {
      std::array<std::uint32_t, 4> mags{};
      const int v4 = read_vlc(r, books_->vec4, 9, 2);
      if (v4 >= 0) {
        // One symbol holds four 4-bit magnitudes: 0x1023 stands for 1, 0, 2, 3. The book's offset
        // of -1 turns symbol 0 into a negative escape, which leads to two pairs and, by the same
        // means, to single values.
        mags = {unsigned(v4) >> 12, (unsigned(v4) >> 8) & 15, (unsigned(v4) >> 4) & 15, unsigned(v4) & 15};
      } else {
        for (unsigned pair = 0; pair < 2; ++pair) {
          const int v2 = read_vlc(r, books_->vec2, 9, 2);
          if (v2 >= 0) {
            mags[2 * pair] = unsigned(v2) >> 4;
            mags[2 * pair + 1] = unsigned(v2) & 15;
          } else {
            for (unsigned j = 0; j < 2; ++j) {
              const int v1 = read_vlc(r, books_->vec1, 9, 2);
              if (v1 < 0) return invalid_data("WMA Pro vec1 VLC");
              // Value 100 is the escape for large magnitudes: a following 7 gives 107.
              mags[2 * pair + j] = v1 == 100 ? 100 + read_large_value(r) : unsigned(v1);
            }
          }
        }
      }
      for (std::uint32_t m : mags) {
        if (m != 0) {
          const float value = float(m);
          // Signs follow only after all four magnitudes, one bit for each nonzero value, with 1
          // meaning positive.
          coefs[k] = r.get_bit() ? value : -value;
          zeros = 0;
          ++nonzero;
        } else {
          coefs[k] = 0.0f;
          if (++zeros > zero_limit) run_level = true;
        }
        ++k;
      }
    } while ((vector_count_flag || !run_level) && k + 3 < ch.num_vec_coeffs);
  }

  // Continues where the vector part stopped, which may be well before num_vec_coeffs. Index 1 ends
  // the block and index 0 is an escape with an explicit magnitude and run.
  while (k < length) {
    const int idx = read_vlc(r, book, 9, 3);
    if (idx == 1) break;
    float magnitude;
    if (idx == 0) {
      magnitude = float(read_large_value(r));
      // Run prefix of the escape: 0 means no gap, 10 a gap of 1 to 4 from two bits, and 110 a gap
      // of 4 or more from a field wide enough for length - 1, 8 bits at length 256.
      if (r.get_bit()) {
        if (!r.get_bit()) {
          k += r.read_bits(2) + 1;
        } else if (!r.get_bit()) {
          k += r.read_bits(std::bit_width(length - 1)) + 4;
        } else {
          return invalid_data("WMA Pro broken coefficient escape");
        }
      }
    } else {
      if (idx < 0 || idx > max_index) return invalid_data("WMA Pro coefficient VLC index");
      k += runs[idx];
      magnitude = levels[idx];
    }
    // A run that lands exactly on the end finishes the block normally; one that goes past it fails
    // the check after the loop.
    if (k >= length) break;
    coefs[k] = r.get_bit() ? magnitude : -magnitude;
    ++nonzero;
    ++k;
  }
  if (k > length) return invalid_data("WMA Pro spectral RLE overflow");
  stats_.nonzero_coefficients += nonzero;
  return {};
}

// [SECTION] Overlap

WmvResult<void> WmaProDecoder::overlap_window(WmaProChannel& ch, unsigned position, unsigned length) {
  unsigned w = ch.prev_block_len;
  std::int64_t start = std::int64_t(position) - std::int64_t(w / 2);
  // The window takes the shorter of the two block lengths and stays centred on the boundary. At
  // position 1024 with previous length 512 and present length 128, start moves from 768 to 960,
  // and the 128 samples reach 64 to each side.
  if (length < w) {
    start += (w - length) / 2;
    w = length;
  }
  if (w < 64 || !std::has_single_bit(w)) return invalid_data("WMA Pro invalid overlap window");
  const unsigned table = unsigned(std::bit_width(w)) - 1 - kWmaProMinLog2Block;
  if (start < 0 || std::uint64_t(start) + w > kWmaProChannelBufferLen || table >= windows_.size() ||
      windows_[table]->size() < w)
    return invalid_data("WMA Pro overlap buffer overflow");
  const float* t = windows_[table]->data();
  float* x = ch.buffer.data() + start;
  for (unsigned j = 0; j < w / 2; ++j) {
    // Both samples of the mirrored pair are read before either is written, since the mix is done
    // in place.
    const float a = x[j];
    const float z = x[w - 1 - j];
    x[j] = a * t[w - 1 - j] - z * t[j];
    x[w - 1 - j] = a * t[j] + z * t[w - 1 - j];
  }
  ch.prev_block_len = length;
  return {};
}

}  // namespace wmv
