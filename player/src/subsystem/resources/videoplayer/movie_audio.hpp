// Movie soundtracks decoded ahead of playback: WMA through the WMV library
// (AsfWmaDecoder), MPEG audio through the MPEG library, each turned into an
// in-memory 16-bit WAV clip.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "api/decoder.hpp"
#include "api/media_object_assembler.hpp"
#include "subsystem/resources/videoplayer/movie_sound.hpp"

namespace velk {

// round(clamp(x, -1, 1) * 32767), halves away from zero; NaN gives 0.
std::int16_t float_to_pcm16(float x);
void append_pcm16(std::vector<std::int16_t>& out, std::span<const float> samples);

// A canonical 44-byte-header PCM WAV file around the samples.
std::vector<std::uint8_t> build_wav_clip(std::span<const std::int16_t> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate);

// The WMA soundtrack of one ASF file, block by block.
class AsfWmaDecoder {
 public:
  static wmv::WmvResult<AsfWmaDecoder> open(std::unique_ptr<wmv::ByteSource> source);

  // The next decoded block; nothing at the end of the soundtrack.
  wmv::WmvResult<std::optional<wmv::DecodedAudio>> decode_next();

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  AsfWmaDecoder(std::unique_ptr<wmv::ByteSource> source, wmv::AsfDemuxer demuxer,
                const wmv::AsfAudioStream& stream, wmv::WmaDecoder decoder);

  std::unique_ptr<wmv::ByteSource> source_;
  wmv::AsfDemuxer demuxer_;
  std::uint8_t stream_number_;
  std::uint16_t format_tag_;
  std::uint16_t block_align_;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  wmv::WmaDecoder decoder_;
  std::deque<wmv::AsfPayload> queue_;
  wmv::MediaObjectAssembler assembler_;
  std::uint32_t last_pts_ = 0;
  bool flushed_ = false;
};

// The whole WMA soundtrack of a WMV movie as a WAV clip; nothing (logged) when
// there is none or it cannot be decoded.
WavClip decode_wmv_audio_clip(const std::filesystem::path& path);

// The whole MPEG audio soundtrack of an MPEG movie as a WAV clip; nothing
// (logged) when there is none or the stream fails to decode.
WavClip decode_mpeg_audio_clip(const std::filesystem::path& path);

// The first audio track of an MP4 movie as a WAV clip; nothing (logged) when
// there is none or it cannot be decoded.
WavClip decode_mp4_audio_clip(const std::filesystem::path& path);

}  // namespace velk
