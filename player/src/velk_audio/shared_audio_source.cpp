/*
 * Lets threads share one byte source by running its reads and seeks one at a time.
 */
#include "velk_audio/shared_audio_source.hpp"

namespace velk {

Result<std::size_t> SharedAudioSource::read(std::span<std::uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  // A read that waits for data keeps the mutex, so a seek waits too.
  return source_->read(buffer);
}

Result<std::uint64_t> SharedAudioSource::seek(SeekFrom target) {
  std::lock_guard lock(mutex_);
  return source_->seek(target);
}

}  // namespace velk
