// Pack sources, the pack index reader and pack naming.
//
// Index:
//   [SECTION] Sources
//   [SECTION] Index reader
//   [SECTION] Pack naming
#include "subsystem/resources/vfs_pack.hpp"

#include <algorithm>
#include <cstring>

#include "utils/file.hpp"

namespace velk {

// [SECTION] Sources

namespace {

Result<std::size_t> read_file_at(HostFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto count = file.read_at(offset, buffer);
  if (!count) return fail(ErrorKind::Io, "pack read failed at offset {}: {}", offset, count.error());
  return *count;
}

}  // namespace

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  return read_file_at(*file_, offset, buffer);
}

Result<std::size_t> LockedFileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  std::lock_guard lock(mutex_);
  return read_file_at(*file_, offset, buffer);
}

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (offset >= bytes_.size() || buffer.empty()) return 0;
  std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes_.size() - offset));
  std::memcpy(buffer.data(), bytes_.data() + offset, count);
  return count;
}

Result<std::shared_ptr<const PackSource>> open_pack_source(HostFs& fs, std::string_view path) {
  auto file = fs.open(path);
  if (file) {
    auto len = (*file)->len();
    if (!len) return fail(ErrorKind::Io, "open {}: {}", path, len.error());
    if ((*file)->concurrent_reads()) return std::make_shared<FileSource>(std::move(*file), *len);
    return std::make_shared<LockedFileSource>(std::move(*file), *len);
  }
  if (file.error() != StorageErrorKind::Unsupported) {
    ErrorKind kind = file.error() == StorageErrorKind::NotFound ? ErrorKind::NotFound : ErrorKind::Io;
    return fail(kind, "open {}: {}", path, file.error());
  }
  auto bytes = fs.read(path);
  if (!bytes) return fail(ErrorKind::Io, "read {}: {}", path, bytes.error());
  return std::make_shared<MemorySource>(std::move(*bytes));
}

// [SECTION] Index reader

namespace {

std::unexpected<Error> end_of_pack(std::uint64_t offset) {
  return fail(ErrorKind::InvalidData, "unexpected end of pack at offset {}", offset);
}

// Fills `buffer` from `offset`, looping over short reads.
Result<void> read_exact(const PackSource& source, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    std::size_t count = VELK_TRY(source.read_at(offset, buffer.subspan(filled)));
    if (count == 0) return end_of_pack(offset);
    offset += count;
    filled += count;
  }
  return {};
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool is_ascii(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80; });
}

// The name block and the names that the records point at. A record names an
// entry only when its offset is where a name starts (the block's start or the
// byte after a zero) and a zero byte ends that name; bytes after the last zero
// belong to no name. Each distinct name is decoded once, so the work stays
// linear in the pack's size whatever the records repeat.
class NameBlock {
 public:
  explicit NameBlock(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    const void* last = bytes_.empty() ? nullptr : memrchr(bytes_.data(), 0, bytes_.size());
    terminated_end_ =
        last ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(last) - bytes_.data()) + 1 : 0;
  }

  bool is_name_start(std::uint32_t offset) const {
    return offset < terminated_end_ && (offset == 0 || bytes_[offset - 1] == 0);
  }

  std::span<const std::uint8_t> name_at(std::uint32_t offset) const {
    const auto* start = bytes_.data() + offset;
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(start, 0, terminated_end_ - offset));
    return {start, static_cast<std::size_t>(zero - start)};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t terminated_end_ = 0;  // one past the last zero byte
};

struct DecodedName {
  std::uint32_t offset;
  std::string name;
};

}  // namespace

std::optional<PackEntry> PackIndex::find(std::string_view lower_key) const {
  auto it = entries_.find(lower_key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

std::size_t PackIndex::count_beyond(std::uint64_t length) const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [length](const auto& e) {
    return e.second.entry.data_offset + e.second.entry.size > length;  // both < 2^32: no overflow
  }));
}

void PackIndex::insert(std::string_view name, PackEntry entry) {
  std::string lower = ascii_lower(name);
  bool lower_case_name = lower == name;
  auto [it, inserted] = entries_.try_emplace(std::move(lower), Slot{entry, lower_case_name});
  if (!inserted && (lower_case_name || !it->second.lower_case_name))
    it->second = Slot{entry, lower_case_name};
}

Result<PackIndex> read_pack_index(const PackSource& source, const EntryNameDecoder& decode_name) {
  const std::uint64_t len = source.len();

  std::uint8_t header[8];
  if (auto r = read_exact(source, 0, header); !r) return std::unexpected(std::move(r).error());
  const std::uint64_t count = le32(header);
  const std::uint64_t names_size = le32(header + 4);
  const std::uint64_t records_size = 12 * count;  // < 2^36: no overflow
  const std::uint64_t names_start = 8 + records_size;

  // Every size is checked against the real length before anything is
  // allocated; the offsets reported are those a plain read would stop at.
  if (names_size > 0 && names_start + names_size > len) return end_of_pack(std::max(names_start, len));
  if (records_size > 0 && 8 + records_size > len) return end_of_pack(len);

  std::vector<std::uint8_t> block_bytes(static_cast<std::size_t>(names_size));
  if (auto r = read_exact(source, names_start, block_bytes); !r) return std::unexpected(std::move(r).error());
  const NameBlock block(std::move(block_bytes));

  std::vector<std::uint8_t> records(static_cast<std::size_t>(records_size));
  if (auto r = read_exact(source, 8, records); !r) return std::unexpected(std::move(r).error());
  auto name_offset_of = [&](std::uint64_t i) { return le32(records.data() + 12 * i); };

  // Decode each distinct referenced name once.
  std::vector<std::uint32_t> offsets;
  offsets.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (block.is_name_start(name_offset_of(i))) offsets.push_back(name_offset_of(i));
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::vector<DecodedName> names;
  names.reserve(offsets.size());
  for (std::uint32_t offset : offsets) {
    auto raw = block.name_at(offset);
    names.push_back({offset, is_ascii(raw) ? std::string(raw.begin(), raw.end()) : decode_name(raw)});
  }

  PackIndex index;
  index.reserve(names.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t name_offset = name_offset_of(i);
    auto it = std::lower_bound(names.begin(), names.end(), name_offset,
                               [](const DecodedName& n, std::uint32_t offset) { return n.offset < offset; });
    if (it == names.end() || it->offset != name_offset) continue;  // not the start of a name: skipped
    const std::uint8_t* record = records.data() + 12 * i;
    index.insert(it->name, PackEntry{le32(record + 4), le32(record + 8)});
  }
  return index;
}

// [SECTION] Pack naming

std::optional<std::string> pack_name_for_file(std::string_view file_name) {
  if (file_name.size() < 2 || file_name.starts_with("._")) return std::nullopt;
  if (file_name.size() < 5 || ascii_lower(file_name.substr(file_name.size() - 4)) != ".bin")
    return std::nullopt;
  std::size_t cut = 4;
  if (file_name.size() >= 8 && file_name.substr(file_name.size() - 8, 4) == ".bin") cut = 8;
  return ascii_lower(file_name.substr(0, file_name.size() - cut));
}

}  // namespace velk
