// Vfs: the read-only file system over a game's pack archives.
//
// A path "folder/entry" reads the entry "entry" of the pack "folder.bin" in
// the game directory. Paths are normalised: leading "./" dropped, "\" read as
// "/", leading "/" dropped, ASCII letter case ignored. A loose file lying in
// the path's first-level folder of the game directory (or directly in it)
// wins over the pack, so games can be patched by dropping files in folders;
// loose names match without regard to ASCII case too. Paths that would leave
// the game directory ("..", drive prefixes) are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host_api/fs.hpp"
#include "script/nls.hpp"
#include "subsystem/resources/vfs_pack.hpp"
#include "subsystem/resources/vfs_reader.hpp"
#include "utils/error.hpp"

namespace velk {

struct VfsStream {
  PackEntryReader reader;
  std::uint64_t len;
};

// A file of the Vfs found and not opened yet: a pack entry (its pack is open
// already, so its reader holds nothing of its own) or a loose file, which
// open() opens. A reader of a loose file holds a file descriptor; one found
// and never opened holds none.
class VfsFile {
 public:
  // A file whose reader is made already (a pack entry, or a file opened).
  static VfsFile ready(VfsStream stream) { return VfsFile(std::move(stream)); }
  static VfsFile loose(std::shared_ptr<HostFs> host, std::string path) {
    return VfsFile(std::move(host), std::move(path));
  }
  // Whether open() opens a file (a loose file not opened yet).
  bool opens_file() const { return !entry_.has_value(); }
  // A reader from the start of the file; a loose file is opened at each call
  // ("open {}: {}" when it cannot be).
  Result<VfsStream> open() const;

 private:
  explicit VfsFile(VfsStream stream) : entry_(std::move(stream)) {}
  VfsFile(std::shared_ptr<HostFs> host, std::string path) : host_(std::move(host)), path_(std::move(path)) {}

  std::optional<VfsStream> entry_;
  std::shared_ptr<HostFs> host_;
  std::string path_;
};

// A pack file that could not be loaded, and why (also logged as a warning).
struct SkippedPack {
  std::string file_name;
  std::string pack_name;  // the folder its entries would have been read for
  Error error;
  // Its index could not be read (cut short, or flipped bits in it).
  bool damaged() const {
    return error.kind() == ErrorKind::InvalidData || error.kind() == ErrorKind::EndOfFile;
  }
};

// Lets std::string-keyed maps be searched with a std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Vfs {
 public:
  // An empty file system: no packs, no loose files.
  Vfs();
  Vfs(Vfs&&) noexcept;
  Vfs& operator=(Vfs&&) noexcept;
  ~Vfs();

  // Packs and loose files of the game directory (app_base_path()); entry
  // names are decoded from the script encoding `nls`.
  static Result<Vfs> create(Nls nls);
  static Result<Vfs> create(const EntryNameDecoder& decode_name);
  // Packs and loose files of the folder `fs` is rooted at. Packs that cannot
  // be read are skipped with a warning "skipping pack {}: {:?}"; one whose
  // index is damaged is also reported once as an error that says what to do.
  // Failing to list the folder fails ("list the game directory: {}").
  static Result<Vfs> load_packs(std::shared_ptr<HostFs> fs, Nls nls);
  static Result<Vfs> load_packs(std::shared_ptr<HostFs> fs, const EntryNameDecoder& decode_name);

  // A reader over the file at `path` and its length. A path into the folder
  // of a skipped pack says that the pack was skipped, and why, rather than
  // that there is no pack for the folder.
  Result<VfsStream> open_stream(std::string_view path) const;
  // The file at `path`, found as open_stream finds it (with its errors) but
  // not opened: a loose file is opened by VfsFile::open, on any thread.
  Result<VfsFile> find_stream(std::string_view path) const;
  // The whole file at `path`; the data is read again on every call.
  Result<std::vector<std::uint8_t>> read_timed(std::string_view path) const;

  // `cause`, an error in reading or decoding the file at `path` as `what`
  // ("image", "sound", "movie"), with the file named as its outer context:
  // "load {what} {entry} from pack {pack file}", or "load {what} {loose file}".
  // A path that names no file comes back as it was (its error says what was
  // looked for). Bytes that do not decode (invalid data, an entry cut short)
  // mean the pack is damaged: the first such failure of each pack is logged
  // once, with what to do. Whole data of another kind (ErrorKind::WrongFormat:
  // a sound loaded as an image) is no damage: "{path} in pack {pack file} is
  // not an image velk reads", or "{loose file} is not an image velk reads".
  Error load_failed(std::string_view what, std::string_view path, Error cause) const;
  // Reads the file at `path` and hands its bytes to `decode`; a failure of
  // either comes back through load_failed.
  template <typename Decode>
  auto load(std::string_view what, std::string_view path, Decode&& decode) const
      -> decltype(decode(std::declval<std::vector<std::uint8_t>&>())) {
    auto bytes = read_timed(path);
    if (!bytes) return std::unexpected(load_failed(what, path, std::move(bytes).error()));
    auto decoded = decode(*bytes);
    if (!decoded) return std::unexpected(load_failed(what, path, std::move(decoded).error()));
    return decoded;
  }

  bool has_pack(std::string_view pack_name) const { return packs_.contains(pack_name); }
  std::size_t pack_count() const { return packs_.size(); }
  const std::vector<SkippedPack>& skipped_packs() const { return skipped_; }

 private:
  struct DirCache;
  struct DamagedPacks;

  // The error for a path into `folder`, which has no pack: "pack not found
  // for folder '{}'", or that the folder's pack was skipped at start-up.
  std::unexpected<Error> no_pack_for(std::string_view folder, std::string_view path) const;
  // The loose file for a normalised path and its lower-cased key, if one is listed.
  std::optional<std::string> find_loose_file(std::string_view normalised, std::string_view key) const;

  std::unordered_map<std::string, Pack, TextHash, std::equal_to<>> packs_;
  std::shared_ptr<HostFs> host_;
  std::unique_ptr<DirCache> dir_cache_;
  std::unique_ptr<DamagedPacks> damaged_;
  std::vector<SkippedPack> skipped_;
};

}  // namespace velk
