/*
 * Serves a sound's bytes by passing reads and seeks to a vfs reader opened on demand, or by
 * copying from a shared vector.
 */
#include "velk_audio/byte_sources.hpp"

#include <algorithm>
#include <cstring>

namespace velk {

Result<PackEntryReader*> PackAudioSource::reader() {
  // A failed open leaves reader_ empty, so the next read or seek tries again.
  if (!reader_) {
    VfsStream stream = VELK_TRY_CONTEXT(file_.open(), "open audio stream from vfs");
    reader_.emplace(std::move(stream.reader));
  }
  return &*reader_;
}

Result<std::size_t> PackAudioSource::read(std::span<std::uint8_t> buffer) {
  PackEntryReader* r = VELK_TRY(reader());
  return r->read(buffer);
}

Result<std::uint64_t> PackAudioSource::seek(SeekFrom target) {
  PackEntryReader* r = VELK_TRY(reader());
  return r->seek(target);
}

Result<std::size_t> MemoryAudioSource::read(std::span<std::uint8_t> buffer) {
  const std::uint64_t size = data_->size();
  // Both read and seek keep position_ at or below size, so the subtraction cannot wrap.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - position_));
  if (n == 0) return 0;
  std::memcpy(buffer.data(), data_->data() + position_, n);
  position_ += n;
  return n;
}

Result<std::uint64_t> MemoryAudioSource::seek(SeekFrom target) {
  const auto size = static_cast<std::int64_t>(data_->size());
  std::int64_t base = 0;
  switch (target.whence) {
    case SeekFrom::Whence::Start:
      // Compared as unsigned: a negative offset becomes huge and lands at the end, not at 0.
      position_ = std::min(static_cast<std::uint64_t>(target.offset), static_cast<std::uint64_t>(size));
      return position_;
    case SeekFrom::Whence::End:
      base = size;
      break;
    case SeekFrom::Whence::Current:
      base = static_cast<std::int64_t>(position_);
      break;
  }
  // The offset is cut to the size first so that the sum cannot overflow. With 100 bytes and
  // position 30, an offset of -50 gives -20, then 0.
  std::int64_t to =
      std::clamp<std::int64_t>(base + std::clamp<std::int64_t>(target.offset, -size, size), 0, size);
  position_ = static_cast<std::uint64_t>(to);
  return position_;
}

}  // namespace velk
