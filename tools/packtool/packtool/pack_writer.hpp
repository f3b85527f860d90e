// PackWriter: builds `.bin` pack archives (the format velk's Vfs reads), for
// test fixtures, benchmarks and the `packtool` command.
//
// Layout written: u32 count, u32 names_size, count × {u32 name_offset,
// u32 data_offset, u32 size}, the zero-terminated names, then the data of each
// entry in the order added. All little-endian.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::packtool {

class PackWriter {
 public:
  // Adds an entry. `name` is stored byte for byte (encode it in the game's
  // script encoding first when it is not ASCII); it must hold no zero byte.
  void add(std::string_view name, std::span<const std::uint8_t> data);
  void add(std::string_view name, std::string_view text);

  std::size_t entry_count() const { return entries_.size(); }

  // The whole pack file.
  std::vector<std::uint8_t> build() const;
  // Writes the pack file; false (with `error` filled) when that fails.
  bool write_file(const std::filesystem::path& path, std::string* error = nullptr) const;

 private:
  struct Entry {
    std::string name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Entry> entries_;
};

// Byte offsets of a built pack's fields, for tests that corrupt a pack on purpose.
struct PackLayout {
  static constexpr std::size_t kCountOffset = 0;
  static constexpr std::size_t kNamesSizeOffset = 4;
  static constexpr std::size_t record_offset(std::size_t index) { return 8 + 12 * index; }
  static constexpr std::size_t kRecordNameOffset = 0;
  static constexpr std::size_t kRecordDataOffset = 4;
  static constexpr std::size_t kRecordSize = 8;
};

// Overwrites the little-endian u32 at `offset` of `bytes`.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value);
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t offset);

// Every regular file below `dir`, named by its "/"-separated path relative to
// `dir`, in name order.
bool add_directory(PackWriter& writer, const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace velk::packtool
