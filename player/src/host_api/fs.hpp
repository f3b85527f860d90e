// The host file-system interface: every file velk reads from or writes into
// the game directory goes through `HostFs`, with relative "/"-separated paths
// such as "save/velk_s001.bin". Failures are one-byte `StorageErrorKind`s,
// never operating-system error codes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// The failure kind of the file layer; the numbers are stored and fixed.
enum class StorageErrorKind : std::uint8_t {
  Io = 0,
  NotFound = 1,
  InvalidData = 2,
  InvalidArgument = 3,  // also: a path that would leave the base directory
  Unsupported = 4,      // HostFs::open of an implementation without positional reads
  OutOfMemory = 5,
  CapacityExceeded = 6,
  EndOfFile = 7,
  Backend = 8,
};

// The variant name ("NotFound"), as messages print it.
std::string_view storage_error_kind_name(StorageErrorKind kind);

template <typename T>
using StorageResult = std::expected<T, StorageErrorKind>;

// Why a write failed, where the store can say more than the kind: for
// messages that tell the user what to do.
struct WriteFailure {
  enum class Cause : std::uint8_t {
    FolderRefuses,  // no permission, a read-only disk, a file where the folder should be
    DiskFull,       // no space or quota left
    NotAFile,       // something other than a regular file in the file's place
    Other,
  };
  std::string folder;  // the folder the file was to go in, as messages name it
  std::string reason;  // what failed, in the system's words ("create: Permission denied")
  Cause cause = Cause::Other;
};

// One open file, for positional reads. Closes the file when destroyed. Readers
// that share a handle serialise on a lock of their own, unless the file says
// its reads may run at once (concurrent_reads).
class HostFile {
 public:
  virtual ~HostFile() = default;

  // Whether read_at may be called from several threads at once: a positional
  // read that moves no shared position (pread), so many readers of one pack
  // never queue behind each other.
  virtual bool concurrent_reads() const { return false; }

  // The file's current size.
  virtual StorageResult<std::uint64_t> len() = 0;
  // One read at `offset`; may return fewer bytes than asked, 0 at or past the end.
  virtual StorageResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Fills the whole buffer: EndOfFile when the file ends first, InvalidArgument
  // when the offset would pass 2^64 - 1. An empty buffer succeeds at once.
  virtual StorageResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  // The whole file; CapacityExceeded when it is larger than `cap` (equal is fine).
  virtual StorageResult<std::vector<std::uint8_t>> read_all(std::uint64_t cap);
};

// The host file system rooted at a base directory. Shared (std::shared_ptr)
// and safe to call from any thread. Paths are relative: leading "./" are
// dropped, the empty path names the base directory itself, and a path that
// would leave the base directory (absolute, drive prefix, "..") is refused
// with InvalidArgument (exists() answers false). Something other than a
// regular file at a path (a folder, a FIFO, a device; links are followed) is
// refused by every read and write with InvalidData, without waiting on it and
// without replacing it; a file that is there but cannot be opened is Io, never
// NotFound.
class HostFs {
 public:
  virtual ~HostFs() = default;

  virtual StorageResult<std::vector<std::uint8_t>> read(std::string_view path) = 0;
  // The whole file, refused with CapacityExceeded before anything is read when
  // it is larger than `cap` (files from outside, such as saves). The default
  // opens the file and reads it with HostFile::read_all.
  virtual StorageResult<std::vector<std::uint8_t>> read_bounded(std::string_view path, std::uint64_t cap);
  // At most `limit` bytes from the start; a longer file is not an error.
  virtual StorageResult<std::vector<std::uint8_t>> read_limited(std::string_view path,
                                                                std::uint64_t limit) = 0;
  // Creates the missing parent folders, then creates or truncates the file.
  virtual StorageResult<void> write(std::string_view path, std::span<const std::uint8_t> bytes) = 0;
  // Replaces the file whole: afterwards it holds either its old bytes or all the
  // new ones, also when the process is killed midway (save files). The default
  // is `write`, for stores that have no partial state to leave behind.
  virtual StorageResult<void> write_atomic(std::string_view path, std::span<const std::uint8_t> bytes) {
    return write(path, bytes);
  }
  // Removes a temporary file that an interrupted write_atomic left behind,
  // unless a write_atomic of any process is still writing it: true when
  // removed, false when left in place. The default removes it, for stores
  // whose atomic writes leave no temporary files.
  virtual StorageResult<bool> remove_abandoned(std::string_view path) {
    auto removed = remove(path);
    if (!removed) return std::unexpected(removed.error());
    return true;
  }
  // Why the last write_atomic of `path` failed, when it failed and the store
  // knows more than the kind; nothing once an atomic write has succeeded since.
  virtual std::optional<WriteFailure> write_failure(std::string_view path) const {
    (void)path;
    return std::nullopt;
  }
  // True only for an existing regular file.
  virtual bool exists(std::string_view path) = 0;
  virtual StorageResult<void> remove(std::string_view path) = 0;
  // Gives a file a new name in the same store; a name already taken is never
  // replaced (InvalidArgument). The default has no way to rename: Unsupported.
  virtual StorageResult<void> rename(std::string_view from, std::string_view to) {
    (void)from;
    (void)to;
    return std::unexpected(StorageErrorKind::Unsupported);
  }
  // Bare names of the regular files in a folder, in the system's order (not sorted).
  virtual StorageResult<std::vector<std::string>> read_dir(std::string_view path) = 0;
  virtual StorageResult<std::unique_ptr<HostFile>> open(std::string_view path) = 0;
  // The path as messages name it for the user (the full path on disk where
  // there is one).
  virtual std::string display_path(std::string_view path) const { return std::string(path); }
};

}  // namespace velk

template <>
struct fmt::formatter<velk::StorageErrorKind> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(velk::StorageErrorKind kind, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(velk::storage_error_kind_name(kind), ctx);
  }
};
