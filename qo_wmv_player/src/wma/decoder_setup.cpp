// WMA v1/v2 decoder set-up: validates the stream description, reads the
// coding flags from the codec-private bytes, derives frame and block sizes,
// and builds every table the packet and block layers read.
//
// Index:
//   [SECTION] Stream checks and coding flags
//   [SECTION] Bands
//   [SECTION] Code tables
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

#include "wma/decoder.hpp"
#include "wma/tables_v1v2.hpp"

namespace wmv {
namespace {

// Critical band edges in hertz.
constexpr std::array<uint16_t, 25> kBarkEdges = {100,  200,  300,  400,  510,   630,   770,  920,  1080,
                                                 1270, 1480, 1720, 2000, 2320,  2700,  3150, 3700, 4400,
                                                 5300, 6400, 7700, 9500, 12000, 15500, 24500};

std::string hex_lower(uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return s;
}

// Views of one coefficient code table. codes and lens run in parallel, one entry per symbol;
// levels[lv] is the number of run values coded for level lv + 1, which shared_coef_codes unfolds.
struct CoefTableRef {
  std::span<const uint32_t> codes;
  std::span<const uint8_t> lens;
  std::span<const uint16_t> levels;
};

CoefTableRef coef_table(int t) {
  using namespace wma_tables;
  switch (t) {
    case 0:
      return {kCoef0Codes, kCoef0Lens, kCoef0Levels};
    case 1:
      return {kCoef1Codes, kCoef1Lens, kCoef1Levels};
    case 2:
      return {kCoef2Codes, kCoef2Lens, kCoef2Levels};
    case 3:
      return {kCoef3Codes, kCoef3Lens, kCoef3Levels};
    case 4:
      return {kCoef4Codes, kCoef4Lens, kCoef4Levels};
    default:
      return {kCoef5Codes, kCoef5Lens, kCoef5Levels};
  }
}

// Shared tables: built on first use, once per process (thread-safe), never freed (a
// decode thread may still run while the process exits).
constexpr int kHgainVlc = 0;
constexpr int kExpVlc = 1;

// The outcome of the one build is cached, failure included: call_once does not run again after a
// failed build, so later calls return the same error.
WmvResult<const WmaVlc*> shared_vlc(int which) {
  static std::array<std::once_flag, 2> once;
  static std::array<const WmvResult<WmaVlc>*, 2> built{};
  const auto i = static_cast<size_t>(which);
  std::call_once(once[i], [&] {
    auto make = [&]() -> WmvResult<WmaVlc> {
      WmaVlc vlc;
      if (which == kHgainVlc) {
        const auto& pairs = wma_tables::kHgainSymLen;
        std::span<const uint8_t> bytes(pairs.data(), pairs.size());
        WMV_TRY(build_vlc_from_lengths(vlc, 9, 37, VlcTableRef::bytes(bytes, 1, 2),
                                       VlcTableRef::bytes(bytes, 0, 2, 1), -18, 0));
      } else {
        WMV_TRY(build_vlc(vlc, 8, 121, VlcTableRef::of(std::span<const uint8_t>(wma_tables::kExpLens)),
                          VlcTableRef::of(std::span<const uint32_t>(wma_tables::kExpCodes)), {}, 0));
      }
      return vlc;
    };
    built[i] = new WmvResult<WmaVlc>(make());
  });
  if (!*built[i]) return std::unexpected(built[i]->error());
  return &**built[i];
}

// Noise values for noise_mult 0 (no noise coding: zeros), 0.02 (1) and 0.04 (2).
const float* shared_noise_table(int variant) {
  static std::array<std::once_flag, 3> once;
  static std::array<const std::vector<float>*, 3> built{};
  const auto i = static_cast<size_t>(variant);
  std::call_once(once[i], [&] {
    auto* t = new std::vector<float>(WmaV1V2Decoder::kNoiseTableSize, 0.0f);
    if (variant != 0) {
      // mult is the RMS of the noise: values spread over +-mult * sqrt(3), about +-0.0346 for
      // 0.02. The seed relies on unsigned wrap-around and starts from a constant, so the table is
      // the same in each run.
      const float mult = variant == 1 ? 0.02f : 0.04f;
      const float m = mult * 8.0654899e-10f;  // f32(sqrt(3) / 2^31)
      uint32_t seed = 1;
      for (float& v : *t) {
        seed = seed * 314159u + 1u;
        v = static_cast<float>(static_cast<int32_t>(seed)) * m;
      }
    }
    built[i] = t;
  });
  return built[i]->data();
}

const float* shared_pow_table() {
  static const std::array<float, 156>* table = [] {
    auto* t = new std::array<float, 156>();
    // Entry e + 60 holds 10^(e/16): index 60 is 1.0 and index 76 is 10.0. Lookups must add the
    // offset of 60 and stay within 0..155.
    for (int e = -60; e <= 95; ++e)
      (*t)[static_cast<size_t>(e + 60)] = static_cast<float>(std::pow(10.0, e / 16.0));
    return t;
  }();
  return table->data();
}

// Frame lengths 2^9 .. 2^11.
const WmaLspCurve& shared_lsp_curve(int frame_len_bits) {
  static std::array<std::once_flag, 3> once;
  static std::array<const WmaLspCurve*, 3> built{};
  // Callers must pass 9, 10 or 11, the values setup can choose; others index outside the arrays.
  const auto i = static_cast<size_t>(frame_len_bits - 9);
  std::call_once(once[i], [&] { built[i] = new WmaLspCurve(1 << frame_len_bits); });
  return *built[i];
}

}  // namespace

WmvResult<std::unique_ptr<WmaV1V2Decoder>> WmaV1V2Decoder::create(const AsfAudioStream& stream) {
  std::unique_ptr<WmaV1V2Decoder> d(new WmaV1V2Decoder());
  WMV_TRY(d->setup(stream));
  return d;
}

// [SECTION] Stream checks and coding flags
WmvResult<void> WmaV1V2Decoder::setup(const AsfAudioStream& s) {
  if (s.format_tag == 0x0160)
    version_ = 1;
  else if (s.format_tag == 0x0161)
    version_ = 2;
  else
    return unsupported("unsupported WMA format tag: 0x" + hex_lower(s.format_tag));
  // A block_align of 0 would keep the packet loop in decode_packet running forever, since its size
  // test would hold even with no bytes left.
  if (s.block_align == 0) return invalid_data("block_align is not set");
  // WMA v1/v2 carries one or two channels; any other count is a broken header.
  if (s.channels != 1 && s.channels != 2) return invalid_data("only mono/stereo supported");

  const std::vector<uint8_t>& cp = s.codec_private;
  // Private data too short for its version leaves flags at 0: no variable blocks, no reservoir,
  // and the LSP curve instead of the exponent VLC.
  uint8_t flags = 0;
  if (version_ == 1) {
    if (cp.size() >= 4) flags = cp[2];
    use_variable_block_len_ = flags & 4;
  } else {
    if (cp.size() >= 6) flags = cp[4];
    use_variable_block_len_ = flags & 4;
    // 0x000D has bit 2 set, which would turn on variable block lengths; this exact value overrides
    // it when at least 8 bytes are present.
    if (cp.size() >= 8 && (cp[4] | (cp[5] << 8)) == 0x000D) use_variable_block_len_ = false;
  }
  use_exp_vlc_ = flags & 1;
  use_bit_reservoir_ = flags & 2;

  // A rate of 0 would divide by zero in every band formula below.
  if (s.sample_rate > 50000 || s.sample_rate == 0 || s.bit_rate == 0)
    return invalid_data("invalid audio params");
  channels_ = s.channels;
  sample_rate_ = s.sample_rate;
  bit_rate_ = s.bit_rate;
  block_align_ = s.block_align;
  const uint32_t sr = sample_rate_;

  if (sr <= 16000)
    frame_len_bits_ = 9;
  else if (sr <= 22050 || (sr <= 32000 && version_ == 1))
    frame_len_bits_ = 10;
  else
    frame_len_bits_ = 11;
  frame_len_ = 1 << frame_len_bits_;

  if (use_variable_block_len_) {
    // The cap keeps the shortest block at 128 samples. With flag bits of 1, 64000 bit/s stereo and
    // 2048-sample frames, m = 2 + 2 = 4 and the cap is 4, so there are five sizes from 2048 down
    // to 128.
    int m = ((flags >> 3) & 3) + 1;
    if (bit_rate_ / static_cast<uint32_t>(channels_) >= 32000) m += 2;
    nb_block_sizes_ = std::min(m, frame_len_bits_ - 7) + 1;
  } else {
    nb_block_sizes_ = 1;
  }

  // Bits per sample and channel; stereo is weighted by 1.6 for most threshold tests. 48000 bit/s
  // stereo at 44100 Hz gives bps = 0.544 and bps1 = 0.871, so noise coding is off and table pair 1
  // is chosen.
  const float bps = static_cast<float>(bit_rate_) / static_cast<float>(channels_ * sr);
  const float bps1 = channels_ == 2 ? bps * 1.6f : bps;
  // Version 2 rounds the rate down to the nearest listed one, so 32000 uses the 22050 rules;
  // version 1 matches exact rates and sends 32000 to the default branch.
  uint32_t rate = sr;
  if (version_ == 2) {
    if (sr >= 44100)
      rate = 44100;
    else if (sr >= 22050)
      rate = 22050;
    else if (sr >= 16000)
      rate = 16000;
    else if (sr >= 11025)
      rate = 11025;
    else if (sr >= 8000)
      rate = 8000;
  }
  {
    // Sizes the bit offset field from the mean frame size in bytes: 2048 * 0.544 / 8 + 0.5 gives
    // 139, log2 is 7, so the result is 9 and decode_one_packet reads 9 + 3 = 12 bits. The limits
    // keep the int conversion defined and make tiny frames count as 1.
    const double v = static_cast<double>(static_cast<float>(frame_len_) * bps * 0.125f) + 0.5;
    const int iv = v > 0 ? static_cast<int>(std::min(v, 2147483647.0)) : 0;
    int log2v = 0;
    for (int x = std::max(iv, 1); x > 1; x >>= 1) ++log2v;
    byte_offset_bits_ = log2v + 2;
  }

  // Noise coding stays on unless a rate branch finds enough bits. Where it stays on, high_freq
  // drops below half the sample rate to mark where the high bands start: 44100 Hz gives 22050 *
  // 0.4 = 8820 Hz.
  use_noise_coding_ = true;
  float high_freq = static_cast<float>(sr) * 0.5f;
  switch (rate) {
    case 44100:
      if (bps1 >= 0.61f)
        use_noise_coding_ = false;
      else
        high_freq *= 0.4f;
      break;
    case 22050:
      if (bps1 >= 1.16f)
        use_noise_coding_ = false;
      else if (bps1 >= 0.72f)
        high_freq *= 0.7f;
      else
        high_freq *= 0.6f;
      break;
    case 16000:
      high_freq *= bps > 0.5f ? 0.5f : 0.3f;
      break;
    case 11025:
      high_freq *= 0.7f;
      break;
    case 8000:
      if (bps <= 0.625f)
        high_freq *= 0.5f;
      else if (bps > 0.75f)
        use_noise_coding_ = false;
      else
        high_freq *= 0.65f;
      break;
    default:
      if (bps >= 0.8f)
        high_freq *= 0.75f;
      else if (bps >= 0.6f)
        high_freq *= 0.6f;
      else
        high_freq *= 0.5f;
      break;
  }
  high_freq_ = high_freq;

  // [SECTION] Bands
  coefs_start_ = version_ == 1 ? 3 : 0;
  // The top 9 percent of the coefficients is left out: 2048 - 184 = 1864, halved for each shorter
  // size.
  const int base_end = frame_len_ - (9 * frame_len_) / 100;
  for (int k = 0; k < nb_block_sizes_; ++k) {
    const int block_len = frame_len_ >> k;
    compute_exponent_bands(k);
    coefs_end_[k] = base_end >> k;
    // Converts high_freq_ to a coefficient index: 4096 * 8820 / 44100 + 0.5 gives 819.
    const double hb =
        static_cast<double>(static_cast<float>(block_len * 2) * high_freq_ / static_cast<float>(sr)) + 0.5;
    high_band_start_[k] = hb > 0 ? static_cast<int>(hb) : 0;
    int count = 0;
    int p = 0;
    for (int j = 0; j < exponent_sizes_[k]; ++j) {
      const int b = exponent_bands_[k][j];
      // Clips each band to the range from high_band_start_ to coefs_end_ and drops those with
      // nothing left. With a start of 819, a band covering 800..839 counts 840 - 819 = 21.
      const int start = std::max(p, high_band_start_[k]);
      const int end = std::min(p + b, coefs_end_[k]);
      if (end > start && count < kHighBandMax)
        exponent_high_bands_[k][count++] = static_cast<uint16_t>(end - start);
      p += b;
    }
    exponent_high_sizes_[k] = count;
  }

  for (int k = 0; k < nb_block_sizes_; ++k) {
    windows_[static_cast<size_t>(k)] = shared_sine_window(frame_len_ >> k).data();
    windows_reversed_[static_cast<size_t>(k)] = shared_sine_window_reversed(frame_len_ >> k).data();
  }
  reset_block_lengths_ = true;

  noise_mult_ = use_noise_coding_ ? (use_exp_vlc_ ? 0.02f : 0.04f) : 0.0f;
  noise_table_ = shared_noise_table(use_noise_coding_ ? (use_exp_vlc_ ? 1 : 2) : 0);

  // [SECTION] Code tables
  if (sr < 32000)
    coef_table_pair_ = 2;
  else if (bps1 < 0.72f)
    coef_table_pair_ = 0;
  else if (bps1 < 1.16f)
    coef_table_pair_ = 1;
  else
    coef_table_pair_ = 2;
  coef_[0] = WMV_TRY(shared_coef_codes(2 * coef_table_pair_));
  coef_[1] = WMV_TRY(shared_coef_codes(2 * coef_table_pair_ + 1));

  for (int k = 0; k < nb_block_sizes_; ++k)
    mdct_.push_back(WMV_TRY(Mdct::create(frame_len_ >> k, 1.0 / 32768.0)));

  if (use_noise_coding_) hgain_vlc_ = WMV_TRY(shared_vlc(kHgainVlc));
  if (use_exp_vlc_) {
    exp_vlc_ = WMV_TRY(shared_vlc(kExpVlc));
  } else {
    lsp_ = &shared_lsp_curve(frame_len_bits_);
  }
  pow_tab_ = shared_pow_table();

  // Initial block state.
  block_len_bits_ = prev_block_len_bits_ = next_block_len_bits_ = frame_len_bits_;
  // The length checks in decode_one_packet stop at kMaxSuperframeSize, so its writes never reach
  // the extra 64 bytes.
  reservoir_.assign(kMaxSuperframeSize + 64, 0);
  start_skip_ = 2 * static_cast<size_t>(frame_len_);
  for (auto& c : ch_) c.max_exponent = 1.0f;
  // The frame count of a packet is a 4-bit field, at most 15, so the resize per packet does not
  // reallocate.
  for (auto& v : packet_out_) v.reserve(static_cast<size_t>(frame_len_) * 16);
  return {};
}

void WmaV1V2Decoder::compute_exponent_bands(int k) {
  const int64_t block_len = frame_len_ >> k;
  const int64_t sr = sample_rate_;
  auto& bands = exponent_bands_[k];
  int count = 0;
  if (version_ == 1) {
    int64_t lpos = 0;
    for (int j = 0; j < 25; ++j) {
      // An edge of f hertz falls at coefficient 2 * block_len * f / sr, rounded. With 2048
      // coefficients at 44100 Hz, the edges 100 and 200 give 9 and 19, so the widths are 9 and 10.
      // Edges that coincide leave a band of width 0 here.
      const int64_t pos = std::min((2 * block_len * kBarkEdges[j] + sr / 2) / sr, block_len);
      bands[count++] = static_cast<uint16_t>(pos - lpos);
      if (pos >= block_len) break;
      lpos = pos;
    }
    exponent_sizes_[k] = count;
    return;
  }
  // a is 0, 1 or 2 for blocks of 128, 256 or 512; the cap on block sizes in setup keeps it from
  // going negative. Entry 0 of a row is the number of widths that follow.
  const int a = frame_len_bits_ - k - 7;
  if (a < 3 && sample_rate_ >= 22050) {
    const auto& table = sample_rate_ >= 44100   ? wma_tables::kExponentBands44100
                        : sample_rate_ >= 32000 ? wma_tables::kExponentBands32000
                                                : wma_tables::kExponentBands22050;
    const auto& row = table[static_cast<size_t>(a)];
    count = row[0];
    for (int j = 0; j < count; ++j) bands[j] = row[static_cast<size_t>(j) + 1];
    exponent_sizes_[k] = count;
    return;
  }
  int64_t lpos = 0;
  for (int j = 0; j < 25; ++j) {
    // Positions are rounded to multiples of 4 and equal ones merged. For 128 coefficients at 16000
    // Hz the 100 Hz edge gives 0 and adds no band; 200 Hz gives 4, the first width.
    const int64_t pos = std::min(4 * ((2 * kBarkEdges[j] * block_len + 2 * sr) / (4 * sr)), block_len);
    if (pos > lpos) bands[count++] = static_cast<uint16_t>(pos - lpos);
    if (pos >= block_len) break;
    lpos = pos;
  }
  exponent_sizes_[k] = count;
}

WmvResult<const WmaV1V2Decoder::CoefCodes*> WmaV1V2Decoder::shared_coef_codes(int table) {
  static std::array<std::once_flag, 6> once;
  static std::array<const WmvResult<CoefCodes>*, 6> built{};
  const auto i = static_cast<size_t>(table);
  std::call_once(once[i], [&] {
    auto make = [&]() -> WmvResult<CoefCodes> {
      const CoefTableRef t = coef_table(table);
      const int n = static_cast<int>(t.codes.size());
      CoefCodes c;
      WMV_TRY(build_vlc(c.vlc, 9, n, VlcTableRef::of(t.lens), VlcTableRef::of(t.codes), {}, 0));
      c.run.assign(static_cast<size_t>(n), 0);
      c.level.assign(static_cast<size_t>(n), 0.0f);
      // Symbols 0 and 1 carry no run and level, so numbering starts at 2. If levels were {3, 2},
      // symbols 2..4 would be level 1 with runs 0..2, and 5..6 level 2 with runs 0..1. The e < n
      // bound keeps a longer list inside the arrays.
      int e = 2;
      for (size_t lv = 0; lv < t.levels.size() && e < n; ++lv) {
        for (int r = 0; r < t.levels[lv] && e < n; ++r, ++e) {
          c.run[static_cast<size_t>(e)] = static_cast<uint16_t>(r);
          c.level[static_cast<size_t>(e)] = static_cast<float>(lv + 1);
        }
      }
      // 512 = 2^9 matches the 9 bits passed to build_vlc. Codes above 1 with a positive length get
      // run and level in one lookup, with bits one larger than the code length; the other entries
      // keep a default Fast.
      for (size_t k = 0; k < 512; ++k) {
        const VlcEntry v = c.vlc.table[k];
        CoefCodes::Fast f;
        if (v.len > 0 && v.code > 1) {
          f.level = c.level[static_cast<size_t>(v.code)];
          f.run = c.run[static_cast<size_t>(v.code)];
          f.len = static_cast<uint8_t>(v.len);
          f.bits = static_cast<uint8_t>(v.len + 1);
        }
        c.fast[k] = f;
      }
      return c;
    };
    built[i] = new WmvResult<CoefCodes>(make());  // never freed: decode threads may outlive exit
  });
  if (!*built[i]) return std::unexpected(built[i]->error());
  return &**built[i];
}

}  // namespace wmv
