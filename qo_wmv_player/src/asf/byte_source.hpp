// ByteSource: the seekable byte source the ASF reader reads from. The caller
// owns it (movie playback wraps its cached movie file; tests and tools use
// MemoryByteSource) and passes it to every AsfDemuxer call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "api/error.hpp"

namespace wmv {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 means the end of the source. Failures are Io.
  virtual WmvResult<size_t> read(std::span<uint8_t> out) = 0;
  // Moves to an absolute offset (an offset past the end is allowed; reads then give 0).
  virtual WmvResult<void> seek(uint64_t offset) = 0;
  virtual uint64_t position() const = 0;
};

// A source over bytes the caller keeps alive.
class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  WmvResult<size_t> read(std::span<uint8_t> out) override;
  WmvResult<void> seek(uint64_t offset) override;
  uint64_t position() const override { return pos_; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

enum class ReadStatus { Ok, EndOfSource };

// Fills `out` completely; EndOfSource when the source ends first (the bytes
// read so far are consumed). Io errors pass through.
WmvResult<ReadStatus> read_exact(ByteSource& source, std::span<uint8_t> out);

// Fills as much of `out` as the source holds; the count read (short only at the
// end of the source). Io errors pass through.
WmvResult<size_t> read_available(ByteSource& source, std::span<uint8_t> out);

}  // namespace wmv
