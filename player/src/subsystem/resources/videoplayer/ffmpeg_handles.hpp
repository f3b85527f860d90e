// Owning handles for the FFmpeg objects the MP4 movie path uses, and FFmpeg's
// error codes as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "utils/error.hpp"
#include "utils/ffmpeg_log.hpp"

namespace velk::ffmpeg {

struct FormatCloser {
  // FFmpeg frees through a pointer to the pointer and nulls it; here that nulls only the
  // parameter, which is enough because unique_ptr drops its own copy.
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

inline std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Opens the file and reads its stream information.
inline Result<FormatPtr> open_input(const std::string& path) {
  route_ffmpeg_log();
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  // A failed open has already freed the context and left raw null, so there is nothing to release
  // on this path.
  if (rc < 0) return fail(ErrorKind::InvalidData, "libavformat open: {}", error_text(rc));
  // Owned from here on, so a failure to read the stream information below closes the input too.
  FormatPtr format(raw);
  rc = avformat_find_stream_info(format.get(), nullptr);
  if (rc < 0) return fail(ErrorKind::InvalidData, "libavformat stream info: {}", error_text(rc));
  return format;
}

// Whether the file ends before the last byte its sample index points at: a
// file cut short, whose reads fail at the cut.
inline bool index_runs_past_end(const AVFormatContext& format) {
  if (format.pb == nullptr) return false;
  const std::int64_t size = avio_size(format.pb);
  // A negative size is an error code, as from input that cannot tell its length; without a size
  // nothing can be called cut short.
  if (size < 0) return false;
  for (unsigned s = 0; s < format.nb_streams; ++s) {
    AVStream* stream = format.streams[s];
    const int entries = avformat_index_get_entries_count(stream);
    // Goes through the entries of every stream, since the one reaching furthest may be in any of
    // them. A stream without an index adds nothing, so a file with no entries gives false.
    for (int i = 0; i < entries; ++i) {
      const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
      // An entry may end exactly at the file's end: in a file of 1000 bytes, position 900 with
      // size 100 passes, while size 101 gives true.
      if (entry != nullptr && entry->pos + entry->size > size) return true;
    }
  }
  return false;
}

// A decoder for the stream, opened with its parameters.
inline Result<CodecPtr> open_decoder(const AVStream& stream, int threads) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (codec == nullptr)
    return fail(ErrorKind::Unsupported, "libavcodec: no decoder for {}",
                avcodec_get_name(stream.codecpar->codec_id));
  // The handle owns the context before it is set up, so each early return below frees it.
  CodecPtr context(avcodec_alloc_context3(codec));
  if (!context) return fail(ErrorKind::OutOfMemory, "libavcodec: no decoder context");
  // Copies the stream's parameters, codec extradata included, into the context; the decoder reads
  // them when it is opened, so this has to come before avcodec_open2.
  int rc = avcodec_parameters_to_context(context.get(), stream.codecpar);
  if (rc < 0) return fail(ErrorKind::InvalidData, "libavcodec parameters: {}", error_text(rc));
  // Has effect only when set before the open. With 0, libavcodec picks the number of threads
  // itself.
  context->thread_count = threads;
  // Tells the decoder the unit of the packets' timestamps, which it cannot learn from the packets
  // themselves.
  context->pkt_timebase = stream.time_base;
  rc = avcodec_open2(context.get(), codec, nullptr);
  if (rc < 0) return fail(ErrorKind::InvalidData, "libavcodec open: {}", error_text(rc));
  return context;
}

}  // namespace velk::ffmpeg
