// Vfs: pack discovery, path normalisation, the loose-file rule and entry lookup.
#include "subsystem/resources/vfs.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "host_api/native_fs.hpp"
#include "perf.hpp"
#include "utils/file.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kLogTarget = "velk::subsystem::resources::vfs";

// Leading "./" dropped, "\" to "/", leading "/" dropped; letter case kept.
std::string normalise_path(std::string_view path) {
  std::string out(strip_dot_slash(path));
  std::replace(out.begin(), out.end(), '\\', '/');
  // For an empty path or one made only of slashes the search returns npos, which the min turns
  // into the full length, so the result is empty. "//bg/a.png" becomes "bg/a.png".
  out.erase(0, std::min(out.find_first_not_of('/'), out.size()));
  return out;
}

}  // namespace

// Folder listings for the loose-file rule: lower-case folder name -> (lower-case
// file name -> name as listed). Each folder is listed once, never refreshed.
struct Vfs::DirCache {
  // Guards the lookup as well as the filling, because find_loose_file is const and yet adds
  // folders as they are first asked for.
  std::mutex mutex;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>,
                     TextHash, std::equal_to<>>
      folders;
};

// The packs already reported damaged (by pack name): one report each, however
// many of their entries fail.
struct Vfs::DamagedPacks {
  std::mutex mutex;
  std::unordered_set<std::string> reported;
};

// Both structs hold a mutex, which cannot be moved; keeping them behind pointers lets a Vfs be
// moved, as load_packs does when it returns one.
Vfs::Vfs() : dir_cache_(std::make_unique<DirCache>()), damaged_(std::make_unique<DamagedPacks>()) {}
// The moves and the destructor are defaulted here, after DirCache and DamagedPacks are complete,
// since unique_ptr needs the full type to delete them.
Vfs::Vfs(Vfs&&) noexcept = default;
Vfs& Vfs::operator=(Vfs&&) noexcept = default;
Vfs::~Vfs() = default;

// Pack entry names are stored in the script encoding; the decoder's malformed
// flag is not reported here.
static EntryNameDecoder nls_name_decoder(Nls nls) {
  // Captures `nls` by value, so the decoder stays valid after this function has returned.
  return [nls](std::span<const std::uint8_t> bytes) {
    return nls_decode(nls, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).text;
  };
}

Result<Vfs> Vfs::create(Nls nls) { return create(nls_name_decoder(nls)); }

Result<Vfs> Vfs::load_packs(std::shared_ptr<HostFs> fs, Nls nls) {
  return load_packs(std::move(fs), nls_name_decoder(nls));
}

Result<Vfs> Vfs::create(const EntryNameDecoder& decode_name) {
  return load_packs(NativeFs::at_base_path(), decode_name);
}

// The three forms above end here. Only a game directory that cannot be listed makes it fail; a
// pack that cannot be loaded is noted and passed over, so the result may hold no packs and still
// serve loose files.
Result<Vfs> Vfs::load_packs(std::shared_ptr<HostFs> fs, const EntryNameDecoder& decode_name) {
  auto listing = fs->read_dir("");
  if (!listing) return fail(ErrorKind::NotFound, "list the game directory: {}", listing.error());

  Vfs vfs;
  for (const std::string& file_name : *listing) {
    std::optional<std::string> pack_name = pack_name_for_file(file_name);
    if (!pack_name) continue;
    // Run on the spot so that VELK_TRY leaves this lambda and not load_packs: a bad pack ends up
    // as an error in `loaded` and the loop goes on.
    auto loaded = [&]() -> Result<Pack> {
      auto source = VELK_TRY(open_pack_source(*fs, file_name));
      PackIndex index = VELK_TRY(read_pack_index(*source, decode_name));
      return Pack{*pack_name, fs->display_path(file_name), std::move(source), std::move(index)};
    }();
    if (!loaded) {
      VELK_WARN(kLogTarget, "skipping pack {}: {:?}", file_name, loaded.error());
      // Moves the error out of `loaded`, so the warning that prints it has to come first. The
      // record is kept for no_pack_for, which uses it to explain later lookups in this folder.
      SkippedPack skipped{file_name, *pack_name, std::move(loaded).error()};
      if (skipped.damaged()) {
        VELK_ERROR(kLogTarget,
                   "pack {} is damaged: its index cannot be read ({:#}), so none of its files can be loaded; "
                   "copy it again from the game's original files",
                   fs->display_path(file_name), skipped.error);
      }
      vfs.skipped_.push_back(std::move(skipped));
      continue;
    }
    // A pack file cut short (an interrupted copy or download) still mounts: the
    // entries it holds whole can be read. Say so once here rather than only
    // at the first entry that fails.
    const std::uint64_t pack_size = loaded->source->len();
    if (const std::size_t cut = loaded->index.count_beyond(pack_size); cut != 0) {
      VELK_WARN(kLogTarget, "pack {} is cut short: {} of its {} entries run past its end ({} bytes)",
                loaded->path, cut, loaded->index.size(), pack_size);
    }
    // Only packs that loaded get this far, so a later file for the same folder that fails to load
    // leaves the earlier pack mounted.
    vfs.packs_.insert_or_assign(*pack_name, std::move(*loaded));  // a later listing wins
  }
  // Handed over last, because the loop above still opens packs and builds display paths through
  // `fs`.
  vfs.host_ = std::move(fs);
  return vfs;
}

