// SharedAudioSource: one readable, seekable byte source behind a mutex in a
// shared handle, read by the audio engine's decode thread. For a movie's
// soundtrack the source is the reading side of a PcmStream.
//
// Lock order: this mutex is always taken before the held source's own (a
// PcmStream's), never the other way round.
#pragma once

#include <memory>
#include <mutex>

#include "velk_audio/audio_source.hpp"

namespace velk {

class SharedAudioSource final : public AudioByteSource {
 public:
  explicit SharedAudioSource(std::unique_ptr<AudioByteSource> source) : source_(std::move(source)) {}

  static std::shared_ptr<SharedAudioSource> make(std::unique_ptr<AudioByteSource> source) {
    return std::make_shared<SharedAudioSource>(std::move(source));
  }

  // Forward to the held source under the mutex. A C++ mutex is never poisoned
  // (an exception releases it), so "audio stream lock poisoned" cannot arise.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::uint64_t> seek(SeekFrom target) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<AudioByteSource> source_;
};

}  // namespace velk
