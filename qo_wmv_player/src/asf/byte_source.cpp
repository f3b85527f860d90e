// Byte sources for the ASF reader.
#include "asf/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace wmv {

WmvResult<size_t> MemoryByteSource::read(std::span<uint8_t> out) {
  // A seek may leave pos_ past the end, so this test comes first: without it the unsigned
  // subtraction below would wrap.
  if (pos_ >= bytes_.size()) return size_t{0};
  size_t n = std::min<uint64_t>(out.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

WmvResult<void> MemoryByteSource::seek(uint64_t offset) {
  pos_ = offset;
  return {};
}

WmvResult<ReadStatus> read_exact(ByteSource& source, std::span<uint8_t> out) {
  const size_t done = WMV_TRY(read_available(source, out));
  return done == out.size() ? ReadStatus::Ok : ReadStatus::EndOfSource;
}

WmvResult<size_t> read_available(ByteSource& source, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // A read may give fewer bytes than asked before the end, so the loop asks again for the
    // unfilled tail and stops only at 0.
    size_t n = WMV_TRY(source.read(out.subspan(done)));
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace wmv
