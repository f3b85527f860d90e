#include "subsystem/resources/videoplayer/movie_audio.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "audio/mpa.hpp"
#include "mpeg_decoder.hpp"
#include "subsystem/resources/videoplayer/file_byte_source.hpp"
#include "subsystem/resources/videoplayer/mpeg_decode_thread.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::resources::videoplayer::threaded";

std::string wmv_debug(const wmv::WmvError& error) {
  if (error.kind() == wmv::WmvError::Kind::EndOfStream) return error.diagnostic_name();
  return fmt::format("{}({:?})", error.diagnostic_name(), error.text());
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

std::uint32_t saturate_u32(std::uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

WavClip make_clip(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

std::int16_t float_to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const double v = static_cast<double>(std::clamp(x, -1.0f, 1.0f)) * 32767.0;
  // Halves away from zero without a call per sample: v has at most 39
  // significant bits, so v + 0.5 never rounds up to the next integer.
  return static_cast<std::int16_t>(v < 0.0 ? v - 0.5 : v + 0.5);
}

void append_pcm16(std::vector<std::int16_t>& out, std::span<const float> samples) {
  // resize grows by doubling: a reserve to the exact size at every block
  // would copy the whole clip again per block.
  const std::size_t at = out.size();
  out.resize(at + samples.size());
  std::transform(samples.begin(), samples.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                 float_to_pcm16);
}

std::vector<std::uint8_t> build_wav_clip(std::span<const std::int16_t> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate) {
  WavClipWriter writer;
  writer.append(samples);
  return std::move(writer).finish(channels, sample_rate);
}

// [SECTION] WavClipWriter

WavClipWriter::WavClipWriter() { bytes_.resize(kWavHeaderBytes); }

std::uint8_t* WavClipWriter::grow(std::size_t count) {
  const std::size_t at = bytes_.size();
  const std::size_t needed = at + count * 2;
  // Doubling: a reserve to the exact size per block would copy the whole
  // clip again at every block.
  if (needed > bytes_.capacity()) bytes_.reserve(std::max(needed, bytes_.capacity() * 2));
  bytes_.resize(needed);
  return bytes_.data() + at;
}

void WavClipWriter::append(std::span<const float> samples) {
  std::uint8_t* out = grow(samples.size());
  for (const float x : samples) {
    const auto v = static_cast<std::uint16_t>(float_to_pcm16(x));
    *out++ = static_cast<std::uint8_t>(v);
    *out++ = static_cast<std::uint8_t>(v >> 8);
  }
}

void WavClipWriter::append(std::span<const std::int16_t> samples) {
  if (samples.empty()) return;  // an empty span may have no data to copy from
  std::uint8_t* out = grow(samples.size());
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, samples.data(), samples.size_bytes());
  } else {
    for (const std::int16_t sample : samples) {
      const auto v = static_cast<std::uint16_t>(sample);
      *out++ = static_cast<std::uint8_t>(v);
      *out++ = static_cast<std::uint8_t>(v >> 8);
    }
  }
}

std::vector<std::uint8_t> WavClipWriter::finish(std::uint16_t channels, std::uint32_t sample_rate) && {
  // A clip past 4 GiB keeps its samples; its sizes say as much as they can.
  const std::uint32_t data_size = saturate_u32(bytes_.size() - kWavHeaderBytes);
  const std::uint16_t block_align =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(channels * 2u, 0xFFFF));
  std::vector<std::uint8_t> header;
  header.reserve(kWavHeaderBytes);
  put_tag(header, "RIFF");
  put_u32(header, saturate_u32(std::uint64_t{data_size} + 36));
  put_tag(header, "WAVE");
  put_tag(header, "fmt ");
  put_u32(header, 16);
  put_u16(header, 1);
  put_u16(header, channels);
  put_u32(header, sample_rate);
  put_u32(header, saturate_u32(std::uint64_t{sample_rate} * block_align));
  put_u16(header, block_align);
  put_u16(header, 16);
  put_tag(header, "data");
  put_u32(header, data_size);
  std::copy(header.begin(), header.end(), bytes_.begin());
  return std::move(bytes_);
}

// [SECTION] MovieWmaTrack

