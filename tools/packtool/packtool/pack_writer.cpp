/*
 * Collects named byte blocks in memory and serialises them into one pack. Entries gather through
 * add or add_directory, and nothing is laid out until build, which sizes everything first and then
 * writes header, records, names and data in that order. write_file is build plus the disk write,
 * turning exceptions into an error text.
 */
#include "packtool/pack_writer.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace velk::packtool {

// Grows the buffer with zeros when the field lies past its end, which lets build start from an
// empty vector. 0x01020304 is stored as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4);
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The caller must make sure that offset + 4 bytes exist. Each byte is widened to unsigned before
// the shift, so a top byte of 0x80 or more never reaches a sign bit.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return v;
}

void PackWriter::add(std::string_view name, std::span<const std::uint8_t> data) {
  // Names are zero-terminated in the pack, so an inner zero would cut the name short for a reader.
  // Duplicate names are not merged; each add makes its own entry.
  if (name.find('\0') != std::string_view::npos)
    throw std::invalid_argument("pack entry name holds a zero byte");
  entries_.push_back({std::string(name), std::vector<std::uint8_t>(data.begin(), data.end())});
}

void PackWriter::add(std::string_view name, std::string_view text) {
  add(name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> PackWriter::build() const {
  std::uint64_t names_size = 0;
  std::uint64_t data_size = 0;
  for (const Entry& e : entries_) {
    names_size += e.name.size() + 1;
    data_size += e.data.size();
  }
  // One entry "a.txt" of 3 bytes gives 8 + 12 + 6 = 26, and a 29-byte pack. The sums are 64-bit so
  // that the limit is tested before anything is narrowed to u32.
  const std::uint64_t data_start = 8 + 12 * static_cast<std::uint64_t>(entries_.size()) + names_size;
  if (data_start + data_size > 0xFFFFFFFFull) throw std::length_error("pack larger than 4 GiB");

  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(data_start + data_size));
  put_u32(out, PackLayout::kCountOffset, static_cast<std::uint32_t>(entries_.size()));
  put_u32(out, PackLayout::kNamesSizeOffset, static_cast<std::uint32_t>(names_size));
  // Name offsets count from the start of the name block, data offsets from the start of the file.
  std::uint32_t name_offset = 0;
  std::uint32_t data_offset = static_cast<std::uint32_t>(data_start);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::size_t record = PackLayout::record_offset(i);
    put_u32(out, record + PackLayout::kRecordNameOffset, name_offset);
    put_u32(out, record + PackLayout::kRecordDataOffset, data_offset);
    put_u32(out, record + PackLayout::kRecordSize, static_cast<std::uint32_t>(entries_[i].data.size()));
    name_offset += static_cast<std::uint32_t>(entries_[i].name.size() + 1);
    data_offset += static_cast<std::uint32_t>(entries_[i].data.size());
  }
  // The records end exactly where the names begin, so plain appending works, provided both loops
  // keep the entry order used for the offsets.
  for (const Entry& e : entries_) {
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.push_back(0);
  }
  for (const Entry& e : entries_) out.insert(out.end(), e.data.begin(), e.data.end());
  return out;
}

bool PackWriter::write_file(const std::filesystem::path& path, std::string* error) const {
  std::vector<std::uint8_t> bytes;
  try {
    // Building before the file is opened means an oversized pack leaves an existing file
    // untouched.
    bytes = build();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write failure shows in the test below.
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

bool add_directory(PackWriter& writer, const std::filesystem::path& dir, std::string* error) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) {
    if (error) *error = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  // Directory iteration order is unspecified; sorting makes the same tree give the same entry
  // order.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      if (error) *error = "cannot read " + file.string();
      return false;
    }
    writer.add(file.lexically_relative(dir).generic_string(), data);
  }
  return true;
}

}  // namespace velk::packtool
