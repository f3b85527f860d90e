/*
 * Carries live 16-bit samples from a writer to a reader on another thread as the bytes of an
 * endless WAV file. Both handles share one state, guarded by its mutex: a header served first,
 * then a byte ring that the writer fills and the reader empties. The writer waits while the ring
 * holds its limit, the reader while it is empty. Ending lets the reader drain what is queued
 * before it sees the end; closing stops both sides at once, leaving queued bytes unread.
 */
#include "velk_audio/pcm_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "velk_audio/ring.hpp"

namespace velk {

struct PcmStream::State {
  std::mutex mutex;
  std::condition_variable data_available;
  std::condition_variable space_available;
  // kLimit bytes at first, grown up to `limit`; never cleared: a page of it
  // is first touched when the writer reaches it (a stream opened in a
  // movie's open does not fault in a whole mebibyte of zeros first, 4 to 8 ms
  // of a virtual machine's page faults).
  std::unique_ptr<std::uint8_t[]> storage;
  // The usable view of storage; it must be set again whenever storage is replaced.
  std::span<std::uint8_t> ring;
  std::size_t head = 0;  // index of the oldest queued byte
  std::size_t queued = 0;
  std::size_t limit = kLimit;
  // Below kHeaderSize the reader is still inside the header, so this also selects where the next
  // byte comes from.
  std::uint64_t position = 0;  // bytes handed to the reader, header included
  std::array<std::uint8_t, kHeaderSize> header{};
  bool ended = false;
  bool closed = false;

  // Appends up to `bytes.size()` bytes below the limit; answers how many.
  std::size_t append(std::span<const std::uint8_t> bytes) {
    // Callers hold the mutex. Since queued never passes limit, the subtraction cannot wrap, and
    // the size asked of grow stays within the limit.
    std::size_t n = std::min<std::size_t>(bytes.size(), limit - queued);
    if (queued + n > ring.size()) grow(queued + n);
    // The write index is worked out after any growth, because growing moves the oldest byte to
    // index 0.
    ring_write(ring, (head + queued) % ring.size(), bytes.first(n));
    queued += n;
    return n;
  }

  // A ring of at least `bytes` (twice the old one, within the limit), the
  // queued bytes moved to its start.
  void grow(std::size_t bytes) {
    // Doubling keeps repeated copies rare. For example, a ring of 1000 bytes that needs 1010 under
    // a limit of 1500 gets clamp(2000, 1010, 1500) = 1500.
    const std::size_t size = std::clamp(2 * ring.size(), bytes, limit);
    auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    // Must run before storage is replaced, since ring still points into the old block; it also
    // unwraps bytes that ran past the ring's end.
    ring_read(std::span<const std::uint8_t>(ring), head, std::span(larger.get(), queued));
    storage = std::move(larger);
    ring = std::span(storage.get(), size);
    head = 0;
  }

  // Moves up to `out.size()` queued bytes into out; answers how many.
  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), queued);
    ring_read(std::span<const std::uint8_t>(ring), head, out.first(n));
    head = (head + n) % ring.size();
    queued -= n;
    return n;
  }

  // The flag is set under the mutex so that a thread that has just checked it and is about to wait
  // cannot miss the wake-up. Both conditions are notified because either side may be sleeping when
  // the stream ends or closes.
  void shut(bool State::*flag) {
    std::lock_guard lock(mutex);
    this->*flag = true;
    data_available.notify_all();
    space_available.notify_all();
  }
};

namespace {

// Writes the low byte first whatever the machine's byte order, as WAV requires: 0x1234 becomes 34
// 12.
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  put_u16(at, static_cast<std::uint16_t>(v));
  put_u16(at + 2, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::array<std::uint8_t, PcmStream::kHeaderSize> PcmStream::wav_header(std::uint32_t sample_rate,
                                                                       std::uint16_t channels) {
  std::array<std::uint8_t, kHeaderSize> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The length of a live stream is not known in advance, so this size and the data size below hold
  // the largest value.
  put_u32(h.data() + 4, 0xFFFFFFFFu);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, channels);
  put_u32(h.data() + 24, sample_rate);
  // Bytes per second, at two bytes a sample: 48000 Hz in stereo gives 192000, with 4 bytes a frame
  // in the next field.
  put_u32(h.data() + 28, sample_rate * channels * 2u);
  put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 2u));
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, 0xFFFFFFFFu);
  return h;
}

std::pair<PcmStreamReader, PcmStreamWriter> PcmStream::create(std::uint32_t sample_rate,
                                                              std::uint16_t channels, std::uint64_t limit) {
  auto state = std::make_shared<State>();
  state->storage = std::make_unique_for_overwrite<std::uint8_t[]>(kLimit);
  state->ring = std::span(state->storage.get(), kLimit);
  // The lower bound keeps the limit from falling below the ring already allocated; the upper one
  // keeps doubling the ring's size, and head + queued, from overflowing.
  state->limit = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(limit, kLimit, std::numeric_limits<std::size_t>::max() / 2));
  state->header = wav_header(sample_rate, channels);
  return {PcmStreamReader(state), PcmStreamWriter(state)};
}

// [SECTION] Reader

