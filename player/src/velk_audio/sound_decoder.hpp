// SoundDecoder: turns one sound file, read from an AudioByteSource, into the
// engine's PCM: interleaved float stereo at kEngineRate. FFmpeg serves every
// container and codec except ASF, whose WMA streams go to the WMA decoders of
// qo_wmv_player.
//
// Decoded sizes are bounded by the codec's frame size: nothing is decoded
// ahead beyond one packet, and no size from a header is ever used to allocate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "velk_audio/audio_source.hpp"

namespace velk {

inline constexpr std::uint32_t kEngineRate = 48000;

// Formats outside these bounds are refused as broken files.
inline constexpr std::uint32_t kMinSampleRate = 1000;
inline constexpr std::uint32_t kMaxSampleRate = 768000;
inline constexpr std::uint32_t kMaxChannels = 32;

class SoundDecoder {
 public:
  virtual ~SoundDecoder() = default;
  // Appends the next decoded frames (pairs of floats) to `out`; false at the
  // end of the sound (nothing appended).
  virtual Result<bool> decode(std::vector<float>& out) = 0;
  // Back to the first frame (for loops); fails on a source that cannot seek.
  virtual Result<void> rewind() = 0;
};

// Probes the source and opens a decoder for its first audio stream.
Result<std::unique_ptr<SoundDecoder>> open_sound_decoder(std::shared_ptr<AudioByteSource> source);

// Each kind, for tests. A live source (one that cannot seek to its end: a
// PcmStream) is read as the PCM its head states, frames decoded as they come.
Result<std::unique_ptr<SoundDecoder>> open_ffmpeg_decoder(std::shared_ptr<AudioByteSource> source);
Result<std::unique_ptr<SoundDecoder>> open_asf_wma_decoder(std::shared_ptr<AudioByteSource> source);
Result<std::unique_ptr<SoundDecoder>> open_pcm_stream_decoder(std::shared_ptr<AudioByteSource> source);
// Whether the source is live (its position is put back otherwise).
bool is_live_source(AudioByteSource& source);

}  // namespace velk