wmv::WmvResult<MovieWmaTrack> MovieWmaTrack::open(std::unique_ptr<wmv::ByteSource> source) {
  wmv::AsfDemuxer demuxer = WMV_TRY(wmv::AsfDemuxer::open(*source));
  const wmv::AsfAudioStream* chosen = nullptr;
  for (const wmv::AsfAudioStream& stream : demuxer.header().audio_streams) {
    if (wmv::audio_kind_for(stream.format_tag)) {
      chosen = &stream;
      break;
    }
  }
  if (chosen == nullptr)
    return std::unexpected(
        wmv::WmvError::unsupported("No supported WMA (0x0160/0x0161/0x0162) audio stream found"));
  wmv::AsfAudioStream stream = *chosen;
  WMV_TRY_VOID(source->seek(demuxer.header().data_start));
  AsfWmaBlocks blocks = WMV_TRY(AsfWmaBlocks::open(std::move(demuxer), std::move(stream), WmaBadObjects{0}));
  return MovieWmaTrack(std::move(source), std::move(blocks));
}

// [SECTION] Whole clips

void prepare_mpeg_audio_decoding() {
  if (auto decoder = qo_mpeg2::create_lavc_mpa_decoder(2); !decoder)
    VELK_DEBUG(kTarget, "MPEG audio decoder not prepared: {}", decoder.error());
}

WavClip decode_wmv_audio_clip(const std::filesystem::path& path) {
  auto file = FileByteSource::open(path);
  if (!file) {
    VELK_WARN_REPEATED(kTarget, "wmv audio: open failed: {}: {}", path.string(), file.error().root_cause());
    return nullptr;
  }
  auto decoder = MovieWmaTrack::open(std::move(*file));
  if (!decoder) {
    VELK_WARN_REPEATED(kTarget, "wmv audio: decoder open failed: {}: {}", path.string(),
                       wmv_debug(decoder.error()));
    return nullptr;
  }
  if (decoder->channels() == 0) {
    VELK_WARN_REPEATED(kTarget, "WMV movie audio: no decodable audio track: {}", path.string());
    return nullptr;
  }
  WavClipWriter clip;
  for (;;) {
    auto block = decoder->decode_next();
    if (!block) {
      VELK_WARN_REPEATED(kTarget, "WMV movie audio decode failed: {}", block.error().message());
      return nullptr;
    }
    if (!*block) break;
    clip.append((*block)->samples);
  }
  if (clip.empty()) {
    VELK_WARN_REPEATED(kTarget, "WMV movie audio: no decodable audio track: {}", path.string());
    return nullptr;
  }
  return make_clip(std::move(clip).finish(decoder->channels(), decoder->sample_rate()));
}

// [SECTION] MPEG soundtracks

// The audio blocks of an MPEG movie file, read a chunk at a time with the
// pictures skipped (they are the movie thread's to decode and report). The
// first block's format is the soundtrack's; blocks of another are left out.
class MpegAudioBlocks {
 public:
  // Nothing (logged) when the file cannot be opened.
  static std::unique_ptr<MpegAudioBlocks> open(const std::filesystem::path& path) {
    std::FILE* raw = std::fopen(path.c_str(), "rb");
    if (raw == nullptr) {
      VELK_WARN_REPEATED(kTarget, "mpeg audio: open failed: {}: {}", path.string(), std::strerror(errno));
      VELK_WARN_REPEATED(kTarget, "MPEG movie audio: no decodable audio track: {}", path.string());
      return nullptr;
    }
    return std::unique_ptr<MpegAudioBlocks>(new MpegAudioBlocks(raw));
  }