PcmStreamReader::PcmStreamReader(std::shared_ptr<PcmStream::State> state) : state_(std::move(state)) {}

PcmStreamReader::PcmStreamReader(const PcmStreamReader& other) : state_(other.state_) {}

PcmStreamReader::~PcmStreamReader() {
  if (state_ != nullptr) finish();
}

void PcmStreamReader::finish() { state_->shut(&PcmStream::State::closed); }

// Blocks only while it has nothing to give: once some bytes are copied it returns short rather
// than wait for more. With a non-empty buffer, 0 means the stream ended and was drained, or was
// closed.
Result<std::size_t> PcmStreamReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  PcmStream::State& s = *state_;
  std::unique_lock lock(s.mutex);
  std::size_t copied = 0;
  // The header needs no writer, so it is served even before the first sample is pushed. A small
  // buffer takes it in pieces, position remembering how far it got.
  while (s.position < PcmStream::kHeaderSize && copied < buffer.size()) {
    std::size_t n = std::min<std::size_t>(buffer.size() - copied, PcmStream::kHeaderSize - s.position);
    std::memcpy(buffer.data() + copied, s.header.data() + s.position, n);
    copied += n;
    s.position += n;
  }
  while (copied < buffer.size() && !s.closed) {
    if (s.queued == 0) {
      // Tested only when the queue is empty, so bytes pushed before the end are still delivered.
      if (copied > 0 || s.ended) break;
      // The wait releases the mutex so the writer can push; the loop then checks everything again,
      // which also covers spurious wake-ups.
      s.data_available.wait(lock);
      continue;
    }
    std::size_t n = s.take(buffer.subspan(copied));
    copied += n;
    s.position += n;
    s.space_available.notify_all();
  }
  return copied;
}

// Accepts only seeks that move nothing: asking for the current position, or going to the start
// before a byte was read. Consumed bytes are not kept, so other targets fail.
Result<std::uint64_t> PcmStreamReader::seek(SeekFrom target) {
  std::lock_guard lock(state_->mutex);
  if (target.offset == 0 && target.whence == SeekFrom::Whence::Current) return state_->position;
  if (target.offset == 0 && target.whence == SeekFrom::Whence::Start && state_->position == 0) return 0;
  return fail(ErrorKind::Unsupported, "a live PCM stream cannot seek");
}

std::uint64_t PcmStreamReader::stream_position() {
  std::lock_guard lock(state_->mutex);
  return state_->position;
}

Result<void> PcmStreamReader::rewind() {
  VELK_TRY(seek(SeekFrom::start(0)));
  return {};
}

Result<void> PcmStreamReader::read_exact(std::span<std::uint8_t> buffer) {
  // One read may return less than asked, for example the 44 header bytes alone, so it repeats
  // until the buffer is full. If the stream ends first, the bytes already taken stay consumed.
  while (!buffer.empty()) {
    std::size_t n = VELK_TRY(read(buffer));
    if (n == 0) return fail(ErrorKind::EndOfFile, "failed to fill whole buffer");
    buffer = buffer.subspan(n);
  }
  return {};
}

Result<std::vector<std::uint8_t>> PcmStreamReader::read_to_end() {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 8192> chunk{};
  while (true) {
    // Blocks between pushes, so the whole call returns only once the writer has ended the stream
    // or either side has closed it.
    std::size_t n = VELK_TRY(read(chunk));
    if (n == 0) return out;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// [SECTION] Writer

PcmStreamWriter::PcmStreamWriter(std::shared_ptr<PcmStream::State> state) : state_(std::move(state)) {}

PcmStreamWriter& PcmStreamWriter::operator=(PcmStreamWriter&& other) noexcept {
  if (this != &other) {
    // The stream being let go is ended first, so its reader drains it and sees the end instead of
    // waiting for samples that cannot come.
    if (state_ != nullptr) end();
    state_ = std::move(other.state_);
  }
  return *this;
}

PcmStreamWriter::~PcmStreamWriter() {
  if (state_ != nullptr) end();
}

void PcmStreamWriter::end() { state_->shut(&PcmStream::State::ended); }

void PcmStreamWriter::finish() { state_->shut(&PcmStream::State::closed); }

// Blocks until every sample is queued, not until it is read. A false answer means the stream was
// ended or closed, though a first part of the samples may already have been queued.
bool PcmStreamWriter::push_samples(std::span<const std::int16_t> samples) {
  // The bytes are laid out low byte first before the mutex is taken, so the reader is not held up
  // by the conversion.
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto v = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(v);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  PcmStream::State& s = *state_;
  std::unique_lock lock(s.mutex);
  std::span<const std::uint8_t> rest(bytes);
  while (true) {
    // Tested before the flags, so a push whose last byte was queued succeeds, as does an empty one
    // even on a closed stream.
    if (rest.empty()) return true;
    if (s.closed || s.ended) return false;
    if (s.queued < s.limit) {
      // Takes only what fits below the limit. A push larger than the limit therefore goes in
      // pieces, each announced to the reader so that it can make room for the next.
      rest = rest.subspan(s.append(rest));
      s.data_available.notify_all();
      continue;
    }
    s.space_available.wait(lock);
  }
}

}  // namespace velk
