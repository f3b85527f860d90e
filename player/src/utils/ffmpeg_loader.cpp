// FFmpeg's libraries, loaded when velk first calls into them.
//
// velk is not linked with FFmpeg: the functions it calls are defined here, each
// one a thin forward to the library's own, found with dlopen/dlsym at its
// first call. Linked directly, FFmpeg and the dozens of libraries its builds
// pull in (codecs, TLS, XML, fonts...) were mapped and relocated at every
// start, about 20 MiB of memory and some milliseconds, even for a game that
// never plays a sound or a movie. The headers are FFmpeg's own, so every
// definition here is checked against its declaration, and the library names
// carry the major versions those headers were written for.
//
// A library that cannot be loaded is reported once; its functions then fail
// as FFmpeg's do (an AVERROR, a null pointer), so sounds and movies fail to
// open and the game goes on.
//
// av_log_set_callback is kept until libavutil is loaded, so routing FFmpeg's
// messages at start-up loads nothing. av_log (variadic) goes through av_vlog.
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "utils/ffmpeg_loader.hpp"
#include "utils/logger.hpp"

namespace velk::ffmpeg_loader {
namespace {

constexpr const char* kLogTarget = "velk::ffmpeg";

enum Lib : int { kAvutil, kAvcodec, kAvformat, kSwresample, kSwscale, kLibCount };

#define VELK_FF_SONAME(name, major) "lib" #name ".so." AV_STRINGIFY(major)
constexpr const char* kSonames[kLibCount] = {
    VELK_FF_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
    VELK_FF_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
    VELK_FF_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR),
    VELK_FF_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR),
    VELK_FF_SONAME(swscale, LIBSWSCALE_VERSION_MAJOR),
};
#undef VELK_FF_SONAME

using LogCallback = void (*)(void*, int, const char*, va_list);

class Loader {
 public:
  static Loader& instance() {
    static Loader loader;
    return loader;
  }

  // The library, loaded now if it is not yet; null when it cannot be.
  void* library(Lib lib) {
    std::lock_guard lock(mutex_);
    return load(lib);
  }

  void set_log_callback(LogCallback callback) {
    std::lock_guard lock(mutex_);
    log_callback_ = callback;
    // A program that links libavutil itself has it loaded already.
    if (handles_[kAvutil] == nullptr) {
      if (void* loaded = dlopen(kSonames[kAvutil], RTLD_NOW | RTLD_NOLOAD)) {
        handles_[kAvutil] = loaded;
        tried_[kAvutil] = true;
      }
    }
    if (handles_[kAvutil] != nullptr) apply_log_callback();
  }

 private:
  void* load(Lib lib) {
    if (tried_[lib]) return handles_[lib];
    tried_[lib] = true;
    handles_[lib] = dlopen(kSonames[lib], RTLD_NOW | RTLD_LOCAL);
    if (handles_[lib] == nullptr) {
      const char* why = dlerror();
      VELK_ERROR(kLogTarget, "FFmpeg library {} could not be loaded: {}", kSonames[lib],
                 why != nullptr ? why : "unknown error");
      return nullptr;
    }
    // Every FFmpeg library logs through libavutil: the callback goes in
    // before any of them runs.
    if (lib != kAvutil) load(kAvutil);
    if (lib == kAvutil) apply_log_callback();
    return handles_[lib];
  }

  void apply_log_callback() {
    if (log_callback_ == nullptr) return;
    using Set = void (*)(LogCallback);
    if (auto set = reinterpret_cast<Set>(dlsym(handles_[kAvutil], "av_log_set_callback"))) set(log_callback_);
  }

  std::mutex mutex_;
  void* handles_[kLibCount] = {};
  bool tried_[kLibCount] = {};
  LogCallback log_callback_ = nullptr;
};

// The library's function `name`, found once; null when it is missing.
template <typename Fn>
Fn resolve(Lib lib, const char* name) {
  void* handle = Loader::instance().library(lib);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) VELK_ERROR(kLogTarget, "FFmpeg function {} is missing from {}", name, kSonames[lib]);
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace
}  // namespace velk::ffmpeg_loader

void velk::load_ffmpeg_libraries() {
  using namespace velk::ffmpeg_loader;
  for (Lib lib : {kAvutil, kAvcodec, kAvformat, kSwresample, kSwscale}) Loader::instance().library(lib);
}