std::optional<std::string> Vfs::find_loose_file(std::string_view normalised, std::string_view key) const {
  if (!host_) return std::nullopt;
  // Only the first slash splits the path: "bg/ev/a.png" looks for "ev/a.png" among the names
  // listed for "bg". A path without a slash is looked up in the game directory itself.
  const size_t slash = normalised.find('/');  // at the same place in `key`
  const bool top = slash == std::string_view::npos;
  const std::string_view folder = top ? std::string_view() : normalised.substr(0, slash);
  const std::string_view folder_key = top ? std::string_view() : key.substr(0, slash);
  const std::string_view rest_key = top ? key : key.substr(slash + 1);

  // Held while the folder is being listed too, so two threads asking for the same new folder do
  // not both list it.
  std::lock_guard lock(dir_cache_->mutex);
  auto it = dir_cache_->folders.find(folder_key);
  if (it == dir_cache_->folders.end()) {
    // The entry is made before the listing is tried, so a failure is remembered and the folder is
    // not tried again on each lookup.
    it = dir_cache_->folders.try_emplace(std::string(folder_key)).first;
    // A folder that cannot be listed keeps an empty map.
    if (auto names = host_->read_dir(folder)) {
      // std::move only casts here; the lower-case key is built before the name is really moved.
      // Names that differ only in letter case share a key, and the last one listed stays.
      for (std::string& name : *names) it->second.insert_or_assign(ascii_lower(name), std::move(name));
    }
  }
  auto found = it->second.find(rest_key);
  if (found == it->second.end()) return std::nullopt;
  // Joins the folder as the caller wrote it with the file name as listed: "BG/Title.PNG" gives
  // "BG/title.png" when the folder holds "title.png".
  return top ? found->second : std::string(folder) + "/" + found->second;
}

Result<VfsStream> VfsFile::open() const {
  if (entry_) return *entry_;  // a copy, at the start
  // A loose file is opened by its path at each call, and the reader covers it from 0 to its full
  // length.
  auto source = VELK_TRY(open_pack_source(*host_, path_));
  // Read before `source` is moved into the reader on the next line.
  const std::uint64_t len = source->len();
  return VfsStream{PackEntryReader(std::move(source), 0, len), len};
}

Result<VfsStream> Vfs::open_stream(std::string_view path) const {
  const VfsFile file = VELK_TRY(find_stream(path));
  return file.open();
}

Result<VfsFile> Vfs::find_stream(std::string_view path) const {
  const std::string normalised = normalise_path(path);
  // Tested on the normalised path, where backslashes are already slashes, and before any folder is
  // listed or pack searched.
  if (path_escapes_root(normalised)) {
    return fail(ErrorKind::InvalidArgument, "path escapes the game directory: {}", path);
  }

  const std::string key = ascii_lower(normalised);
  // Loose files are tried first, so a file in a folder takes the place of the pack entry with the
  // same path.
  if (auto loose = find_loose_file(normalised, key)) return VfsFile::loose(host_, std::move(*loose));

  const size_t slash = key.find('/');
  // The folder part names the pack, so a path without one cannot be in any pack. "BG/Title.png"
  // goes to pack "bg" and entry "title.png".
  if (slash == std::string::npos) return fail(ErrorKind::NotFound, "file not found: {}", path);
  const std::string_view folder = std::string_view(key).substr(0, slash);
  std::string_view entry_name = std::string_view(key).substr(slash + 1);

  auto pack = packs_.find(folder);
  if (pack == packs_.end()) return no_pack_for(folder, path);
  std::optional<PackEntry> entry = pack->second.index.find(entry_name);
  if (!entry) return fail(ErrorKind::NotFound, "file not found in host pack {}: {}", folder, entry_name);

  const std::uint64_t pack_size = pack->second.source->len();
  // Packs that are cut short are still mounted, so each entry is checked against the real length
  // before a reader is made. In a pack of 1000 bytes, an entry at 900 with size 200 is refused,
  // while one at 800 just fits.
  if (entry->data_offset + entry->size > pack_size) {  // both < 2^32: no overflow
    return fail(ErrorKind::InvalidData,
                "pack entry out of range: {}/{} offset={} size={} pack_size={} (in {})", folder, entry_name,
                entry->data_offset, entry->size, pack_size, pack->second.path);
  }
  return VfsFile::ready(
      VfsStream{PackEntryReader(pack->second.source, entry->data_offset, entry->size), entry->size});
}

