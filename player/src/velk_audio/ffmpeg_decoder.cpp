// The FFmpeg side of SoundDecoder: libavformat probes and demuxes the file
// through a custom I/O context over the AudioByteSource, libavcodec decodes,
// PcmConverter brings the samples to the engine's format.
#include <array>
#include <optional>

#include "utils/ffmpeg_log.hpp"
#include "velk_audio/pcm_converter.hpp"
#include "velk_audio/sound_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace velk {

namespace {

// Size of the block libavformat asks IoBridge::read to fill. It is the starting size: libavformat
// may replace the buffer with another while it probes, so later code goes through io_->buffer and
// does not keep the first pointer.
constexpr int kIoBufferSize = 32 * 1024;
// Packets in a row that fail to decode before the sound is given up.
constexpr int kMaxBadPackets = 8;

std::string av_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

// The byte source as libavformat sees it.
struct IoBridge {
  // Shared ownership keeps the byte source alive as long as the decoder, since libavformat calls
  // back into it during open, reads and seeks.
  std::shared_ptr<AudioByteSource> source;
  std::optional<std::uint64_t> size;  // known for seekable sources

  // Translates the source's result into libavio's convention: a failed read becomes EIO and zero
  // bytes becomes AVERROR_EOF, because a custom read callback must not answer 0 for the end.
  // feed_packet later treats both codes as the end of the sound.
  static int read(void* opaque, std::uint8_t* buf, int len) {
    auto* self = static_cast<IoBridge*>(opaque);
    auto n = self->source->read(std::span(buf, static_cast<std::size_t>(len)));
    if (!n) return AVERROR(EIO);
    if (*n == 0) return AVERROR_EOF;
    return static_cast<int>(*n);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<IoBridge*>(opaque);
    // A size query, not a move: it is answered from the size measured at open and leaves the
    // source's position alone.
    if ((whence & AVSEEK_SIZE) != 0)
      return self->size ? static_cast<std::int64_t>(*self->size) : AVERROR(ENOSYS);
    SeekFrom target = SeekFrom::start(0);
    // AVSEEK_FORCE is a hint that may be or'ed into whence, so it is masked off before the
    // comparison. A negative absolute offset is refused before the cast, which would turn -1 into
    // a huge unsigned position.
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        if (offset < 0) return AVERROR(EINVAL);
        target = SeekFrom::start(static_cast<std::uint64_t>(offset));
        break;
      case SEEK_CUR:
        target = SeekFrom::current(offset);
        break;
      case SEEK_END:
        target = SeekFrom::end(offset);
        break;
      default:
        return AVERROR(EINVAL);
    }
    auto pos = self->source->seek(target);
    if (!pos) return AVERROR(ENOSYS);
    return static_cast<std::int64_t>(*pos);
  }
};

// Size of a seekable source (its position is kept); nothing for live streams.
std::optional<std::uint64_t> probe_size(AudioByteSource& source) {
  // A seek by zero asks for the position and also tests whether the source can seek at all. If any
  // of the three seeks fails, the source counts as live: open then installs no seek callback and
  // rewind refuses.
  auto here = source.seek(SeekFrom::current(0));
  if (!here) return std::nullopt;
  auto end = source.seek(SeekFrom::end(0));
  if (!end) return std::nullopt;
  if (!source.seek(SeekFrom::start(*here))) return std::nullopt;
  return *end;
}

// Its address must stay fixed once open has run, because the I/O context holds a pointer to
// bridge_ inside it. The factory therefore makes it on the heap and hands out the pointer.
class FfmpegDecoder final : public SoundDecoder {
 public:
  // Also cleans up after an open that stopped halfway: the FFmpeg free functions used here accept
  // members still null. The format context goes before the I/O context it reads through. With
  // custom I/O, avformat_close_input leaves pb alone, so the buffer and then its context are
  // released here.
  ~FfmpegDecoder() override {
    FfmpegLogAsDebug as_debug;
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    if (io_ != nullptr) av_freep(&io_->buffer);
    avio_context_free(&io_);
  }

