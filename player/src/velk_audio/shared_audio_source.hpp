// SharedAudioSource: one readable, seekable byte source behind a mutex in a
// shared handle, read by the audio engine's decode thread. For a movie's
// soundtrack the source is the reading side of a PcmStream.
//
// A live stream's reads wait for its writer. Where the writer may fall behind
// for as long as it pleases (a soundtrack decoded as the movie plays), its
// sound is decoded on a thread of its own; where it only runs ahead, its
// reads waiting at most for what it decodes hundreds of times faster than it
// plays (a soundtrack decoded whole in its movie's open), the sound is
// decoded as any other, by the decode threads already running.
//
// Lock order: this mutex is always taken before the held source's own (a
// PcmStream's), never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "velk_audio/audio_source.hpp"

namespace velk {

class SharedAudioSource final : public AudioByteSource {
 public:
  enum class Reads : std::uint8_t {
    MayWait,  // on the writer, for as long as it pleases
    Brief,    // only while a writer far faster than the sound catches up
  };

  explicit SharedAudioSource(std::unique_ptr<AudioByteSource> source, Reads reads = Reads::MayWait)
      : source_(std::move(source)), reads_(reads) {}

  static std::shared_ptr<SharedAudioSource> make(std::unique_ptr<AudioByteSource> source,
                                                 Reads reads = Reads::MayWait) {
    return std::make_shared<SharedAudioSource>(std::move(source), reads);
  }

  Reads reads() const { return reads_; }

  // Forward to the held source under the mutex. A C++ mutex is never poisoned
  // (an exception releases it), so "audio stream lock poisoned" cannot arise.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::uint64_t> seek(SeekFrom target) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<AudioByteSource> source_;
  Reads reads_;
};

}  // namespace velk
