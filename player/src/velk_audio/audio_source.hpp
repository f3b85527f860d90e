// AudioByteSource: a readable, seekable byte source that the audio decoder
// reads a sound file from (a pack entry, an in-memory file, a live PCM stream).
#pragma once

#include <cstdint>
#include <span>

#include "subsystem/resources/vfs_reader.hpp"
#include "utils/error.hpp"

namespace velk {

class AudioByteSource {
 public:
  virtual ~AudioByteSource() = default;
  // Up to buffer.size() bytes; 0 means the end of the data.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // Moves the position and answers it; a source that cannot seek fails.
  virtual Result<std::uint64_t> seek(SeekFrom target) = 0;
};

}  // namespace velk
