// ForwardingFs: a HostFs that hands every call it must answer to a NativeFs
// on a folder, for tests that watch or hold one kind of call and override
// only that. The calls HostFs answers itself (read_bounded, write_atomic,
// remove_abandoned, rename, write_failure, display_path) keep HostFs's
// answers unless a test overrides them, so that a read_bounded still goes
// through this store's open().
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_api/fs.hpp"
#include "host_api/native_fs.hpp"

namespace velk::test {

class ForwardingFs : public HostFs {
 public:
  explicit ForwardingFs(std::filesystem::path base) : inner_(std::move(base)) {}

  StorageResult<std::vector<std::uint8_t>> read(std::string_view path) override { return inner_.read(path); }
  StorageResult<std::vector<std::uint8_t>> read_limited(std::string_view path, std::uint64_t limit) override {
    return inner_.read_limited(path, limit);
  }
  StorageResult<void> write(std::string_view path, std::span<const std::uint8_t> bytes) override {
    return inner_.write(path, bytes);
  }
  bool exists(std::string_view path) override { return inner_.exists(path); }
  StorageResult<void> remove(std::string_view path) override { return inner_.remove(path); }
  StorageResult<std::vector<std::string>> read_dir(std::string_view path) override {
    return inner_.read_dir(path);
  }
  StorageResult<std::unique_ptr<HostFile>> open(std::string_view path) override { return inner_.open(path); }

 protected:
  // The store the calls go to, for an override that goes on to it.
  NativeFs& inner() { return inner_; }

 private:
  NativeFs inner_;
};

}  // namespace velk::test
