// The AudioByteSource kinds the backend builds sounds from: a pack entry (or
// loose file) and a shared in-memory sound file.
#pragma once

#include <memory>
#include <vector>

#include "subsystem/resources/vfs_reader.hpp"
#include "velk_audio/audio_source.hpp"

namespace velk {

class PackAudioSource final : public AudioByteSource {
 public:
  explicit PackAudioSource(PackEntryReader reader) : reader_(std::move(reader)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return reader_.read(buffer); }
  Result<std::uint64_t> seek(SeekFrom target) override { return reader_.seek(target); }

 private:
  PackEntryReader reader_;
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
