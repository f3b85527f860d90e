// FileByteSource: a movie file read through one buffer, as the WMV library's
// seekable byte source.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "asf/byte_source.hpp"
#include "utils/error.hpp"

namespace velk {

class FileByteSource final : public wmv::ByteSource {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  static Result<std::unique_ptr<FileByteSource>> open(const std::filesystem::path& path);
  ~FileByteSource() override;
  FileByteSource(const FileByteSource&) = delete;
  FileByteSource& operator=(const FileByteSource&) = delete;

  wmv::WmvResult<size_t> read(std::span<uint8_t> out) override;
  wmv::WmvResult<void> seek(uint64_t offset) override;
  uint64_t position() const override { return position_; }

 private:
  explicit FileByteSource(std::FILE* file) : file_(file), buffer_(kBufferSize) {}

  std::FILE* file_;
  std::vector<uint8_t> buffer_;
  std::size_t begin_ = 0;  // unread bytes of the buffer: [begin_, end_)
  std::size_t end_ = 0;
  uint64_t position_ = 0;
};

}  // namespace velk
