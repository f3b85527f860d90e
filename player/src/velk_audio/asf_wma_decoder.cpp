// The ASF side of SoundDecoder: the first audio stream's WMA blocks
// (AsfWmaBlocks) over the AudioByteSource; PcmConverter brings the float
// samples to the engine's format.
#include <optional>

#include "velk_audio/asf_wma_blocks.hpp"
#include "velk_audio/pcm_converter.hpp"
#include "velk_audio/sound_decoder.hpp"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace velk {

namespace {

// Media objects in a row that fail to decode and are skipped before the
// sound is given up.
constexpr int kMaxBadObjects = 8;

// Every reader or decoder error becomes InvalidData here, read failures included; only the message
// tells them apart.
Error wmv_error(const wmv::WmvError& e) { return Error(e.message(), ErrorKind::InvalidData); }

// The byte source as the ASF reader sees it.
class AsfByteSource final : public wmv::ByteSource {
 public:
  explicit AsfByteSource(std::shared_ptr<AudioByteSource> source) : source_(std::move(source)) {}

  wmv::WmvResult<size_t> read(std::span<uint8_t> out) override {
    auto n = source_->read(out);
    if (!n) return std::unexpected(wmv::WmvError::io(n.error().alternate()));
    // Advances by the bytes that came, not by the buffer's size, so position() stays right after a
    // short read.
    position_ += *n;
    return *n;
  }
  wmv::WmvResult<void> seek(uint64_t offset) override {
    auto pos = source_->seek(SeekFrom::start(offset));
    if (!pos) return std::unexpected(wmv::WmvError::io(pos.error().alternate()));
    // The source's own answer is taken rather than the offset asked for.
    position_ = *pos;
    return {};
  }
  uint64_t position() const override { return position_; }

 private:
  std::shared_ptr<AudioByteSource> source_;
  uint64_t position_ = 0;
};

class AsfWmaDecoder final : public SoundDecoder {
 public:
  explicit AsfWmaDecoder(std::shared_ptr<AudioByteSource> source) : source_(std::move(source)) {}

  Result<void> open() {
    auto demux = wmv::AsfDemuxer::open(source_);
    if (!demux) return std::unexpected(wmv_error(demux.error()).context("read ASF sound file"));
    const auto& streams = demux->header().audio_streams;
    if (streams.empty()) return fail(ErrorKind::InvalidData, "no audio stream in the sound file");
    // A copy, because `streams` refers into the demuxer, which is moved away below.
    wmv::AsfAudioStream stream = streams.front();
    // Checked before the WMA decoder is opened, so a header with no channels or a rate out of
    // range ends here with a message that names both values.
    if (stream.channels == 0 || stream.channels > kMaxChannels || stream.sample_rate < kMinSampleRate ||
        stream.sample_rate > kMaxSampleRate) {
      return fail(ErrorKind::InvalidData, "unsupported audio format: {} channels at {} Hz", stream.channels,
                  stream.sample_rate);
    }
    return open_blocks(std::move(*demux), stream);
  }

  // Appends to `out` and gives true only when samples were added. Blocks without samples, or whose
  // frames the converter holds back, keep the loop going. Once the blocks are through, drain()
  // decides; a further call finds nothing left and gives false.
  Result<bool> decode(std::vector<float>& out) override {
    const std::size_t before = out.size();
    while (out.size() == before) {
      auto block = blocks_->next(source_);
      if (!block) return std::unexpected(wmv_error(block.error()));
      if (!*block) return drain(out, before);
      if (auto done = convert(**block, out); !done) return std::unexpected(std::move(done).error());
    }
    return true;
  }

  Result<void> rewind() override {
    // A fresh reader and decoder: the reader's packet state starts over.
    auto head = source_.seek(0);
    if (!head) return std::unexpected(wmv_error(head.error()));
    auto demux = wmv::AsfDemuxer::open(source_);
    if (!demux) return std::unexpected(wmv_error(demux.error()));
    // The stream is passed by value, so it is copied out of the old blocks before open_blocks()
    // replaces them. Its format was checked in open() and is not checked again.
    return open_blocks(std::move(*demux), blocks_->stream());
  }