// Each forward: the function's own parameter list, the arguments passed on,
// and what it answers when its library is missing.
#define VELK_FF_FORWARD(lib, ret, name, params, args, fallback)                                              \
  ret name params {                                                                                          \
    static const auto fn = velk::ffmpeg_loader::resolve<decltype(&::name)>(velk::ffmpeg_loader::lib, #name); \
    if (fn == nullptr) return fallback;                                                                      \
    return fn args;                                                                                          \
  }
#define VELK_FF_FORWARD_VOID(lib, name, params, args)                                                        \
  void name params {                                                                                         \
    static const auto fn = velk::ffmpeg_loader::resolve<decltype(&::name)>(velk::ffmpeg_loader::lib, #name); \
    if (fn != nullptr) fn args;                                                                              \
  }

extern "C" {

// [SECTION] libavutil

void av_log_set_callback(void (*callback)(void*, int, const char*, va_list)) {
  velk::ffmpeg_loader::Loader::instance().set_log_callback(callback);
}

void av_log(void* avcl, int level, const char* fmt, ...) {
  static const auto vlog =
      velk::ffmpeg_loader::resolve<decltype(&::av_vlog)>(velk::ffmpeg_loader::kAvutil, "av_vlog");
  if (vlog == nullptr) return;
  va_list args;
  va_start(args, fmt);
  vlog(avcl, level, fmt, args);
  va_end(args);
}

VELK_FF_FORWARD_VOID(kAvutil, av_channel_layout_default, (AVChannelLayout * ch_layout, int nb_channels),
                     (ch_layout, nb_channels))
VELK_FF_FORWARD_VOID(kAvutil, av_channel_layout_uninit, (AVChannelLayout * channel_layout), (channel_layout))
VELK_FF_FORWARD(kAvutil, AVFrame*, av_frame_alloc, (void), (), nullptr)
VELK_FF_FORWARD_VOID(kAvutil, av_frame_free, (AVFrame * *frame), (frame))
VELK_FF_FORWARD_VOID(kAvutil, av_frame_unref, (AVFrame * frame), (frame))
VELK_FF_FORWARD_VOID(kAvutil, av_free, (void* ptr), (ptr))
VELK_FF_FORWARD_VOID(kAvutil, av_freep, (void* ptr), (ptr))
VELK_FF_FORWARD(kAvutil, enum AVSampleFormat, av_get_packed_sample_fmt, (enum AVSampleFormat sample_fmt),
                (sample_fmt), AV_SAMPLE_FMT_NONE)
VELK_FF_FORWARD(kAvutil, void*, av_malloc, (size_t size), (size), nullptr)
VELK_FF_FORWARD(kAvutil, int, av_opt_set_int, (void* obj, const char* name, int64_t val, int search_flags),
                (obj, name, val, search_flags), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvutil, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq), 0)
VELK_FF_FORWARD(kAvutil, int, av_sample_fmt_is_planar, (enum AVSampleFormat sample_fmt), (sample_fmt), 0)
VELK_FF_FORWARD(kAvutil, int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size),
                (errnum, errbuf, errbuf_size), -1)

// [SECTION] libavcodec

VELK_FF_FORWARD(kAvcodec, AVPacket*, av_packet_alloc, (void), (), nullptr)
VELK_FF_FORWARD_VOID(kAvcodec, av_packet_free, (AVPacket * *pkt), (pkt))
VELK_FF_FORWARD_VOID(kAvcodec, av_packet_unref, (AVPacket * pkt), (pkt))
VELK_FF_FORWARD(kAvcodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec), nullptr)
VELK_FF_FORWARD(kAvcodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id), nullptr)
VELK_FF_FORWARD_VOID(kAvcodec, avcodec_flush_buffers, (AVCodecContext * avctx), (avctx))
VELK_FF_FORWARD_VOID(kAvcodec, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
VELK_FF_FORWARD(kAvcodec, const char*, avcodec_get_name, (enum AVCodecID id), (id), "unknown_codec")
VELK_FF_FORWARD(kAvcodec, int, avcodec_open2,
                (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
                (avctx, codec, options), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvcodec, int, avcodec_parameters_to_context,
                (AVCodecContext * codec, const AVCodecParameters* par), (codec, par), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvcodec, int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame),
                (avctx, frame), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvcodec, int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt),
                (avctx, avpkt), AVERROR(ENOSYS))

