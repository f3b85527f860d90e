// The live side of SoundDecoder: a PcmStream (a movie's soundtrack) is read
// as the 16-bit PCM its header states, frames going to PcmConverter as they
// arrive. FFmpeg's WAV reader would hold the sound's start for 64 KiB of
// samples (its look for a compressed stream hidden in 16-bit PCM, up to
// 370 ms of a 44.1 kHz soundtrack) and probe the head first; here the
// first frames written are the first decoded. A live source whose head is
// not a PcmStream's goes to FFmpeg, its head read again from the start.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "velk_audio/pcm_converter.hpp"
#include "velk_audio/pcm_stream.hpp"
#include "velk_audio/sound_decoder.hpp"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace velk {

namespace {

using Header = std::array<std::uint8_t, PcmStream::kHeaderSize>;

// Bytes read from the stream at most per decode: 4,096 frames of stereo.
constexpr std::size_t kReadBytes = 16384;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The bytes of the head read so far, then the rest of the source: a live
// stream cannot seek back over what was read to tell what it is.
class HeadFirstSource final : public AudioByteSource {
 public:
  HeadFirstSource(std::vector<std::uint8_t> head, std::shared_ptr<AudioByteSource> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t n = 0;
    if (position_ < head_.size()) {
      n = std::min<std::size_t>(buffer.size(), head_.size() - position_);
      std::memcpy(buffer.data(), head_.data() + position_, n);
    } else {
      n = VELK_TRY(rest_->read(buffer));
    }
    position_ += n;
    return n;
  }
  // Only where it is: a live stream cannot seek.
  Result<std::uint64_t> seek(SeekFrom target) override {
    if (target.whence == SeekFrom::Whence::Current && target.offset == 0) return position_;
    return fail(ErrorKind::Unsupported, "a live sound stream cannot seek");
  }

 private:
  std::vector<std::uint8_t> head_;
  std::uint64_t position_ = 0;
  std::shared_ptr<AudioByteSource> rest_;
};

class PcmStreamDecoder final : public SoundDecoder {
 public:
  PcmStreamDecoder(std::shared_ptr<AudioByteSource> source, PcmConverter converter, std::uint16_t channels)
      : source_(std::move(source)), converter_(std::move(converter)), frame_bytes_(2u * channels) {}

  Result<bool> decode(std::vector<float>& out) override {
    const std::size_t before = out.size();
    while (!ended_ && out.size() == before) {
      // What is left of a frame cut by the last read stays at the front.
      bytes_.resize(kept_ + kReadBytes);
      // A read that fails ends the sound there, as the end of the stream
      // does (the stream was shut: its sound was stopped, or its movie closed).
      const Result<std::size_t> read = source_->read(std::span(bytes_).subspan(kept_));
      const std::size_t n = read.value_or(0);
      if (n == 0) {
        // A frame cut by the stream's end is not sound.
        ended_ = true;
        VELK_TRY_VOID(converter_.convert(nullptr, 0, out));
        break;
      }
      const std::size_t have = kept_ + n;
      const std::size_t frames = have / frame_bytes_;
      const std::uint8_t* planes[1] = {bytes_.data()};
      VELK_TRY_VOID(converter_.convert(planes, static_cast<int>(frames), out));
      kept_ = have - frames * frame_bytes_;
      std::memmove(bytes_.data(), bytes_.data() + frames * frame_bytes_, kept_);
    }
    return out.size() > before;
  }

  Result<void> rewind() override { return fail(ErrorKind::Unsupported, "a live sound stream cannot loop"); }

 private:
  std::shared_ptr<AudioByteSource> source_;
  PcmConverter converter_;
  std::size_t frame_bytes_;
  std::vector<std::uint8_t> bytes_;
  std::size_t kept_ = 0;
  bool ended_ = false;
};

}  // namespace

bool is_live_source(AudioByteSource& source) {
  auto here = source.seek(SeekFrom::current(0));
  if (!here) return false;
  if (source.seek(SeekFrom::end(0))) {
    (void)source.seek(SeekFrom::start(*here));
    return false;
  }
  return true;
}

Result<std::unique_ptr<SoundDecoder>> open_pcm_stream_decoder(std::shared_ptr<AudioByteSource> source) {
  std::vector<std::uint8_t> head(PcmStream::kHeaderSize);
  std::size_t got = 0;
  while (got < head.size()) {
    const std::size_t n = VELK_TRY(source->read(std::span(head).subspan(got)));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  if (got == PcmStream::kHeaderSize) {
    const std::uint32_t rate = le32(head.data() + 24);
    const std::uint16_t channels = le16(head.data() + 22);
    if (channels >= 1 && channels <= kMaxChannels && rate >= kMinSampleRate && rate <= kMaxSampleRate) {
      const Header expected = PcmStream::wav_header(rate, channels);
      if (std::equal(expected.begin(), expected.end(), head.begin())) {
        PcmConverter converter = VELK_TRY(PcmConverter::create(AV_SAMPLE_FMT_S16, rate, channels));
        return std::make_unique<PcmStreamDecoder>(std::move(source), std::move(converter), channels);
      }
    }
  }
  return open_ffmpeg_decoder(std::make_shared<HeadFirstSource>(std::move(head), std::move(source)));
}

}  // namespace velk