 private:
  Result<void> open_blocks(wmv::AsfDemuxer demux, wmv::AsfAudioStream stream) {
    auto blocks = AsfWmaBlocks::open(std::move(demux), std::move(stream), WmaBadObjects{kMaxBadObjects});
    if (!blocks) return std::unexpected(wmv_error(blocks.error()).context("open WMA decoder"));
    blocks_.emplace(std::move(*blocks));
    // Frames the old converter still holds belong to the place before a rewind; dropping it keeps
    // them out of the new start. convert() makes another at the first block with samples.
    converter_.reset();
    drained_ = false;
    return {};
  }

  // The converter's last frames, once.
  Result<bool> drain(std::vector<float>& out, std::size_t before) {
    if (!drained_) {
      // Set before the flush, so one that fails is not tried again at the next call.
      drained_ = true;
      if (converter_) {
        if (auto done = converter_->convert(nullptr, 0, out); !done)
          return std::unexpected(std::move(done).error());
      }
    }
    // The flush may give no frames, so the size decides whether this call still counts as sound.
    return out.size() > before;
  }

  Result<void> convert(const wmv::DecodedAudio& audio, std::vector<float>& out) {
    // Also keeps the division by the channel count below from dividing by zero.
    if (audio.channels == 0 || audio.samples.empty()) return {};
    if (!converter_ || converter_channels_ != audio.channels || converter_rate_ != audio.sample_rate) {
      // When the format changes within the stream, the old converter gives up its last frames
      // first, so they land in `out` ahead of the new format's.
      if (converter_) {
        if (auto done = converter_->convert(nullptr, 0, out); !done)
          return std::unexpected(std::move(done).error());
      }
      converter_ = VELK_TRY(PcmConverter::create(AV_SAMPLE_FMT_FLT, audio.sample_rate, audio.channels));
      converter_channels_ = audio.channels;
      converter_rate_ = audio.sample_rate;
    }
    const auto* plane = reinterpret_cast<const std::uint8_t*>(audio.samples.data());
    // The converter is fed again and may hold frames again, so the end of the data has to flush
    // it.
    drained_ = false;
    // The samples are interleaved, so one plane pointer serves all channels and the length is
    // counted in frames: 4096 samples in 2 channels are 2048 frames.
    return converter_->convert(&plane, static_cast<int>(audio.samples.size() / audio.channels), out);
  }

  AsfByteSource source_;
  std::optional<AsfWmaBlocks> blocks_;
  std::optional<PcmConverter> converter_;
  std::uint16_t converter_channels_ = 0;
  std::uint32_t converter_rate_ = 0;
  bool drained_ = false;
};

// The ASF Header Object's GUID starts every ASF file.
constexpr std::array<std::uint8_t, 16> kAsfHeaderGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Whether the source starts like an ASF file (its position is put back).
bool looks_like_asf(AudioByteSource& source) {
  // A live stream cannot be put back after a look, and is never ASF.
  auto here = source.seek(SeekFrom::current(0));
  // The tests run in order and stop at the first failure: a source not at its start is refused
  // before anything moves it, and one that cannot seek to its end is refused before any byte is
  // read.
  if (!here || *here != 0 || !source.seek(SeekFrom::end(0)) || !source.seek(SeekFrom::start(0))) return false;
  std::array<std::uint8_t, 16> head{};
  std::size_t got = 0;
  // A read may give fewer bytes than asked, so it repeats until all 16 are there. A shorter file
  // or a failed read leaves `got` below 16, and the answer is no.
  while (got < head.size()) {
    auto n = source.read(std::span(head).subspan(got));
    if (!n || *n == 0) break;
    got += *n;
  }
  if (!source.seek(SeekFrom::start(0))) return false;
  return got == head.size() && head == kAsfHeaderGuid;
}

}  // namespace

Result<std::unique_ptr<SoundDecoder>> open_asf_wma_decoder(std::shared_ptr<AudioByteSource> source) {
  auto decoder = std::make_unique<AsfWmaDecoder>(std::move(source));
  if (auto done = decoder->open(); !done) return std::unexpected(std::move(done).error());
  return decoder;
}

// The look borrows the source; ownership moves only into the opener chosen. Once the header
// matches, a failed ASF open is the final answer and FFmpeg is not tried.
Result<std::unique_ptr<SoundDecoder>> open_sound_decoder(std::shared_ptr<AudioByteSource> source) {
  if (looks_like_asf(*source)) return open_asf_wma_decoder(std::move(source));
  if (is_live_source(*source)) return open_pcm_stream_decoder(std::move(source));
  return open_ffmpeg_decoder(std::move(source));
}

}  // namespace velk
