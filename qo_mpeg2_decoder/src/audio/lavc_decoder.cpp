// MPEG audio frame decoding over FFmpeg's libavcodec (decoders mp1, mp2, mp3).
#include <algorithm>
#include <bit>
#include <cstring>

#include "audio/mpa.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace qo_mpeg2 {
namespace {

// Adapts libavcodec's MPEG audio decoders to the MpaFrameDecoder interface. A decoder is built and
// opened by create, then fed one whole audio frame per decode call, which returns only a
// description of the result. The samples stay in frame_ until copy_interleaved turns them into
// interleaved floats, so that call belongs after a successful decode and before the next one.
// Failures carry libavcodec's error text, and damaged input is told apart from decoder failures so
// that the caller can skip it.
std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof(buf));
  return buf;
}

class LavcMpaDecoder final : public MpaFrameDecoder {
 public:
  // The FFmpeg free functions accept null pointers, so an object that create gave up on halfway is
  // released here too.
  ~LavcMpaDecoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  static std::expected<std::unique_ptr<MpaFrameDecoder>, std::string> create(int layer) {
    // Any layer other than 1 or 2 selects MP3; parse_mpa_header yields only 1 to 3.
    const AVCodecID id = layer == 1 ? AV_CODEC_ID_MP1 : layer == 2 ? AV_CODEC_ID_MP2 : AV_CODEC_ID_MP3;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return std::unexpected("no decoder for MPEG audio layer " + std::to_string(layer));
    // The constructor is private, so make_unique cannot be used. From here on, each early return
    // frees what was already allocated.
    auto d = std::unique_ptr<LavcMpaDecoder>(new LavcMpaDecoder());
    d->ctx_ = avcodec_alloc_context3(codec);
    d->packet_ = av_packet_alloc();
    d->frame_ = av_frame_alloc();
    if (!d->ctx_ || !d->packet_ || !d->frame_) return std::unexpected(std::string("out of memory"));
    if (const int err = avcodec_open2(d->ctx_, codec, nullptr); err < 0)
      return std::unexpected(av_error_text(err));
    return d;
  }

  std::expected<MpaBlock, MpaFailure> decode(std::span<const std::uint8_t> frame) override {
    buffer_.assign(frame.begin(), frame.end());
    // libavcodec may read past the end of a packet, so the copy carries zeroed padding that
    // packet_->size leaves out.
    buffer_.resize(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = buffer_.data();
    packet_->size = static_cast<int>(frame.size());
    packet_->pts = 0;
    packet_->duration = 0;
    packet_->stream_index = 0;
    // Drops the previous block first. If this decode fails, copy_interleaved then sees zero
    // channels and writes nothing.
    av_frame_unref(frame_);
    int err = avcodec_send_packet(ctx_, packet_);
    if (err < 0) return std::unexpected(MpaFailure{err == AVERROR_INVALIDDATA, av_error_text(err)});
    err = avcodec_receive_frame(ctx_, frame_);
    // The packet was accepted but gave no samples. Marking this as a data error makes the caller
    // skip the frame and go on.
    if (err == AVERROR(EAGAIN)) return std::unexpected(MpaFailure{true, "no samples"});
    if (err < 0) return std::unexpected(MpaFailure{err == AVERROR_INVALIDDATA, av_error_text(err)});
    MpaBlock b;
    b.sample_rate = static_cast<std::uint32_t>(frame_->sample_rate);
    const int channels = frame_->ch_layout.nb_channels;
    // Only a native-order layout holds a speaker mask. For others the lowest bits stand in, one
    // per channel: 2 channels give binary 11.
    b.channel_mask = frame_->ch_layout.order == AV_CHANNEL_ORDER_NATIVE
                         ? frame_->ch_layout.u.mask
                         : ((std::uint64_t{1} << channels) - 1);
    // MpegAudioStep gets its channel count by counting the mask's bits, so the two must agree or
    // its sample buffer would have the wrong size.
    if (std::popcount(b.channel_mask) != channels) b.channel_mask = (std::uint64_t{1} << channels) - 1;
    b.frames = static_cast<std::size_t>(frame_->nb_samples);
    return b;
  }

  void copy_interleaved(std::span<float> out) const override {
    const auto channels = static_cast<std::size_t>(frame_->ch_layout.nb_channels);
    const auto fmt = static_cast<AVSampleFormat>(frame_->format);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    // Limits the copy to whole sample frames that fit: 1152 stereo frames into 2303 floats copies
    // 1151.
    const std::size_t frames =
        channels == 0 ? 0 : std::min(static_cast<std::size_t>(frame_->nb_samples), out.size() / channels);
    // Taking the packed form of the format lets one case serve both the planar and the interleaved
    // variant.
    switch (av_get_packed_sample_fmt(fmt)) {
      case AV_SAMPLE_FMT_FLT:
        return interleave<float>(out, frames, channels, planar, [](float v) { return v; });
      case AV_SAMPLE_FMT_S16:
        return interleave<std::int16_t>(out, frames, channels, planar,
                                        [](std::int16_t v) { return static_cast<float>(v) / 32768.0f; });
      case AV_SAMPLE_FMT_S32:
        return interleave<std::int32_t>(out, frames, channels, planar,
                                        [](std::int32_t v) { return static_cast<float>(v) / 2147483648.0f; });
      default:
        // Samples in any other format come out as silence of the same length.
        std::fill_n(out.begin(), frames * channels, 0.0f);
    }
  }

 private:
  LavcMpaDecoder() = default;

  // The frame's samples, read as T from its planes (one a channel) or its
  // single interleaved plane, into `out` as floats.
  template <typename T, typename ToFloat>
  void interleave(std::span<float> out, std::size_t frames, std::size_t channels, bool planar,
                  ToFloat to_float) const {
    for (std::size_t c = 0; c < channels; ++c) {
      // In stereo, sample 2 of channel 1 is element 2 of plane 1 when planar, or element 1 + 2 * 2
      // = 5 of plane 0 when interleaved; both land in out[5].
      const std::uint8_t* plane = frame_->extended_data[planar ? c : 0];
      const std::size_t step = planar ? 1 : channels;
      const std::size_t first = planar ? 0 : c;
      for (std::size_t i = 0; i < frames; ++i) {
        T v;
        // memcpy reads a T from raw bytes without alignment or aliasing trouble.
        std::memcpy(&v, plane + (first + i * step) * sizeof(T), sizeof(T));
        out[i * channels + c] = to_float(v);
      }
    }
  }
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Holds the last decoded block between decode and copy_interleaved.
  AVFrame* frame_ = nullptr;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::expected<std::unique_ptr<MpaFrameDecoder>, std::string> create_lavc_mpa_decoder(int layer) {
  return LavcMpaDecoder::create(layer);
}

}  // namespace qo_mpeg2
