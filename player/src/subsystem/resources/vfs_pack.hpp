// One pack archive: its random-access source and its entry index.
//
// Pack file layout (little-endian, no signature, version or checksum):
//   0             u32 count        number of 12-byte entry records
//   4             u32 names_size   byte length of the name block
//   8             count × { u32 name_offset, u32 data_offset, u32 size }
//   8 + 12×count  name block: names each ended by one zero byte, in the
//                 script's encoding; name_offset is relative to the block
//   anywhere      entry data, data_offset absolute from the file start
//
// The index reader checks every size against the pack's real length in
// 64-bit arithmetic before allocating or reading, so a corrupt or hostile
// pack costs at most its own length in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host_api/fs.hpp"
#include "utils/error.hpp"

namespace velk {

// [SECTION] Sources

// Random-access bytes of one pack file, shared by the Pack and every open reader.
class PackSource {
 public:
  virtual ~PackSource() = default;
  virtual std::uint64_t len() const = 0;
  // One read at `offset`: the count read, 0 at or past the end.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

// An open HostFile whose reads may run at once (positional reads), with the
// length it had when opened: the decoders of many sounds and the script's own
// loads read one pack without waiting for each other.
class FileSource final : public PackSource {
 public:
  FileSource(std::unique_ptr<HostFile> file, std::uint64_t len) : file_(std::move(file)), len_(len) {}
  std::uint64_t len() const override { return len_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

 private:
  std::unique_ptr<HostFile> file_;
  std::uint64_t len_;
};

// An open HostFile behind a lock (a file whose reads cannot run at once), with
// the length it had when opened.
class LockedFileSource final : public PackSource {
 public:
  LockedFileSource(std::unique_ptr<HostFile> file, std::uint64_t len) : file_(std::move(file)), len_(len) {}
  std::uint64_t len() const override { return len_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

 private:
  mutable std::mutex mutex_;  // a HostFile serves one reader at a time
  std::unique_ptr<HostFile> file_;
  std::uint64_t len_;
};

// The whole file in memory (for HostFs implementations without positional reads).
class MemorySource final : public PackSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Opens `path` on `fs` as a pack source: positional reads through HostFs::open
// (without a lock when the file allows reads at once), or the whole file
// through HostFs::read when open answers Unsupported.
// Errors: "open {}: {}" / "read {}: {}" (path, kind name).
Result<std::shared_ptr<const PackSource>> open_pack_source(HostFs& fs, std::string_view path);

// [SECTION] Index

// Turns a stored entry name into UTF-8 text. Called only for names holding a
// byte of 0x80 or more: the script encodings (Shift_JIS, GBK, UTF-8) all keep
// ASCII as it is.
using EntryNameDecoder = std::function<std::string(std::span<const std::uint8_t>)>;

struct PackEntry {
  std::uint64_t data_offset = 0;
  std::uint64_t size = 0;
};

// The entries of one pack, looked up without regard to ASCII letter case.
// When two names differ only in case, a name that is already lower case wins
// over the others (that is the one an exact lookup of the lower-cased key
// would find); otherwise the later record wins.
class PackIndex {
 public:
  // `key` must already be ASCII-lower-cased.
  std::optional<PackEntry> find(std::string_view lower_key) const;
  std::size_t size() const { return entries_.size(); }
  // How many entries end past `length` bytes (a pack file cut short).
  std::size_t count_beyond(std::uint64_t length) const;

  // Adds a record; `name` is the decoded entry name.
  void insert(std::string_view name, PackEntry entry);
  void reserve(std::size_t count) { entries_.reserve(count); }

 private:
  struct Slot {
    PackEntry entry;
    bool lower_case_name;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> entries_;
};

// Reads the index of the pack behind `source`. Errors:
// "unexpected end of pack at offset {}" (the absolute offset where data ran
// out) or the source's own read error. Entry ranges are checked on open.
Result<PackIndex> read_pack_index(const PackSource& source, const EntryNameDecoder& decode_name);

// [SECTION] Pack naming

// The pack name of a listed file name ("Graph.BIN" -> "graph",
// "data.bin.bin" -> "data"), or nullopt when the name is not a pack.
std::optional<std::string> pack_name_for_file(std::string_view file_name);

struct Pack {
  std::string name;  // lower case: the folder it stands for
  std::string path;  // the pack file, as messages name it
  std::shared_ptr<const PackSource> source;
  PackIndex index;
};

}  // namespace velk
