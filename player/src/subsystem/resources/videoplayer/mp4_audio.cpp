// The whole-clip sound of an MP4 movie, decoded with libavcodec and resampled
// to interleaved 16-bit samples by libswresample.
#include "subsystem/resources/videoplayer/ffmpeg_handles.hpp"
#include "subsystem/resources/videoplayer/movie_audio.hpp"
#include "utils/error.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";

// The caller sends packets to codec, drain takes the frames out, and convert appends their samples
// to one growing buffer. channels must be set before the first convert, because it sizes that
// buffer.
struct ClipDecoder {
  ffmpeg::CodecPtr codec;
  ffmpeg::SwrPtr swr;
  ffmpeg::FramePtr frame{av_frame_alloc()};
  std::vector<std::int16_t> samples;
  int channels = 0;

  // Converts every frame the decoder has ready.
  Result<void> drain() {
    for (;;) {
      int rc = avcodec_receive_frame(codec.get(), frame.get());
      // EAGAIN means the codec wants another packet, and EOF that it has been flushed, so both end
      // the drain without an error.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return fail(ErrorKind::InvalidData, "libavcodec decode: {}", ffmpeg::error_text(rc));
      VELK_TRY_VOID(convert(*frame));
      av_frame_unref(frame.get());
    }
  }

  Result<void> convert(const AVFrame& decoded) {
    // Made from the first decoded frame and reused for later ones. Layout and rate are the same on
    // both sides, so only the sample format changes.
    if (!swr) {
      SwrContext* raw = nullptr;
      // The layout is only read; the C API takes it without const.
      auto* layout = const_cast<AVChannelLayout*>(&decoded.ch_layout);
      int rc = swr_alloc_set_opts2(&raw, layout, AV_SAMPLE_FMT_S16, decoded.sample_rate, layout,
                                   AVSampleFormat(decoded.format), decoded.sample_rate, 0, nullptr);
      // Owned before the checks, so a context that fails swr_init is released too.
      swr.reset(raw);
      if (rc < 0 || swr_init(swr.get()) < 0)
        return fail(ErrorKind::Unsupported, "libswresample: no conversion");
    }
    int capacity = swr_get_out_samples(swr.get(), decoded.nb_samples);
    if (capacity <= 0) return {};
    std::size_t at = samples.size();
    // The capacity is an upper bound per channel: 1024 in stereo grows the buffer by 2048 values.
    // The resize after the conversion cuts it back to what was written.
    samples.resize(at + std::size_t(capacity) * std::size_t(channels));
    auto* out = reinterpret_cast<std::uint8_t*>(samples.data() + at);
    int n = swr_convert(swr.get(), &out, capacity, const_cast<const std::uint8_t**>(decoded.extended_data),
                        decoded.nb_samples);
    if (n < 0) return fail(ErrorKind::InvalidData, "libswresample: {}", ffmpeg::error_text(n));
    samples.resize(at + std::size_t(n) * std::size_t(channels));
    return {};
  }
};

}  // namespace

// Decodes the whole track on the caller's thread before it returns. A decode error drops even the
// samples gathered so far, while a file cut short keeps them.
WavClip decode_mp4_audio_clip(const std::filesystem::path& path) {
  auto format = ffmpeg::open_input(path.string());
  if (!format) {
    VELK_WARN_REPEATED(kTarget, "Movie audio decode failed: {:#}", format.error());
    return nullptr;
  }
  int index = -1;
  for (unsigned i = 0; i < (*format)->nb_streams; ++i) {
    const AVCodecParameters& par = *(*format)->streams[i]->codecpar;
    if (par.codec_type == AVMEDIA_TYPE_AUDIO && par.sample_rate > 0 && par.ch_layout.nb_channels > 0) {
      index = int(i);
      break;
    }
  }
  if (index < 0) {
    VELK_WARN_REPEATED(kTarget, "Movie audio: no decodable audio track: {}", path.string());
    return nullptr;
  }
  const AVStream& stream = *(*format)->streams[index];
  ClipDecoder clip;
  clip.channels = stream.codecpar->ch_layout.nb_channels;
  auto codec = ffmpeg::open_decoder(stream, 1);
  if (!codec || !clip.frame) {
    VELK_WARN_REPEATED(kTarget, "Movie audio decode failed: {:#}", codec ? Error("no frame") : codec.error());
    return nullptr;
  }
  clip.codec = std::move(*codec);
  ffmpeg::PacketPtr packet(av_packet_alloc());
  auto decoded = [&]() -> Result<void> {
    for (;;) {
      int rc = av_read_frame(format->get(), packet.get());
      // A file cut short keeps the sound up to the cut (the picture thread warns).
      if (rc == AVERROR_EOF || rc == AVERROR(EIO) || (rc < 0 && ffmpeg::index_runs_past_end(**format))) break;
      if (rc < 0) return fail(ErrorKind::Io, "libavformat read: {}", ffmpeg::error_text(rc));
      bool ours = packet->stream_index == index;
      if (ours) rc = avcodec_send_packet(clip.codec.get(), packet.get());
      // Released before rc is examined, so neither the skip nor the failure below leaves packet
      // data held. For another track's packet, rc is still the read's result.
      av_packet_unref(packet.get());
      if (!ours || rc == AVERROR_INVALIDDATA) continue;  // a damaged packet is dropped
      if (rc < 0) return fail(ErrorKind::InvalidData, "libavcodec decode: {}", ffmpeg::error_text(rc));
      // Emptying the decoder after each packet leaves it ready to accept the next one.
      VELK_TRY_VOID(clip.drain());
    }
    // A null packet starts the flush, and the last drain collects the frames the decoder was still
    // holding.
    avcodec_send_packet(clip.codec.get(), nullptr);
    return clip.drain();
  }();
  if (!decoded) {
    VELK_WARN_REPEATED(kTarget, "Movie audio decode failed: {:#}", decoded.error());
    return nullptr;
  }
  if (clip.samples.empty()) {
    VELK_WARN_REPEATED(kTarget, "Movie audio: no decodable audio track: {}", path.string());
    return nullptr;
  }
  return std::make_shared<const std::vector<std::uint8_t>>(build_wav_clip(
      clip.samples, static_cast<std::uint16_t>(clip.channels), std::uint32_t(stream.codecpar->sample_rate)));
}

}  // namespace velk
