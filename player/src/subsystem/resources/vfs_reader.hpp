// PackEntryReader: a readable, seekable window onto one pack entry or loose
// file. It shares the pack source, so it stays valid after the Vfs is gone and
// may be handed to another thread (the audio decoder, the movie cache copier).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "subsystem/resources/vfs_pack.hpp"
#include "utils/error.hpp"

namespace velk {

// Where a seek counts from.
struct SeekFrom {
  enum class Whence { Start, End, Current };
  Whence whence;
  std::int64_t offset;  // Start: read as unsigned

  static SeekFrom start(std::uint64_t position) {
    return {Whence::Start, static_cast<std::int64_t>(position)};
  }
  static SeekFrom end(std::int64_t delta) { return {Whence::End, delta}; }
  static SeekFrom current(std::int64_t delta) { return {Whence::Current, delta}; }
};

class PackEntryReader {
 public:
  PackEntryReader(std::shared_ptr<const PackSource> source, std::uint64_t start, std::uint64_t len)
      : source_(std::move(source)), start_(start), len_(len) {}

  // Up to buffer.size() bytes at the position; 0 at the end or for an empty
  // buffer. A failed read leaves the position unchanged.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);

  // Moves the position, clamped to 0 ... len (never an error); returns it.
  std::uint64_t seek(SeekFrom target);
  void rewind() { position_ = 0; }
  std::uint64_t stream_len() { return len_; }
  std::uint64_t stream_position() { return position_; }

  // Fills the buffer or fails with EndOfFile.
  Result<void> read_exact(std::span<std::uint8_t> buffer);
  // Everything from the position to the end.
  Result<std::vector<std::uint8_t>> read_to_end();
  // Everything from the position to the end, which must be UTF-8 text.
  Result<std::string> read_to_string();

 private:
  std::shared_ptr<const PackSource> source_;
  std::uint64_t start_;
  std::uint64_t len_;
  std::uint64_t position_ = 0;  // always <= len_
};

}  // namespace velk
