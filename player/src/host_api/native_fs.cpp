// NativeFs over POSIX calls: open/pread/fstat for files, opendir for listings.
#include "host_api/native_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base_path.hpp"
#include "script/nls.hpp"
#include "utils/file.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"
#include "utils/std_streams.hpp"

namespace velk {

namespace {

// [SECTION] File descriptors

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// How messages name what stands at a path in place of a regular file.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

constexpr const char* kLogTarget = "velk::host_api::native_fs";

std::string refusal_text(const std::filesystem::path& path, mode_t mode, std::string_view action) {
  return fmt::format("{} is {}, not a regular file: not {}", path.string(), kind_of(mode), action);
}

// Something other than a regular file at `path` (through links): refused, as a
// damaged file is, and named in the log, since the kind alone cannot say what.
StorageErrorKind refuse_kind(const std::filesystem::path& path, mode_t mode, std::string_view action) {
  VELK_WARN_REPEATED(kLogTarget, "{}", refusal_text(path, mode, action));
  return StorageErrorKind::InvalidData;
}

// The kind of a failed open or stat: a missing name is NotFound, anything else
// (no permission, a fault of the disk) is Io, so that callers never take a
// file they cannot read for one that is not there.
StorageErrorKind kind_of_errno(int error) {
  return error == ENOENT || error == ENOTDIR ? StorageErrorKind::NotFound : StorageErrorKind::Io;
}

// Opens a regular file (links followed) without ever waiting on what stands
// at the path. Its kind is looked at before the open, so that no FIFO or
// device is opened at all, and again on the open file, since the name may have
// been given to something else in between; O_NONBLOCK keeps the open of a FIFO
// put there meanwhile from waiting for its other end. Anything but a regular
// file is refused with InvalidData.
StorageResult<Fd> open_regular(const std::filesystem::path& path, int flags, std::string_view action) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A file about to be created is not there yet.
    if (errno != ENOENT || (flags & O_CREAT) == 0) return std::unexpected(kind_of_errno(errno));
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(refuse_kind(path, st.st_mode, action));
  }
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(kind_of_errno(errno));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(StorageErrorKind::Io);
  if (!S_ISREG(st.st_mode)) return std::unexpected(refuse_kind(path, st.st_mode, action));
  // Reads and writes of the file itself wait as usual.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(StorageErrorKind::Io);
  return fd;
}

StorageResult<Fd> open_regular_for_read(const std::filesystem::path& path) {
  return open_regular(path, O_RDONLY, "read");
}

// One pread, retried on EINTR. Returns -1 on failure.
ssize_t pread_once(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t size) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// [SECTION] NativeFile

class NativeFile final : public HostFile {
 public:
  explicit NativeFile(int fd) : fd_(fd) {}  // takes ownership

  // pread keeps no position of its own: readers never wait for each other.
  bool concurrent_reads() const override { return true; }

  StorageResult<std::uint64_t> len() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(StorageErrorKind::Io);
    return static_cast<std::uint64_t>(st.st_size);
  }

  StorageResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) return 0;
    ssize_t n = pread_once(fd_.get(), offset, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(StorageErrorKind::Io);
    return static_cast<std::size_t>(n);
  }

 private:
  Fd fd_;
};

}  // namespace

// [SECTION] NativeFs

std::shared_ptr<NativeFs> NativeFs::at_base_path() { return std::make_shared<NativeFs>(app_base_path()); }

std::optional<std::filesystem::path> NativeFs::resolve(std::string_view path) const {
  path = strip_dot_slash(path);
  if (path.empty()) return base_;
  // Script, pack and save paths never leave the game directory.
  if (path_escapes_root(path)) return std::nullopt;
  return resolve_ignoring_case(base_, path);
}

StorageResult<std::vector<std::uint8_t>> NativeFs::read(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) return std::unexpected(StorageErrorKind::InvalidArgument);
  auto fd = open_regular_for_read(*resolved);
  if (!fd) return std::unexpected(fd.error());
  NativeFile file(fd->release());
  return file.read_all(std::numeric_limits<std::uint64_t>::max());
}

