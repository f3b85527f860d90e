// The AudioByteSource kinds the backend builds sounds from: a pack entry (or
// loose file) and a shared in-memory sound file.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "subsystem/resources/vfs.hpp"
#include "subsystem/resources/vfs_reader.hpp"
#include "velk_audio/audio_source.hpp"

namespace velk {

// A file of the Vfs as a sound's bytes. A loose file is opened at the first
// read or seek, on the thread that decodes the sound, not when the sound is
// started: sounds waiting for their turn hold no file descriptors, and one
// dropped before its turn never opens its file. A pack entry reads its pack,
// which is open already.
class PackAudioSource final : public AudioByteSource {
 public:
  explicit PackAudioSource(VfsFile file) : file_(std::move(file)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<std::uint64_t> seek(SeekFrom target) override;

 private:
  // The reader, opened at the first call.
  Result<PackEntryReader*> reader();

  VfsFile file_;
  std::optional<PackEntryReader> reader_;
};

class MemoryAudioSource final : public AudioByteSource {
 public:
  explicit MemoryAudioSource(std::shared_ptr<const std::vector<std::uint8_t>> data)
      : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Clamped to 0 ... size, like a pack entry.
  Result<std::uint64_t> seek(SeekFrom target) override;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
  std::uint64_t position_ = 0;
};

}  // namespace velk