  // Reads the next chunk, handing each audio block's samples to `out`;
  // false once the file has ended (the decoder flushed) or failed to decode
  // (logged).
  template <typename Out>
  bool next(Out out) {
    if (ended_) return false;
    qo_mpeg2::OutputCallback keep_audio = [&](qo_mpeg2::MpegOutput&& output) {
      if (output.is_video()) return;
      const qo_mpeg2::MpegOutput::Audio& block = output.audio();
      if (block.channels == 0) return;
      if (rate_ == 0 && channels_ == 0) {
        rate_ = block.sample_rate;
        channels_ = block.channels;
      }
      if (block.sample_rate != rate_ || block.channels != channels_) return;
      out(std::span<const float>(block.samples));
    };
    const std::size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_.get());
    if (n == 0) {
      ended_ = true;
      if (std::ferror(file_.get()))
        VELK_WARN_REPEATED(kTarget, "mpeg audio: read failed: {}", std::strerror(errno));
      // A stream shorter than the demultiplexer's detection window is read here.
      if (auto flushed = decoder_.flush(keep_audio); !flushed && !is_mpeg_video_error(flushed.error()))
        fail(flushed.error());
      return false;
    }
    const auto video_error = [this](const qo_mpeg2::MpegError& error) {
      if (std::exchange(video_error_logged_, true)) return;
      VELK_WARN_REPEATED(kTarget, "MPEG movie audio: video decode error ignored: {}", error.display());
    };
    if (auto pushed = push_through(decoder_, std::span(buffer_.data(), n), keep_audio, is_mpeg_video_error,
                                   video_error);
        !pushed) {
      fail(pushed.error());
      return false;
    }
    return true;
  }

  bool failed() const { return failed_; }
  std::uint32_t sample_rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  explicit MpegAudioBlocks(std::FILE* file) : file_(file, std::fclose), buffer_(kMpegReadChunk) {
    decoder_.set_log_sink(nullptr);
    decoder_.set_video_decoding(false);
  }

  void fail(const qo_mpeg2::MpegError& error) {
    ended_ = true;
    failed_ = true;
    VELK_WARN_REPEATED(kTarget, "MPEG movie audio decode failed: {}", error.display());
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  qo_mpeg2::MpegDecoder decoder_;
  std::vector<std::uint8_t> buffer_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  // The pictures are decoded by the movie's own thread: a video error costs
  // no sound, and is logged once.
  bool video_error_logged_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

WavClip decode_mpeg_audio_clip(const std::filesystem::path& path) {
  std::unique_ptr<MpegAudioBlocks> blocks = MpegAudioBlocks::open(path);
  if (!blocks) return nullptr;
  WavClipWriter clip;
  while (blocks->next([&](std::span<const float> samples) { clip.append(samples); })) {
  }
  if (blocks->failed()) return nullptr;
  if (clip.empty() || blocks->sample_rate() == 0 || blocks->channels() == 0) {
    VELK_WARN_REPEATED(kTarget, "MPEG movie audio: no decodable audio track: {}", path.string());
    return nullptr;
  }
  return make_clip(std::move(clip).finish(blocks->channels(), blocks->sample_rate()));
}

MpegSoundtrack::MpegSoundtrack(std::unique_ptr<MpegAudioBlocks> blocks, std::filesystem::path path)
    : blocks_(std::move(blocks)), path_(std::move(path)) {}

MpegSoundtrack::~MpegSoundtrack() = default;

std::unique_ptr<MpegSoundtrack> MpegSoundtrack::open(const std::filesystem::path& path) {
  std::unique_ptr<MpegAudioBlocks> blocks = MpegAudioBlocks::open(path);
  if (!blocks) return nullptr;
  return std::unique_ptr<MpegSoundtrack>(new MpegSoundtrack(std::move(blocks), path));
}

bool MpegSoundtrack::step() {
  bool pushed = true;
  const bool more = blocks_->next([&](std::span<const float> samples) {
    if (!pushed || samples.empty()) return;
    if (!writer_) {
      auto [reader, writer] = PcmStream::create(blocks_->sample_rate(), blocks_->channels(), kWholeLimit);
      reader_.emplace(std::move(reader));
      writer_.emplace(std::move(writer));
    }
    // Within the stream's limit the writer never waits for the sound: the
    // open must not hang on a sound that is not being played.
    if (bytes_ + samples.size() * 2 > kWholeLimit) {
      VELK_WARN_REPEATED(kTarget, "MPEG movie audio: the soundtrack is cut at {} MiB: {}", kWholeLimit >> 20,
                         path_.string());
      pushed = false;
      return;
    }
    bytes_ += samples.size() * 2;
    pcm_.resize(samples.size());
    std::transform(samples.begin(), samples.end(), pcm_.begin(), float_to_pcm16);
    pushed = writer_->push_samples(pcm_);
  });
  // A stream its reader closed (the movie's end) takes no more.
  return more && pushed;
}

void MpegSoundtrack::decode_for(std::chrono::milliseconds lead) {
  const auto enough = [&] {
    const std::uint64_t frame_bytes = 2u * blocks_->channels();
    return writer_ &&
           bytes_ * 1000 >= static_cast<std::uint64_t>(lead.count()) * blocks_->sample_rate() * frame_bytes;
  };
  while (!done_ && !enough()) done_ = !step();
  if (done_ && !writer_ && !blocks_->failed())
    VELK_WARN_REPEATED(kTarget, "MPEG movie audio: no decodable audio track: {}", path_.string());
}

void MpegSoundtrack::decode_rest() {
  while (!done_) done_ = !step();
  writer_.reset();  // the stream ends
}

std::optional<PcmStreamReader> MpegSoundtrack::take_reader() { return std::exchange(reader_, std::nullopt); }

}  // namespace velk
