/*
 * Reads one byte range of a shared pack source through a position of its own. read is where bytes
 * are fetched and the position advances; read_exact and read_to_end loop over it because it may
 * return fewer bytes than asked, and read_to_string checks what read_to_end returns. The unsigned
 * subtractions len_ - position_ rely on the position never passing the length.
 */
#include "subsystem/resources/vfs_reader.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "script/nls.hpp"

namespace velk {

Result<std::size_t> PackEntryReader::read(std::span<std::uint8_t> buffer) {
  if (position_ >= len_ || buffer.empty()) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), len_ - position_));
  std::size_t count = VELK_TRY(source_->read_at(start_ + position_, buffer.first(want)));
  // Capped at want, so a source reporting more than was asked cannot push the position past len_.
  position_ += std::min<std::uint64_t>(count, want);
  return count;
}

// With len_ 100, End with -30 gives 70, and Current with -30 at position 10 gives 0.
std::uint64_t PackEntryReader::seek(SeekFrom target) {
  auto offset_from = [&](std::uint64_t base, std::int64_t delta) -> std::uint64_t {
    if (delta < 0) {
      std::uint64_t back = static_cast<std::uint64_t>(-(delta + 1)) + 1;  // |delta| without overflow
      return back > base ? 0 : base - back;
    }
    std::uint64_t forward = static_cast<std::uint64_t>(delta);
    // A sum that would wrap past 2^64 becomes len_ instead of a small position.
    return forward > std::numeric_limits<std::uint64_t>::max() - base ? len_ : base + forward;
  };
  std::uint64_t wanted = 0;
  switch (target.whence) {
    case SeekFrom::Whence::Start:
      wanted = static_cast<std::uint64_t>(target.offset);
      break;
    case SeekFrom::Whence::End:
      wanted = offset_from(len_, target.offset);
      break;
    case SeekFrom::Whence::Current:
      wanted = offset_from(position_, target.offset);
      break;
  }
  position_ = std::min(wanted, len_);
  return position_;
}

Result<void> PackEntryReader::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    std::size_t count = VELK_TRY(read(buffer.subspan(filled)));
    // Bytes read before this failure stay consumed: the position is not moved back.
    if (count == 0) return fail(ErrorKind::EndOfFile, "failed to fill whole buffer");
    filled += count;
  }
  return {};
}

Result<std::vector<std::uint8_t>> PackEntryReader::read_to_end() {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len_ - position_));
  std::size_t filled = 0;
  while (filled < out.size()) {
    std::size_t count = VELK_TRY(read(std::span(out).subspan(filled)));
    // A source that ends early gives a shorter result here, not an error as in read_exact.
    if (count == 0) break;
    filled += count;
  }
  out.resize(filled);
  return out;
}

Result<std::string> PackEntryReader::read_to_string() {
  std::vector<std::uint8_t> bytes = VELK_TRY(read_to_end());
  if (!utf8_is_valid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return fail(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace velk
