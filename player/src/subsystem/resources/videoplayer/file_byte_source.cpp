/*
 * Serves reads from a stdio file, small ones out of a buffer that is refilled only once it is used
 * up, large ones straight into the caller's memory. A read may return fewer bytes than asked for,
 * and 0 for a non-empty request means the end of the file.
 */
#include "subsystem/resources/videoplayer/file_byte_source.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

namespace velk {

Result<std::unique_ptr<FileByteSource>> FileByteSource::open(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(ErrorKind::Io, "{}: {}", path.string(), std::strerror(errno));
  return std::unique_ptr<FileByteSource>(new FileByteSource(file));
}

FileByteSource::~FileByteSource() { std::fclose(file_); }

wmv::WmvResult<size_t> FileByteSource::read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // Large reads skip the buffer.
    if (out.size() >= buffer_.size()) {
      size_t n = std::fread(out.data(), 1, out.size(), file_);
      if (n == 0 && std::ferror(file_)) return std::unexpected(wmv::WmvError::io(std::strerror(errno)));
      position_ += n;
      return n;
    }
    size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    if (n == 0 && std::ferror(file_)) return std::unexpected(wmv::WmvError::io(std::strerror(errno)));
    begin_ = 0;
    end_ = n;
    if (n == 0) return 0;
  }
  size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  // Counts the bytes handed out, not those taken from the file: after a first read of 100 bytes
  // the file may stand at 8192 while position_ is 100.
  position_ += n;
  return n;
}

wmv::WmvResult<void> FileByteSource::seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<long>::max()) ||
      std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0)
    return std::unexpected(wmv::WmvError::io(std::strerror(errno)));
  // The buffered bytes belong to the old place, so they are dropped and the next read starts from
  // the file at the new offset.
  begin_ = end_ = 0;
  position_ = offset;
  return {};
}

}  // namespace velk