// [SECTION] libavformat

VELK_FF_FORWARD(kAvformat, int, av_find_best_stream,
                (AVFormatContext * ic, enum AVMediaType type, int wanted_stream_nb, int related_stream,
                 const AVCodec** decoder_ret, int flags),
                (ic, type, wanted_stream_nb, related_stream, decoder_ret, flags), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvformat, int, av_read_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt),
                AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvformat, int, av_seek_frame,
                (AVFormatContext * s, int stream_index, int64_t timestamp, int flags),
                (s, stream_index, timestamp, flags), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvformat, AVFormatContext*, avformat_alloc_context, (void), (), nullptr)
VELK_FF_FORWARD_VOID(kAvformat, avformat_close_input, (AVFormatContext * *s), (s))
VELK_FF_FORWARD(kAvformat, int, avformat_find_stream_info, (AVFormatContext * ic, AVDictionary** options),
                (ic, options), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvformat, int, avformat_index_get_entries_count, (const AVStream* st), (st), 0)
VELK_FF_FORWARD(kAvformat, const AVIndexEntry*, avformat_index_get_entry, (AVStream * st, int idx), (st, idx),
                nullptr)
VELK_FF_FORWARD(kAvformat, int, avformat_open_input,
                (AVFormatContext * *ps, const char* url, const AVInputFormat* fmt, AVDictionary** options),
                (ps, url, fmt, options), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvformat, int, avformat_seek_file,
                (AVFormatContext * s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                 int flags),
                (s, stream_index, min_ts, ts, max_ts, flags), AVERROR(ENOSYS))
VELK_FF_FORWARD(kAvformat, AVIOContext*, avio_alloc_context,
                (unsigned char* buffer, int buffer_size, int write_flag, void* opaque,
                 int (*read_packet)(void* opaque, uint8_t* buf, int buf_size),
                 int (*write_packet)(void* opaque, uint8_t* buf, int buf_size),
                 int64_t (*seek)(void* opaque, int64_t offset, int whence)),
                (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek), nullptr)
VELK_FF_FORWARD_VOID(kAvformat, avio_context_free, (AVIOContext * *s), (s))
VELK_FF_FORWARD(kAvformat, int64_t, avio_size, (AVIOContext * s), (s), AVERROR(ENOSYS))

// [SECTION] libswresample

VELK_FF_FORWARD(kSwresample, int, swr_alloc_set_opts2,
                (struct SwrContext * *ps, AVChannelLayout* out_ch_layout, enum AVSampleFormat out_sample_fmt,
                 int out_sample_rate, AVChannelLayout* in_ch_layout, enum AVSampleFormat in_sample_fmt,
                 int in_sample_rate, int log_offset, void* log_ctx),
                (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt,
                 in_sample_rate, log_offset, log_ctx),
                AVERROR(ENOSYS))
VELK_FF_FORWARD(kSwresample, int, swr_convert,
                (struct SwrContext * s, uint8_t** out, int out_count, const uint8_t** in, int in_count),
                (s, out, out_count, in, in_count), AVERROR(ENOSYS))
VELK_FF_FORWARD_VOID(kSwresample, swr_free, (struct SwrContext * *s), (s))
VELK_FF_FORWARD(kSwresample, int, swr_get_out_samples, (struct SwrContext * s, int in_samples),
                (s, in_samples), AVERROR(ENOSYS))
VELK_FF_FORWARD(kSwresample, int, swr_init, (struct SwrContext * s), (s), AVERROR(ENOSYS))
VELK_FF_FORWARD(kSwresample, int, swr_set_matrix, (struct SwrContext * s, const double* matrix, int stride),
                (s, matrix, stride), AVERROR(ENOSYS))

// [SECTION] libswscale

VELK_FF_FORWARD_VOID(kSwscale, sws_freeContext, (struct SwsContext * swsContext), (swsContext))
VELK_FF_FORWARD(kSwscale, struct SwsContext*, sws_getCachedContext,
                (struct SwsContext * context, int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW,
                 int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter,
                 SwsFilter* dstFilter, const double* param),
                (context, srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param),
                nullptr)
VELK_FF_FORWARD(kSwscale, int, sws_scale,
                (struct SwsContext * c, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
                 int srcSliceH, uint8_t* const dst[], const int dstStride[]),
                (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride), AVERROR(ENOSYS))

}  // extern "C"
