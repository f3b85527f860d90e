/*
 * Builds whole-file reads out of the two primitives a store must supply, len and read_at.
 * read_bounded opens the file and calls read_all, which sizes its buffer from len and fills it
 * through read_exact_at. An error from any step is passed up unchanged, and the partly filled
 * vector is dropped.
 */
#include "host_api/fs.hpp"

#include <limits>

namespace velk {

std::string_view storage_error_kind_name(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::Io:
      return "Io";
    case StorageErrorKind::NotFound:
      return "NotFound";
    case StorageErrorKind::InvalidData:
      return "InvalidData";
    case StorageErrorKind::InvalidArgument:
      return "InvalidArgument";
    case StorageErrorKind::Unsupported:
      return "Unsupported";
    case StorageErrorKind::OutOfMemory:
      return "OutOfMemory";
    case StorageErrorKind::CapacityExceeded:
      return "CapacityExceeded";
    case StorageErrorKind::EndOfFile:
      return "EndOfFile";
    case StorageErrorKind::Backend:
      return "Backend";
  }
  return "Unknown";
}

StorageResult<void> HostFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // read_at may return short counts: for 10 bytes at offset 100, a first count of 6 leads to a
  // second call at 106 for the last 4.
  while (filled < buffer.size()) {
    auto count = read_at(offset, buffer.subspan(filled));
    if (!count) return std::unexpected(count.error());
    // Without this exit, a zero count would repeat the same read forever.
    if (*count == 0) return std::unexpected(StorageErrorKind::EndOfFile);
    if (*count > std::numeric_limits<std::uint64_t>::max() - offset) {
      return std::unexpected(StorageErrorKind::InvalidArgument);
    }
    offset += *count;
    filled += *count;
  }
  return {};
}

StorageResult<std::vector<std::uint8_t>> HostFile::read_all(std::uint64_t cap) {
  auto size = len();
  if (!size) return std::unexpected(size.error());
  if (*size > cap) return std::unexpected(StorageErrorKind::CapacityExceeded);
  // Matters where size_t is narrower than 64 bits: the cast below would cut the size short.
  if (*size > std::numeric_limits<std::size_t>::max()) return std::unexpected(StorageErrorKind::OutOfMemory);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  // A file that shrank after len fails here with EndOfFile; bytes appended since are not read.
  auto read = read_exact_at(0, bytes);
  if (!read) return std::unexpected(read.error());
  return bytes;
}

StorageResult<std::vector<std::uint8_t>> HostFs::read_bounded(std::string_view path, std::uint64_t cap) {
  auto file = open(path);
  if (!file) return std::unexpected(file.error());
  return (*file)->read_all(cap);
}

}  // namespace velk
