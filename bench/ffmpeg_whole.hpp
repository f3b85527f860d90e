// The anchor of the whole-file decode benches: what a player built on FFmpeg's C API
// does to play a file from disk. libavformat reads and splits the file, libavcodec (one
// thread) decodes every video and audio stream, pictures stay in the decoder's planes
// and sound is converted to interleaved float by libswresample -- the forms velk's
// decoders hand out.
//
//   std::uint64_t n = ffmpeg_whole::decode_file(path, {.video = true, .audio = true});
//
// Returns the pictures plus the sample frames decoded, 0 when the file does not open.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <memory>
#include <vector>

namespace ffmpeg_whole {

struct Streams {
  bool video = true;
  bool audio = true;
};

namespace detail {

// One stream's decoder, opened when its first packet comes: a program stream tells its
// streams only as their packets appear.
struct StreamDecoder {
  AVCodecContext* codec = nullptr;
  SwrContext* to_float = nullptr;
  bool failed = false;

  StreamDecoder() = default;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;
  ~StreamDecoder() {
    swr_free(&to_float);
    avcodec_free_context(&codec);
  }

  bool open(const AVStream& stream) {
    const AVCodec* found = avcodec_find_decoder(stream.codecpar->codec_id);
    if (found == nullptr) return false;
    codec = avcodec_alloc_context3(found);
    if (codec == nullptr || avcodec_parameters_to_context(codec, stream.codecpar) < 0) return false;
    codec->thread_count = 1;
    codec->pkt_timebase = stream.time_base;
    return avcodec_open2(codec, found, nullptr) == 0;
  }

  // The frame's samples as interleaved float, in `out`.
  bool convert(AVFrame& frame, std::vector<float>& out) {
    if (to_float == nullptr) {
      if (swr_alloc_set_opts2(&to_float, &frame.ch_layout, AV_SAMPLE_FMT_FLT, frame.sample_rate,
                              &frame.ch_layout, static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                              0, nullptr) < 0 ||
          swr_init(to_float) < 0)
        return false;
    }
    out.resize(static_cast<std::size_t>(frame.nb_samples) *
               static_cast<std::size_t>(frame.ch_layout.nb_channels));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    return swr_convert(to_float, &dst, frame.nb_samples,
                       const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples) >= 0;
  }
};

}  // namespace detail

inline std::uint64_t decode_file(const char* path, Streams wanted) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path, nullptr, nullptr) < 0) return 0;
  std::vector<std::unique_ptr<detail::StreamDecoder>> decoders;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<float> samples;
  std::uint64_t count = 0;
  auto drain = [&](detail::StreamDecoder& d) {
    while (avcodec_receive_frame(d.codec, frame) == 0) {
      if (d.codec->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (d.convert(*frame, samples)) count += static_cast<std::uint64_t>(frame->nb_samples);
      } else {
        ++count;
      }
      av_frame_unref(frame);
    }
  };
  auto wants = [&](const AVStream& s) {
    const AVMediaType type = s.codecpar->codec_type;
    return (type == AVMEDIA_TYPE_VIDEO && wanted.video) || (type == AVMEDIA_TYPE_AUDIO && wanted.audio);
  };
  // The streams left out are not even split into packets, as a careful player asks.
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (!wants(*format->streams[i])) format->streams[i]->discard = AVDISCARD_ALL;
  while (av_read_frame(format, packet) >= 0) {
    const auto index = static_cast<std::size_t>(packet->stream_index);
    if (decoders.size() < format->nb_streams) decoders.resize(format->nb_streams);
    const AVStream& stream = *format->streams[index];
    if (!decoders[index]) {
      decoders[index] = std::make_unique<detail::StreamDecoder>();
      decoders[index]->failed = !wants(stream) || !decoders[index]->open(stream);
    }
    detail::StreamDecoder& d = *decoders[index];
    if (!d.failed && avcodec_send_packet(d.codec, packet) == 0) drain(d);
    av_packet_unref(packet);
  }
  for (auto& d : decoders) {
    if (!d || d->failed) continue;
    avcodec_send_packet(d->codec, nullptr);
    drain(*d);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  decoders.clear();
  avformat_close_input(&format);
  return count;
}

}  // namespace ffmpeg_whole