StorageResult<std::vector<std::uint8_t>> NativeFs::read_limited(std::string_view path, std::uint64_t limit) {
  auto resolved = resolve(path);
  if (!resolved) return std::unexpected(StorageErrorKind::InvalidArgument);
  auto opened = open_regular_for_read(*resolved);
  if (!opened) return std::unexpected(opened.error());
  const Fd& fd = *opened;
  std::vector<std::uint8_t> out;
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < limit) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - out.size()));
    std::size_t at = out.size();
    out.resize(at + want);
    ssize_t n;
    do {
      n = ::read(fd.get(), out.data() + at, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(StorageErrorKind::Io);
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

StorageResult<void> NativeFs::write(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto resolved = resolve(path);
  if (!resolved) return std::unexpected(StorageErrorKind::InvalidArgument);
  std::error_code ec;
  if (resolved->has_parent_path()) std::filesystem::create_directories(resolved->parent_path(), ec);
  auto opened = open_regular(*resolved, O_WRONLY | O_CREAT | O_TRUNC, "written");
  if (!opened)
    return std::unexpected(opened.error() == StorageErrorKind::InvalidData ? opened.error()
                                                                           : StorageErrorKind::Io);
  const Fd& fd = *opened;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(StorageErrorKind::Io);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// [SECTION] Temporary files of atomic writes
//
// A writer holds an exclusive flock on its temporary file from just after it
// is made until it has its final name. A clean-up (another velk starting on
// the same game) removes a temporary file only when it can take that lock at
// once, when the file has not changed for some seconds (so that one just made
// and not locked yet stays), and only while the name still names the file it
// locked: a file being written is never removed, whichever process writes it.

// Makes a temporary file from `pattern` (mkstemp's, ending in "XXXXXX"; it
// receives the name) and locks it. Should a clean-up still take the file
// between its creation and the lock (a clock far off), it removes it: then
// another one is made.
Fd make_locked_temporary(std::string& pattern) {
  const std::string blank = pattern;
  constexpr int kTries = 8;
  for (int i = 0; i < kTries; ++i) {
    pattern = blank;
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) return fd;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fd;  // the file system keeps no locks
      continue;                             // a clean-up holds it, and removes it
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
  }
  errno = EEXIST;
  return Fd(-1);
}

}  // namespace

StorageResult<void> NativeFs::write_atomic(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto resolved = resolve(path);
  if (!resolved || resolved->filename().empty()) return std::unexpected(StorageErrorKind::InvalidArgument);
  std::filesystem::path folder = resolved->has_parent_path() ? resolved->parent_path() : base_;
  // The kind alone cannot say why (read-only folder, disk full): the reason is
  // kept for write_failure.
  auto failed = [&](const char* step) {
    const int error = errno;
    WriteFailure::Cause cause = WriteFailure::Cause::Other;
    if (error == EACCES || error == EPERM || error == EROFS || error == ENOTDIR)
      cause = WriteFailure::Cause::FolderRefuses;
    else if (error == ENOSPC || error == EDQUOT)
      cause = WriteFailure::Cause::DiskFull;
    note_failure(path, {folder.string(), fmt::format("{}: {}", step, std::strerror(error)), cause});
    return std::unexpected(StorageErrorKind::Io);
  };
  // A FIFO, folder or device in the file's place (or at the end of a link
  // there) is not the user's save to replace: the rename would drop it
  // without a word. The temporary file never meets one: mkstemp takes only a
  // name that nothing has.
  if (struct stat st{}; ::stat(resolved->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    note_failure(path, {folder.string(), fmt::format("{} is {}", resolved->string(), kind_of(st.st_mode)),
                        WriteFailure::Cause::NotAFile});
    return std::unexpected(StorageErrorKind::InvalidData);
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string temp = (folder / ("." + resolved->filename().string() + ".XXXXXX")).string();
  Fd fd = make_locked_temporary(temp);
  if (!fd.valid()) return failed("create a file in it");
  ::fchmod(fd.get(), 0644);
  // The file stays open, and so locked, until it has its name (a lock kept by
  // the system for the whole process, as on NFS, would go with any close). Its
  // bytes are synced first: the close after the rename has nothing to report.
  if (!write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}) ||
      ::fsync(fd.get()) != 0) {
    auto result = failed("write the file");
    ::unlink(temp.c_str());
    return result;
  }
  if (::rename(temp.c_str(), resolved->c_str()) != 0) {
    auto result = failed("put the file in place");
    ::unlink(temp.c_str());
    return result;
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());  // the rename itself survives a power loss
  end_failure_run();
  return {};
}

void NativeFs::note_failure(std::string_view path, WriteFailure failure) {
  std::lock_guard lock(failures_mutex_);
  failures_.insert_or_assign(std::string(path), std::move(failure));
}

void NativeFs::end_failure_run() {
  std::lock_guard lock(failures_mutex_);
  failures_.clear();
}

std::optional<WriteFailure> NativeFs::write_failure(std::string_view path) const {
  std::lock_guard lock(failures_mutex_);
  auto found = failures_.find(std::string(path));
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

bool NativeFs::exists(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) return false;
  struct stat st {};
  return ::stat(resolved->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

StorageResult<void> NativeFs::remove(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) return std::unexpected(StorageErrorKind::InvalidArgument);
  if (::unlink(resolved->c_str()) != 0) return std::unexpected(StorageErrorKind::Io);
  return {};
}

StorageResult<bool> NativeFs::remove_abandoned(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) return std::unexpected(StorageErrorKind::InvalidArgument);
  // Opened only to be locked. A file this user cannot open (another user's,
  // still private to its writer) stays.
  Fd fd(::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(kind_of_errno(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(StorageErrorKind::Io);
  const std::time_t unchanged_for = std::time(nullptr) - opened.st_mtime;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;  // being written
    // No locks on this file system: a write in progress changes its file
    // within moments, so only one left unchanged for a while is abandoned.
    constexpr std::time_t kUnlockedUnchangedSeconds = 60;
    if (unchanged_for < kUnlockedUnchangedSeconds) return false;
  } else {
    // A file just made may not be locked by its writer yet.
    constexpr std::time_t kJustMadeSeconds = 10;
    if (unchanged_for < kJustMadeSeconds) return false;
  }
  // Its writer may have given the file its final name since it was opened.
  struct stat named {};
  if (::stat(resolved->c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino)
    return false;
  if (::unlink(resolved->c_str()) != 0) return std::unexpected(StorageErrorKind::Io);
  return true;
}

StorageResult<void> NativeFs::rename(std::string_view from, std::string_view to) {
  auto source = resolve(from);
  auto target = resolve(to);
  if (!source || !target) return std::unexpected(StorageErrorKind::InvalidArgument);
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) return std::unexpected(StorageErrorKind::InvalidArgument);
  if (::rename(source->c_str(), target->c_str()) != 0) {
    return std::unexpected(errno == ENOENT ? StorageErrorKind::NotFound : StorageErrorKind::Io);
  }
  return {};
}

StorageResult<std::vector<std::string>> NativeFs::read_dir(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) return std::unexpected(StorageErrorKind::InvalidArgument);
  const std::filesystem::path& dir = resolved->empty() ? std::filesystem::path(".") : *resolved;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(StorageErrorKind::NotFound);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Follows symbolic links: a link to a regular file counts as one.
    if (::fstatat(::dirfd(handle), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!utf8_is_valid(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(handle);
  return names;
}

StorageResult<std::unique_ptr<HostFile>> NativeFs::open(std::string_view path) {
  auto resolved = resolve(path);
  if (!resolved) return std::unexpected(StorageErrorKind::InvalidArgument);
  auto fd = open_regular_for_read(*resolved);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<HostFile>(std::make_unique<NativeFile>(fd->release()));
}

}  // namespace velk
