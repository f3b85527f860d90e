// Movie soundtracks decoded ahead of playback: WMA through the WMV library
// (MovieWmaTrack), MPEG audio through the MPEG library, each turned into an
// in-memory 16-bit WAV clip, or an MPEG one into a live PCM stream that holds
// all of it (MpegSoundtrack).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "subsystem/resources/videoplayer/movie_sound.hpp"
#include "velk_audio/asf_wma_blocks.hpp"

namespace velk {

// round(clamp(x, -1, 1) * 32767), halves away from zero; NaN gives 0.
std::int16_t float_to_pcm16(float x);
void append_pcm16(std::vector<std::int16_t>& out, std::span<const float> samples);

// A canonical 44-byte-header PCM WAV file around the samples.
std::vector<std::uint8_t> build_wav_clip(std::span<const std::int16_t> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate);

// A WAV clip written as its soundtrack is decoded: each block's samples go
// straight into the clip's bytes as 16-bit PCM, and the header is filled in
// at the end. A whole clip is decoded in the movie's open, on the script's
// thread: one buffer, grown as the samples come, is all it touches.
class WavClipWriter {
 public:
  WavClipWriter();

  void append(std::span<const float> samples);
  void append(std::span<const std::int16_t> samples);
  bool empty() const { return bytes_.size() == kWavHeaderBytes; }

  // The canonical WAV file (as build_wav_clip makes it) around the samples.
  std::vector<std::uint8_t> finish(std::uint16_t channels, std::uint32_t sample_rate) &&;

 private:
  static constexpr std::size_t kWavHeaderBytes = 44;

  // Room for `count` more samples at the end; their bytes are overwritten.
  std::uint8_t* grow(std::size_t count);

  std::vector<std::uint8_t> bytes_;
};

// The WMA soundtrack of a WMV movie file (its first audio stream the WMA
// decoders know), block by block. A block that fails to decode ends it.
class MovieWmaTrack {
 public:
  static wmv::WmvResult<MovieWmaTrack> open(std::unique_ptr<wmv::ByteSource> source);

  // The next decoded block; nothing at the end of the soundtrack.
  wmv::WmvResult<std::optional<wmv::DecodedAudio>> decode_next() { return blocks_.next(*source_); }

  std::uint32_t sample_rate() const { return blocks_.stream().sample_rate; }
  std::uint16_t channels() const { return blocks_.stream().channels; }

 private:
  MovieWmaTrack(std::unique_ptr<wmv::ByteSource> source, AsfWmaBlocks blocks)
      : source_(std::move(source)), blocks_(std::move(blocks)) {}

  std::unique_ptr<wmv::ByteSource> source_;
  AsfWmaBlocks blocks_;
};

// The whole WMA soundtrack of a WMV movie as a WAV clip; nothing (logged) when
// there is none or it cannot be decoded.
WavClip decode_wmv_audio_clip(const std::filesystem::path& path);

// The whole MPEG audio soundtrack of an MPEG movie as a WAV clip; nothing
// (logged) when there is none or the stream fails to decode.
WavClip decode_mpeg_audio_clip(const std::filesystem::path& path);

class MpegAudioBlocks;

// The whole MPEG audio soundtrack of an MPEG movie decoded on the caller's
// thread into a live PCM stream that holds all of it, so that the movie's
// sound can be heard from its first stretch on while the rest is decoded:
// the open decodes a first stretch, the movie starts with it, and the rest
// is decoded before the open's call returns, far ahead of the sound. A
// stretch that fails to decode ends the soundtrack there (logged).
class MpegSoundtrack {
 public:
  // The bytes the stream may hold: about 100 minutes of 48 kHz stereo. A
  // longer soundtrack is cut there (logged).
  static constexpr std::uint64_t kWholeLimit = std::uint64_t{1} << 30;

  // Nothing (logged) when the file cannot be opened.
  static std::unique_ptr<MpegSoundtrack> open(const std::filesystem::path& path);
  ~MpegSoundtrack();
  MpegSoundtrack(const MpegSoundtrack&) = delete;
  MpegSoundtrack& operator=(const MpegSoundtrack&) = delete;

  // Decodes until `lead` of sound is in the stream, or to the end of the
  // file (logged when it held no sound).
  void decode_for(std::chrono::milliseconds lead);
  // Decodes the rest; the stream then ends. It stops early when the stream
  // was closed (the movie closed).
  void decode_rest();
  // The stream's reader, once some sound was decoded; given out once.
  std::optional<PcmStreamReader> take_reader();

 private:
  MpegSoundtrack(std::unique_ptr<MpegAudioBlocks> blocks, std::filesystem::path path);
  // One chunk of the file; false at its end, on a failure or once the
  // stream was closed.
  bool step();

  std::unique_ptr<MpegAudioBlocks> blocks_;
  std::filesystem::path path_;
  std::optional<PcmStreamReader> reader_;
  std::optional<PcmStreamWriter> writer_;
  std::vector<std::int16_t> pcm_;
  std::uint64_t bytes_ = 0;  // pushed into the stream
  bool done_ = false;
};

// FFmpeg builds the tables of its MPEG audio decoders (layers I to III alike)
// when the first of them opens, a few milliseconds: done beside start-up, the
// first MPEG movie's open (on the script's thread, which decodes its whole
// soundtrack) finds them built. Safe from any thread.
void prepare_mpeg_audio_decoding();

// The first audio track of an MP4 movie as a WAV clip; nothing (logged) when
// there is none or it cannot be decoded.
WavClip decode_mp4_audio_clip(const std::filesystem::path& path);

}  // namespace velk
