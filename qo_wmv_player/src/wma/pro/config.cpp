// WMA Pro stream configuration: codec-private parsing, frame/subframe sizes and the
// per-block-size scale-factor band, resampling and LFE cutoff tables.
#include "wma/pro/config.hpp"

#include <bit>
#include <string>

namespace wmv {
namespace {

std::string hex(std::uint32_t value) {
  // The do-while emits a digit even for zero, which gives "0" instead of an empty string.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// Or-ing in 1 maps zero to 0; without it countl_zero would return 32 and the result would wrap.
unsigned floor_log2(std::uint32_t value) { return 31 - std::countl_zero(value | 1u); }

// The caller must ensure that at + 3 is inside the span.
std::uint32_t read_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// Base frame length (log2) by sample rate, then the decode-flags adjustment.
WmvResult<unsigned> frame_len_bits_for(std::uint32_t sample_rate, std::uint8_t decode_flags) {
  unsigned bits = sample_rate <= 16000   ? 9
                  : sample_rate <= 22050 ? 10
                  : sample_rate <= 48000 ? 11
                  : sample_rate <= 96000 ? 12
                                         : 13;
  // Bits 1 and 2 adjust the base: at 44100 Hz the base 11 becomes 12, 10 or 9 for the values 2, 4
  // and 6.
  switch (decode_flags & 6) {
    case 2:
      ++bits;
      break;
    case 4:
      --bits;
      break;
    case 6:
      bits -= 2;
      break;
    default:
      break;
  }
  // Only a rate above 96000 Hz with the increment gets here, as 14 bits.
  if (bits > kWmaProMaxLog2Block) return unsupported("WMA Pro " + std::to_string(bits) + "-bit frame size");
  return bits;
}

// Scale-factor band start offsets of one block length; returns the band count.
unsigned build_band_offsets(unsigned block_len, std::uint32_t sample_rate,
                            std::array<std::uint16_t, kWmaProBandOffsets>& offsets) {
  offsets[0] = 0;
  unsigned count = 1;
  for (std::uint16_t edge : kWmaProBandEdgesHz) {
    if (offsets[count - 1] >= block_len) break;
    // Adding 2 and clearing the low two bits rounds to a multiple of 4. For 2048 samples at 44100
    // Hz, the 100 Hz edge gives 9 + 2 = 11, hence 8.
    const std::uint64_t raw = (2ull * block_len * edge) / sample_rate + 2;
    const unsigned offset = unsigned(raw & ~std::uint64_t{3});
    // Edges that round onto the previous offset are dropped, so bands are never empty and short
    // blocks get fewer: 128 samples at 44100 Hz lose the first three edges.
    if (offset > offsets[count - 1]) offsets[count++] = std::uint16_t(offset > 0xFFFF ? 0xFFFF : offset);
    if (offset >= block_len) break;
  }
  // The last offset is pulled to the block length, whether it overshot or the edges ran out before
  // it. If no edge was kept, this overwrites offsets[0] and the count is 0, which the caller
  // refuses.
  offsets[count - 1] = std::uint16_t(block_len);
  return count - 1;
}

void build_band_resample(WmaProConfig& c) {
  for (unsigned i = 0; i < c.num_block_sizes; ++i) {
    for (unsigned b = 0; b < c.num_bands[i]; ++b) {
      // Shifting by the block-size index puts centres and offsets of all sizes on the full-frame
      // scale. Band 8..12 of half-length blocks has its centre at (19 << 1) >> 1 = 19.
      const unsigned centre = ((unsigned(c.band_offsets[i][b]) + c.band_offsets[i][b + 1] - 1) << i) >> 1;
      for (unsigned x = 0; x < c.num_block_sizes; ++x) {
        unsigned v = 0;
        while (v < kWmaProMaxBands && (unsigned(c.band_offsets[x][v + 1]) << x) < centre) ++v;
        // The search ends inside the real bands, because the last offset of size x, scaled up, is
        // the whole frame length and lies beyond any centre.
        c.band_resample[i][x][b] = std::uint8_t(v);
      }
    }
  }
}

}  // namespace

WmvResult<WmaProConfig> parse_wmapro_config(const WmaProStreamParams& stream) {
  if (stream.format_tag != kWmaProFormatTag)
    return unsupported("WMA Pro decoder requires format tag 0x0162, got 0x" + hex(stream.format_tag));
  if (stream.block_align == 0) return invalid_data("WMA Pro block_align is zero");
  const auto& extra = stream.codec_private;
  // This check must precede the fixed-position reads below, which go up to byte 14.
  if (extra.size() < 18)
    return invalid_data("WMA Pro extradata too short: " + std::to_string(extra.size()) + " < 18");
  // Every size below divides by the rate; a zero rate cannot describe a stream.
  if (stream.sample_rate == 0) return invalid_data("WMA Pro sample rate is zero");

  WmaProConfig c;
  c.bits_per_sample = unsigned(extra[0]) | unsigned(extra[1]) << 8;
  if (c.bits_per_sample < 1 || c.bits_per_sample > 32)
    return unsupported("WMA Pro bits per sample " + std::to_string(c.bits_per_sample));
  c.channel_mask = read_le32(extra, 2);
  c.decode_flags = extra[14];

  const unsigned mask_channels = unsigned(std::popcount(c.channel_mask));
  // A nonzero mask decides the channel count, and may name fewer channels than the stream declares
  // but not more. A zero mask falls back to the stream's count.
  c.num_channels = c.channel_mask != 0 ? mask_channels : stream.channels;
  if (c.num_channels < 1 || c.num_channels > kWmaProMaxChannels ||
      (c.channel_mask != 0 && mask_channels > stream.channels)) {
    return invalid_data("WMA Pro channel layout: stream=" + std::to_string(stream.channels) + ", mask=0x" +
                        hex(c.channel_mask));
  }

  c.frame_len_bits = WMV_TRY(frame_len_bits_for(stream.sample_rate, c.decode_flags));
  c.log2_max_subframes = (c.decode_flags >> 3) & 7;
  // The three-bit field can hold 6 or 7, but 5 already means 32 subframes, the size of the
  // per-channel subframe arrays.
  if (c.log2_max_subframes > 5) return invalid_data("WMA Pro too many subframes");
  c.samples_per_frame = 1u << c.frame_len_bits;
  c.min_subframe_len = c.samples_per_frame >> c.log2_max_subframes;
  if (c.min_subframe_len < 64) return invalid_data("WMA Pro subframe too small");

  c.block_align = stream.block_align;
  c.sample_rate = stream.sample_rate;
  c.len_prefix = (c.decode_flags & 0x40) != 0;
  c.drc_present = (c.decode_flags & 0x80) != 0;
  // Wide enough for any bit count up to a whole packet: 4096 bytes are 32768 bits and get a 16-bit
  // field.
  c.frame_size_bits = floor_log2(stream.block_align) + 4;
  c.max_subframes = 1u << c.log2_max_subframes;
  // Gives 1 bit for s up to 1, 2 bits for 2 and 3, and 3 bits for 4 and 5, enough to code every
  // shift from 0 to s.
  c.subframe_len_bits = floor_log2(c.log2_max_subframes > 1 ? c.log2_max_subframes : 1) + 1;
  c.num_block_sizes = c.log2_max_subframes + 1;
  // For these two values decode_tile_header reads a flag first, then one bit less for the shift,
  // so the codes cover exactly 0..s.
  c.max_subframe_len_bit = c.log2_max_subframes == 2 || c.log2_max_subframes == 4;

  for (unsigned i = 0; i < c.num_block_sizes; ++i) {
    c.num_bands[i] = build_band_offsets(c.samples_per_frame >> i, c.sample_rate, c.band_offsets[i]);
    if (c.num_bands[i] == 0) return invalid_data("WMA Pro scale-factor bands invalid");
  }
  // Compares every pair of block sizes, so all band offsets must be final by now.
  build_band_resample(c);

  for (unsigned i = 0; i < c.num_block_sizes; ++i) {
    const std::uint64_t block_len = c.samples_per_frame >> i;
    // Rounds the 440 Hz position to a coefficient and adds one: 2048 samples at 44100 Hz give
    // 20.43, hence 21. The clamps then keep at least 4 coefficients and at most the block.
    std::uint64_t cutoff = (440 * block_len + 3 * std::uint64_t(c.sample_rate >> 1) - 1) / c.sample_rate;
    if (cutoff < 4) cutoff = 4;
    if (cutoff > block_len) cutoff = block_len;
    c.subwoofer_cutoffs[i] = unsigned(cutoff);
  }

  // Channels are numbered in mask-bit order, so the index is the count of lower bits set: mask
  // 0x3F gives 3, mask 0x0C gives 1.
  if (c.channel_mask & 0x08) c.lfe_channel = unsigned(std::popcount(c.channel_mask & 0x07));
  return c;
}

}  // namespace wmv
