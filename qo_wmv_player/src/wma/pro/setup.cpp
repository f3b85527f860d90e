// WMA Pro decoder set-up: builds what stays fixed for a stream — the configuration, one
// inverse MDCT and one sine window per block length (64 .. 8192), the seven code books
// and the per-channel states.
#include <cmath>

#include "asf/asf_demuxer.hpp"
#include "wma/pro/decoder.hpp"
#include "wma/pro/tables.hpp"

namespace wmv {
namespace {

// Root width, symbol offset.
template <std::size_t N>
WmvResult<WmaVlc> build_codebook(const std::array<std::int8_t, N>& lens,
                                 const std::array<std::uint16_t, N>& syms, int root_bits, int offset) {
  WmaVlc vlc;
  WMV_TRY(build_vlc_from_lengths(vlc, root_bits, int(N), VlcTableRef::of<std::int8_t>(lens),
                                 VlcTableRef::of<std::uint16_t>(syms), offset, 0));
  return vlc;
}

}  // namespace

WmvResult<WmaProDecoder> WmaProDecoder::create(const AsfAudioStream& stream) {
  return create(WmaProStreamParams{stream.format_tag, stream.channels, stream.block_align, stream.sample_rate,
                                   stream.codec_private});
}

WmvResult<WmaProDecoder> WmaProDecoder::create(const WmaProStreamParams& stream) {
  WmaProDecoder d;
  d.config_ = WMV_TRY(parse_wmapro_config(stream));

  const double sample_scale = std::ldexp(1.0, 1 - int(d.config_.bits_per_sample));
  for (unsigned l = kWmaProMinLog2Block; l <= kWmaProMaxLog2Block; ++l) {
    const double scale = std::ldexp(1.0, 1 - int(l)) * sample_scale;
    d.mdcts_.push_back(WMV_TRY(Mdct::create(1 << l, scale)));
    d.windows_.push_back(&shared_sine_window_double(1 << l));
  }
  // The code books are the same for every stream: built once per process, never freed (a
  // decode thread may still run while the process exits).
  static const WmvResult<WmaProCodebooks>* books = new WmvResult<WmaProCodebooks>(build_codebooks());
  if (!*books) return std::unexpected(books->error());
  d.books_ = &**books;
  d.channels_ = alloc_channel_states(d.config_.samples_per_frame, d.config_.num_channels);
  d.groups_.reserve(d.config_.num_channels);
  d.work_.assign(1u << kWmaProMaxLog2Block, 0.0f);
  return d;
}

std::vector<WmaProChannel> WmaProDecoder::alloc_channel_states(unsigned samples_per_frame,
                                                               unsigned num_channels) {
  std::vector<WmaProChannel> channels(num_channels);
  for (WmaProChannel& ch : channels) ch.prev_block_len = samples_per_frame;
  return channels;
}

WmvResult<WmaProCodebooks> WmaProDecoder::build_codebooks() {
  using namespace wmapro_tables;
  WmaProCodebooks b;
  b.scale = WMV_TRY(build_codebook(kScaleLens, kScaleSyms, 8, -60));
  b.scale_rl = WMV_TRY(build_codebook(kScaleRlLens, kScaleRlSyms, 9, 0));
  b.coef0 = WMV_TRY(build_codebook(kCoef0Lens, kCoef0Syms, 9, 0));
  b.coef1 = WMV_TRY(build_codebook(kCoef1Lens, kCoef1Syms, 9, 0));
  b.vec4 = WMV_TRY(build_codebook(kVec4Lens, kVec4Syms, 9, -1));
  b.vec2 = WMV_TRY(build_codebook(kVec2Lens, kVec2Syms, 9, -1));
  b.vec1 = WMV_TRY(build_codebook(kVec1Lens, kVec1Syms, 9, 0));
  return b;
}

}  // namespace wmv
