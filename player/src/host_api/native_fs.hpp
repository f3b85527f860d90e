// NativeFs: the HostFs over the operating system's file system, rooted at a
// base directory (normally app_base_path()).
//
// Games are authored on Windows, whose file system ignores letter case. On a
// case-sensitive system NativeFs resolves a path that does not exist as
// written by matching each component against its folder's listing without
// regard to ASCII case; writes reuse the existing folders found that way.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "host_api/fs.hpp"

namespace velk {

class NativeFs final : public HostFs {
 public:
  explicit NativeFs(std::filesystem::path base) : base_(std::move(base)) {}

  // A shared NativeFs rooted at app_base_path().
  static std::shared_ptr<NativeFs> at_base_path();

  const std::filesystem::path& base() const { return base_; }

  StorageResult<std::vector<std::uint8_t>> read(std::string_view path) override;
  StorageResult<std::vector<std::uint8_t>> read_limited(std::string_view path, std::uint64_t limit) override;
  StorageResult<void> write(std::string_view path, std::span<const std::uint8_t> bytes) override;
  // A temporary file beside the target, written, synced and renamed over it;
  // the folder is synced after the rename. The temporary file is locked
  // (flock) from its creation until it has its name.
  StorageResult<void> write_atomic(std::string_view path, std::span<const std::uint8_t> bytes) override;
  // Removes the file only when its lock can be taken at once (a writer of
  // this or another process holds it while it writes) and it has not changed
  // for 10 s (its writer may not have locked it yet). Where the file system
  // keeps no locks, only a file left unchanged for a minute is removed.
  StorageResult<bool> remove_abandoned(std::string_view path) override;
  bool exists(std::string_view path) override;
  StorageResult<void> remove(std::string_view path) override;
  StorageResult<void> rename(std::string_view from, std::string_view to) override;
  StorageResult<std::vector<std::string>> read_dir(std::string_view path) override;
  StorageResult<std::unique_ptr<HostFile>> open(std::string_view path) override;
  std::string display_path(std::string_view path) const override { return (base_ / path).string(); }
  std::optional<WriteFailure> write_failure(std::string_view path) const override;

 private:
  // The on-disk path for a relative path, or nullopt when it would leave base_.
  std::optional<std::filesystem::path> resolve(std::string_view path) const;
  // A failed atomic write's reason, kept for write_failure until an atomic
  // write succeeds. The messages are the callers': a save's back-off tries the
  // same write again and again and tells its failure once per run of failures.
  void note_failure(std::string_view path, WriteFailure failure);
  // An atomic write succeeded: the run of failures is over.
  void end_failure_run();

  const std::filesystem::path base_;
  mutable std::mutex failures_mutex_;
  // Since the last atomic write that succeeded, by path: at most one per file
  // the game writes (the save slots and the global file).
  std::unordered_map<std::string, WriteFailure> failures_;
};

}  // namespace velk
