// The compiled script file (*.hcb / *.bch): loaded once, header parsed, then
// serving the interpreter's operand reads for the life of the program.
//
// Layout (little-endian; H = header offset):
//   0       u32  H
//   4       ...  code area (instructions and their inline texts)
//   H       u32  entry point
//   H+4     u16  non_volatile_global_count
//   H+6     u16  volatile_global_count
//   H+8     u8   game_mode (screen mode)
//   H+9     u8   game_mode_reserved
//   H+10    u8   L, title length; then L bytes of title
//   H+11+L  u16  N syscall entries: {u8 argument count, u8 name length M, M bytes}
//   ...     u16  custom_syscall_count
// Texts are cut at their first NUL and decoded with the script's Nls.
//
// Every read is bounds-checked in 64-bit arithmetic and fails with
// "offset out of bounds"; nothing reads past the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "script/nls.hpp"
#include "utils/error.hpp"

namespace velk {

struct SyscallEntry {
  uint8_t args = 0;
  std::string name;
};

// What to do about a script whose bytes do not make sense (a cut copy, a
// flipped bit): "the script file {path} is damaged; copy it again ...".
std::string damaged_script_text(const std::filesystem::path& path);

class Parser {
 public:
  static constexpr const char* kOutOfBounds = "offset out of bounds";

  // Reads the whole file and parses its header (Parser::new).
  static Result<Parser> open(const std::filesystem::path& path, Nls nls);
  // Parses a script already in memory.
  static Result<Parser> from_bytes(std::vector<uint8_t> bytes, Nls nls);

  const std::string& title() const { return title_; }
  uint32_t header_offset() const { return header_offset_; }
  uint32_t entry_point() const { return entry_point_; }
  uint16_t non_volatile_global_count() const { return non_volatile_global_count_; }
  uint16_t volatile_global_count() const { return volatile_global_count_; }
  uint16_t custom_syscall_count() const { return custom_syscall_count_; }
  uint16_t syscall_count() const { return static_cast<uint16_t>(syscalls_.size()); }
  uint8_t game_mode() const { return game_mode_; }
  uint8_t game_mode_reserved() const { return game_mode_reserved_; }
  Nls nls() const { return nls_; }
  // Entry `index` of the syscall table, or null.
  const SyscallEntry* syscall(uint16_t index) const {
    return index < syscalls_.size() ? &syscalls_[index] : nullptr;
  }
  const std::vector<SyscallEntry>& syscalls() const { return syscalls_; }
  // The file it was read from (empty for a script parsed from memory).
  const std::filesystem::path& path() const { return path_; }

  std::span<const uint8_t> bytes() const { return *bytes_; }
  uint64_t size() const { return bytes_->size(); }
  // The interpreter's dispatch codes (script/dispatch_codes.hpp): one entry
  // per file offset plus one for the end of the file.
  const uint8_t* dispatch_codes() const { return dispatch_->data(); }

  // Operand reads. 1- and 2-byte reads need their last byte inside the file;
  // 4-byte reads need offset + 3 < size.
  Result<uint8_t> read_u8(uint64_t offset) const;
  Result<uint16_t> read_u16(uint64_t offset) const;
  Result<uint32_t> read_u32(uint64_t offset) const;
  Result<int32_t> read_i32(uint64_t offset) const;
  Result<float> read_f32(uint64_t offset) const;
  // The bytes [offset, offset + length) up to the first NUL, decoded; needs
  // offset + length < size (the range ends before the file's last byte).
  // Malformed bytes are logged and become U+FFFD.
  Result<std::string> read_cstring(uint64_t offset, uint64_t length) const;

  // Unchecked-free fast paths for the interpreter: false when out of bounds.
  bool fetch(uint64_t offset, uint64_t width, void* out) const {
    const auto& b = *bytes_;
    if (offset >= b.size() || b.size() - offset < width) return false;
    std::memcpy(out, b.data() + offset, width);  // little-endian host
    return true;
  }

 private:
  Parser() = default;
  Result<void> parse_header();

  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  std::shared_ptr<const std::vector<uint8_t>> dispatch_;
  Nls nls_ = Nls::ShiftJIS;
  std::string title_;
  std::vector<SyscallEntry> syscalls_;
  std::filesystem::path path_;
  uint32_t header_offset_ = 0;
  uint32_t entry_point_ = 0;
  uint16_t non_volatile_global_count_ = 0;
  uint16_t volatile_global_count_ = 0;
  uint16_t custom_syscall_count_ = 0;
  uint8_t game_mode_ = 0;
  uint8_t game_mode_reserved_ = 0;
};

}  // namespace velk