  Result<void> open(std::shared_ptr<AudioByteSource> source) {
    FfmpegLogAsDebug as_debug;
    // Measured before the source is moved into the bridge, and before libavformat reads from it.
    bridge_.size = probe_size(*source);
    bridge_.source = std::move(source);
    // Must come from av_malloc, since libavformat may free or reallocate it. Until
    // avio_alloc_context succeeds it belongs to this function; afterwards it belongs to io_ and
    // the destructor frees it.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return fail(ErrorKind::OutOfMemory, "out of memory");
    io_ = avio_alloc_context(buffer, kIoBufferSize, 0, &bridge_, &IoBridge::read, nullptr,
                             bridge_.size ? &IoBridge::seek : nullptr);
    if (io_ == nullptr) {
      av_free(buffer);
      return fail(ErrorKind::OutOfMemory, "out of memory");
    }
    io_->seekable = bridge_.size ? AVIO_SEEKABLE_NORMAL : 0;
    format_ = avformat_alloc_context();
    if (format_ == nullptr) return fail(ErrorKind::OutOfMemory, "out of memory");
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure this frees the format context and nulls format_, so the destructor does not free
    // it twice. The I/O context stays ours in either case.
    int rc = avformat_open_input(&format_, nullptr, nullptr, nullptr);
    if (rc < 0) return fail(ErrorKind::InvalidData, "unrecognised sound file: {}", av_text(rc));
    if (auto done = open_codec(); !done) return std::unexpected(std::move(done).error());
    // The decoder is chosen: no later guess at the stream's codec can change
    // it. By default a WAV's PCM is probed again for a codec hidden in it (DTS,
    // MP3): its first 32 packets (128 KB, most of a short effect) are held
    // back and scanned at each doubling before the first frame comes out,
    // which cost a start several times the CPU of an Ogg's. The smallest
    // probe size ends that probe at the first packet.
    format_->probesize = 32;
    // The converter too, when the decoder already knows its output: a
    // format the converter cannot take is refused here (a load's trial), not
    // found at every play.
    if (codec_->sample_fmt != AV_SAMPLE_FMT_NONE && codec_->sample_rate > 0 &&
        codec_->ch_layout.nb_channels > 0) {
      VELK_TRY_VOID(make_converter(codec_->sample_fmt, static_cast<std::uint32_t>(codec_->sample_rate),
                                   static_cast<std::uint32_t>(codec_->ch_layout.nb_channels)));
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) return fail(ErrorKind::OutOfMemory, "out of memory");
    return {};
  }

  // Takes a frame from the codec first and feeds a packet when none is ready, until one frame is
  // converted or the stream ends. True means the caller may ask again, not that out grew: a
  // converted frame may add nothing yet. False means the end, with nothing appended by this call.
  Result<bool> decode(std::vector<float>& out) override {
    FfmpegLogAsDebug as_debug;
    const std::size_t before = out.size();
    while (true) {
      int rc = avcodec_receive_frame(codec_, frame_);
      if (rc == 0) {
        // The result is kept aside so that the frame is unreferenced on the error path too.
        auto converted = convert_frame(out);
        av_frame_unref(frame_);
        if (auto done = std::move(converted); !done) return std::unexpected(std::move(done).error());
        return true;
      }
      if (rc == AVERROR_EOF) {
        if (converter_) {
          // The codec is drained; a call without input lets the converter append what it still
          // holds. If out goes from 1000 to 1040 samples here the answer is true, and the end is
          // reported by a later call that adds nothing.
          if (auto done = converter_->convert(nullptr, 0, out); !done)
            return std::unexpected(std::move(done).error());
        }
        return out.size() > before;
      }
      if (rc != AVERROR(EAGAIN)) {
        if (auto done = bad_packet(rc); !done) return std::unexpected(std::move(done).error());
      }
      if (auto done = feed_packet(); !done) return std::unexpected(std::move(done).error());
    }
  }

  Result<void> rewind() override {
    FfmpegLogAsDebug as_debug;
    if (!bridge_.size) return fail(ErrorKind::Unsupported, "a live sound stream cannot loop");
    // Seeks to timestamp 0 on the sound's own stream first. If the demuxer refuses, the second
    // form accepts any position at or before 0 on the default stream.
    int rc = av_seek_frame(format_, stream_, 0, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) rc = avformat_seek_file(format_, -1, INT64_MIN, 0, 0, 0);
    if (rc < 0) return fail("rewind sound: {}", av_text(rc));
    // Clears the end-of-stream state the codec entered when it was drained; without this it would
    // keep answering AVERROR_EOF. flushed_ is reset with it, so that feed_packet reads from the
    // file again.
    avcodec_flush_buffers(codec_);
    flushed_ = false;
    if (converter_) {
      if (auto done = converter_->reset(); !done) return std::unexpected(std::move(done).error());
    }
    return {};
  }

