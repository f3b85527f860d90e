// PcmStream: a live PCM soundtrack carried from a decoding thread to the audio
// engine, read as a WAV file of unknown length: a 44-byte header (sizes
// 0xFFFFFFFF) first, then interleaved signed 16-bit little-endian samples as
// they arrive. A bounded FIFO of 1 MiB: the reader waits for data, the writer
// waits for room. One writer, one reader; one mutex with two wait points.
//
// A stream made with a larger limit (a soundtrack decoded whole while its
// movie opens, heard from its first samples on) reserves 1 MiB and grows its
// queue as the writer runs ahead, up to that limit.
//
// Dropping the writer ends the stream; dropping a reader closes it for both
// sides (what is still queued is discarded).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "velk_audio/audio_source.hpp"

namespace velk {

class PcmStreamReader;
class PcmStreamWriter;

class PcmStream {
 public:
  static constexpr std::uint64_t kLimit = 0x100000;  // bytes the writer may queue
  static constexpr std::size_t kHeaderSize = 44;

  // A fresh stream; returns its reading and its writing handle. `limit`:
  // the bytes the writer may queue (at least kLimit).
  static std::pair<PcmStreamReader, PcmStreamWriter> create(std::uint32_t sample_rate, std::uint16_t channels,
                                                            std::uint64_t limit = kLimit);

  // The WAV header a stream of this format starts with.
  static std::array<std::uint8_t, kHeaderSize> wav_header(std::uint32_t sample_rate, std::uint16_t channels);

  // Shared state; reached through the handles.
  struct State;
};

// The reading side (clonable). Dropping any reader closes the stream.
class PcmStreamReader final : public AudioByteSource {
 public:
  explicit PcmStreamReader(std::shared_ptr<PcmStream::State> state);
  PcmStreamReader(const PcmStreamReader& other);
  PcmStreamReader(PcmStreamReader&&) noexcept = default;
  PcmStreamReader& operator=(const PcmStreamReader&) = delete;
  PcmStreamReader& operator=(PcmStreamReader&&) = delete;
  ~PcmStreamReader() override;

  // Blocks only while it has nothing to return; 0 at the end of the stream.
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // Only the current position (offset 0) and the start while nothing was read.
  Result<std::uint64_t> seek(SeekFrom target) override;
  std::uint64_t stream_position();
  Result<void> rewind();
  // Fills the buffer or fails with EndOfFile.
  Result<void> read_exact(std::span<std::uint8_t> buffer);
  Result<std::vector<std::uint8_t>> read_to_end();

  // Shuts the stream for both sides.
  void finish();

 private:
  std::shared_ptr<PcmStream::State> state_;
};

// The writing side (one per stream). Dropping it ends the stream.
class PcmStreamWriter {
 public:
  explicit PcmStreamWriter(std::shared_ptr<PcmStream::State> state);
  PcmStreamWriter(PcmStreamWriter&&) noexcept = default;
  PcmStreamWriter& operator=(PcmStreamWriter&&) noexcept;
  PcmStreamWriter(const PcmStreamWriter&) = delete;
  PcmStreamWriter& operator=(const PcmStreamWriter&) = delete;
  ~PcmStreamWriter();

  // Queues the samples, waiting for room; true when all were queued, false
  // when the stream ended or closed first (the rest are dropped).
  bool push_samples(std::span<const std::int16_t> samples);
  // No more data will come.
  void end();
  // Shuts the stream for both sides.
  void finish();

 private:
  std::shared_ptr<PcmStream::State> state_;
};

}  // namespace velk