std::unexpected<Error> Vfs::no_pack_for(std::string_view folder, std::string_view path) const {
  // The last skipped pack of the folder: the one a later listing would have replaced.
  auto skipped = std::find_if(skipped_.rbegin(), skipped_.rend(),
                              [&](const SkippedPack& s) { return s.pack_name == folder; });
  // No file was skipped for this folder, so there is simply no such pack. The answers below name
  // the skipped file instead, but keep the kind NotFound.
  if (skipped == skipped_.rend()) return fail(ErrorKind::NotFound, "pack not found for folder '{}'", folder);
  const std::string pack_path = host_ ? host_->display_path(skipped->file_name) : skipped->file_name;
  if (skipped->damaged())
    return fail(ErrorKind::NotFound, "{}: pack {} was skipped as damaged", path, pack_path);
  return fail(ErrorKind::NotFound, "{}: pack {} was skipped: {:#}", path, pack_path, skipped->error);
}

Result<std::vector<std::uint8_t>> Vfs::read_timed(std::string_view path) const {
  PerfRegion region(23);
  VfsStream stream = VELK_TRY(open_stream(path));
  return stream.reader.read_to_end();
}

namespace {

// "an image", "a sound", "a movie".
std::string with_article(std::string_view what) {
  // Goes by the first letter alone and knows only lower-case vowels; an empty word gets "a".
  const bool vowel = !what.empty() && std::string_view("aeiou").find(what.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", what);
}

}  // namespace

// Adds to a loader's error where the data came from, by repeating the lookup of find_stream: the
// loose file first, then the pack. The same order matters, or the message could blame a pack for a
// loose file's fault. When the path leads to neither, the cause is returned unchanged.
Error Vfs::load_failed(std::string_view what, std::string_view path, Error cause) const {
  const std::string normalised = normalise_path(path);
  if (path_escapes_root(normalised)) return cause;
  const std::string key = ascii_lower(normalised);
  if (auto loose = find_loose_file(normalised, key)) {
    // Data in another format is worded differently from a failed load, here and for packs below,
    // and it is not counted as damage.
    if (cause.kind() == ErrorKind::WrongFormat) {
      return std::move(cause).context(
          fmt::format("{} is not {} velk reads", host_->display_path(*loose), with_article(what)));
    }
    return std::move(cause).context(fmt::format("load {} {}", what, host_->display_path(*loose)));
  }
  const size_t slash = key.find('/');
  if (slash == std::string::npos) return cause;
  auto pack = packs_.find(std::string_view(key).substr(0, slash));
  // `pack` is tested first, since the end iterator must not be followed to its index.
  if (pack == packs_.end() || !pack->second.index.find(std::string_view(key).substr(slash + 1))) return cause;

  // The entry as the script names it, in its own letter case.
  const std::string_view entry = std::string_view(normalised).substr(slash + 1);
  if (cause.kind() == ErrorKind::WrongFormat) {
    return std::move(cause).context(
        fmt::format("{} in pack {} is not {} velk reads", normalised, pack->second.path, with_article(what)));
  }
  Error error =
      std::move(cause).context(fmt::format("load {} {} from pack {}", what, entry, pack->second.path));
  // Only these two kinds point to broken pack data; other failures are returned without the damage
  // report.
  const bool undecodable = error.kind() == ErrorKind::InvalidData || error.kind() == ErrorKind::EndOfFile;
  if (undecodable) {
    std::lock_guard lock(damaged_->mutex);
    // insert says whether the name is new, so the log line appears at the pack's first failure
    // only. Later ones still return their full error to the caller.
    if (damaged_->reported.insert(pack->first).second) {
      VELK_ERROR(kLogTarget, "{:#}: the pack is damaged; copy it again from the game's original files",
                 error);
    }
  }
  return error;
}

}  // namespace velk