 private:
  // Relies on the header alone where it can, since avformat_find_stream_info reads ahead and may
  // decode. The stream is chosen again after that call, because it can reveal streams or
  // parameters the header lacked.
  Result<void> open_codec() {
    int index = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVCodecParameters* par = index >= 0 ? format_->streams[index]->codecpar : nullptr;
    if (par == nullptr || par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) {
      // Some containers learn the format only from the first packets.
      int rc = avformat_find_stream_info(format_, nullptr);
      if (rc < 0) return fail(ErrorKind::InvalidData, "read sound stream info: {}", av_text(rc));
      index = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
      par = index >= 0 ? format_->streams[index]->codecpar : nullptr;
    }
    if (par == nullptr) return fail(ErrorKind::InvalidData, "no audio stream in the sound file");
    stream_ = index;
    auto channels = par->ch_layout.nb_channels;
    // The signs are tested before the casts to unsigned, so a negative count or rate cannot pass
    // as a large value.
    if (channels <= 0 || static_cast<std::uint32_t>(channels) > kMaxChannels || par->sample_rate < 0 ||
        static_cast<std::uint32_t>(par->sample_rate) < kMinSampleRate ||
        static_cast<std::uint32_t>(par->sample_rate) > kMaxSampleRate) {
      return fail(ErrorKind::InvalidData, "unsupported audio format: {} channels at {} Hz", channels,
                  par->sample_rate);
    }
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr) {
      return fail(ErrorKind::Unsupported, "no decoder for audio codec {}", avcodec_get_name(par->codec_id));
    }
    codec_ = avcodec_alloc_context3(codec);
    if (codec_ == nullptr) return fail(ErrorKind::OutOfMemory, "out of memory");
    int rc = avcodec_parameters_to_context(codec_, par);
    if (rc >= 0) rc = avcodec_open2(codec_, codec, nullptr);
    if (rc < 0) return fail(ErrorKind::InvalidData, "open audio decoder: {}", av_text(rc));
    return {};
  }

  Result<void> feed_packet() {
    while (true) {
      int rc = flushed_ ? AVERROR_EOF : av_read_frame(format_, packet_);
      if (rc < 0) {
        // A failed source read ends the sound like a normal end of file, so frames already in the
        // codec still come out. Other demuxer errors are passed to the caller.
        if (rc != AVERROR_EOF && rc != AVERROR(EIO)) return fail("read sound packet: {}", av_text(rc));
        flushed_ = true;
        // A null packet starts draining: avcodec_receive_frame then returns the delayed frames and
        // finally AVERROR_EOF, which ends the loop in decode.
        avcodec_send_packet(codec_, nullptr);
        return {};
      }
      // Packets of other streams, such as a cover picture, are released before the next read
      // reuses packet_.
      if (packet_->stream_index != stream_) {
        av_packet_unref(packet_);
        continue;
      }
      rc = avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
      if (rc < 0 && rc != AVERROR(EAGAIN)) {
        if (auto done = bad_packet(rc); !done) return std::unexpected(std::move(done).error());
      }
      return {};
    }
  }

  Result<void> bad_packet(int rc) {
    // Counts failures from both sending and receiving; convert_frame sets it back to zero at each
    // decoded frame. Eight failures in a row are passed over and the ninth gives up.
    if (++bad_packets_ > kMaxBadPackets) return fail(ErrorKind::InvalidData, "decode audio: {}", av_text(rc));
    return {};
  }

  Result<void> convert_frame(std::vector<float>& out) {
    bad_packets_ = 0;
    auto channels = static_cast<std::uint32_t>(frame_->ch_layout.nb_channels);
    auto rate = static_cast<std::uint32_t>(frame_->sample_rate);
    // The format can change in mid-stream, say from 44100 to 48000 Hz. The old converter is then
    // emptied into out before it is replaced, so its last samples come before the new format's.
    if (!converter_ || format_in_ != frame_->format || rate_in_ != rate || channels_in_ != channels) {
      if (converter_) {
        if (auto done = converter_->convert(nullptr, 0, out); !done)
          return std::unexpected(std::move(done).error());
      }
      VELK_TRY_VOID(make_converter(frame_->format, rate, channels));
    }
    // extended_data rather than data, since planar audio with more than eight channels does not
    // fit in the frame's fixed pointer array.
    return converter_->convert(frame_->extended_data, frame_->nb_samples, out);
  }

  Result<void> make_converter(int format, std::uint32_t rate, std::uint32_t channels) {
    converter_ = VELK_TRY(PcmConverter::create(format, rate, channels));
    // What the converter was built for, compared with each frame by convert_frame; the three
    // values must change together with converter_.
    format_in_ = format;
    rate_in_ = rate;
    channels_in_ = channels;
    return {};
  }

  IoBridge bridge_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  bool flushed_ = false;
  int bad_packets_ = 0;
  std::optional<PcmConverter> converter_;
  int format_in_ = -1;
  std::uint32_t rate_in_ = 0;
  std::uint32_t channels_in_ = 0;
};

}  // namespace

Result<std::unique_ptr<SoundDecoder>> open_ffmpeg_decoder(std::shared_ptr<AudioByteSource> source) {
  route_ffmpeg_log();
  auto decoder = std::make_unique<FfmpegDecoder>();
  if (auto done = decoder->open(std::move(source)); !done) return std::unexpected(std::move(done).error());
  return decoder;
}

}  // namespace velk
