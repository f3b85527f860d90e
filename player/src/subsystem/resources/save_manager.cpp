/*
 * Finds, reads, writes, copies and deletes numbered save slots in the save folder and keeps their
 * parsed headers in memory. A slot file is a timestamp, three texts with their lengths, the
 * thumbnail and, where present, a state chunk that is found from the end of the file. Writes go
 * straight to the storage or, after use_background_writes, to a SaveFileWriter while in_flight_
 * remembers the slot. settle_writes then moves the result into the cached headers or asks for the
 * save again. Operations that change or rescan slots settle first, so that cache and folder agree.
 */
#include "subsystem/resources/save_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

#include "subsystem/save/save_state.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr std::string_view kTarget = "velk::subsystem::resources::save_manager";
// Tried first when a header is loaded. load_slot_header reads more only if the file fills these
// bytes and the texts don't fit in them.
constexpr std::uint64_t kFirstHeaderRead = 1024;

std::unexpected<Error> too_short() { return fail(ErrorKind::InvalidData, "invalid save data: too short"); }

// Low byte first: 0x34, 0x12 gives 0x1234. The caller has to know that at + 1 is inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The slot number of a listed file name ("velk_s042.bin", "s5.bin", "s+5.bin"), exact case.
std::optional<std::uint32_t> slot_of_name(std::string_view name) {
  if (!name.ends_with(".bin")) return std::nullopt;
  name.remove_suffix(4);
  if (name.starts_with("velk_s")) {
    name.remove_prefix(6);
  } else if (name.starts_with("s")) {
    name.remove_prefix(1);
  } else {
    return std::nullopt;
  }
  // std::from_chars takes no plus sign, so one is removed here. A second one makes the parse fail.
  if (name.starts_with("+")) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  // The digits must reach the end of the name and stay below the slot count: "s042.bin" is 42,
  // while "s5a.bin" stops at the a and is refused. A number too large for 64 bits comes back as an
  // error in ec.
  if (ec != std::errc() || end != name.data() + name.size() || value >= SaveManager::kSlotCount)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// [SECTION] Trailer chunks

Result<std::uint8_t*> append_tagged_chunk_space(std::vector<std::uint8_t>& buffer, std::uint64_t payload_size,
                                                std::uint32_t tag, std::uint64_t max) {
  if (payload_size > max) {
    return fail(ErrorKind::CapacityExceeded, "payload too large: {} bytes (max {})", payload_size, max);
  }
  // The payload comes first, then its length, then the tag, so that a reader can start from the
  // end of the file. A payload of 100 added to 500 bytes gives 608, with the length at 600 and the
  // tag at 604. The returned pointer is to the payload's place and holds until the buffer next
  // reallocates.
  const std::size_t at = buffer.size();
  buffer.resize(at + payload_size + 8);
  const auto length = static_cast<std::uint32_t>(payload_size);
  std::memcpy(buffer.data() + at + payload_size, &length, 4);
  std::memcpy(buffer.data() + at + payload_size + 4, &tag, 4);
  return buffer.data() + at;
}

Result<void> append_tagged_chunk(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> payload,
                                 std::uint32_t tag, std::uint64_t max) {
  std::uint8_t* at = VELK_TRY(append_tagged_chunk_space(buffer, payload.size(), tag, max));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(at, payload.data(), payload.size());
  return {};
}

Result<std::optional<std::span<const std::uint8_t>>> read_tagged_chunk(std::span<const std::uint8_t> bytes,
                                                                       std::uint32_t tag, std::uint64_t max) {
  const std::size_t n = bytes.size();
  // Too few bytes for a trailer, or another tag, means there is no chunk and is not an error. Once
  // the tag matches, a length that doesn't fit is one.
  if (n <= 7) return std::nullopt;
  std::uint32_t found_tag = 0;
  std::uint32_t length = 0;
  std::memcpy(&found_tag, bytes.data() + n - 4, 4);
  if (found_tag != tag) return std::nullopt;
  std::memcpy(&length, bytes.data() + n - 8, 4);
  if (length > max) return fail(ErrorKind::InvalidData, "chunk length {} exceeds max {}", length, max);
  // Widened before 8 is added, so that a length close to 2^32 can't wrap around and pass.
  if (n < std::uint64_t{length} + 8) {
    return fail(ErrorKind::InvalidData, "chunk is truncated: file={} need={} payload_len={}", n,
                std::uint64_t{length} + 8, length);
  }
  // With 608 bytes and a length of 100 this is the range from 500 to 600. It is a view into the
  // caller's bytes, which have to outlive it.
  return bytes.subspan(n - 8 - length, length);
}

// [SECTION] Headers

Result<std::uint64_t> slot_header_length(std::span<const std::uint8_t> bytes) {
  // Steps over the timestamp and the three texts, checking the room for each length and each text
  // before moving on. Texts of 4, 0 and 10 bytes put the end 20 bytes after the timestamp. That
  // end is also where the thumbnail begins.
  std::uint64_t at = SaveTimestamp::kEncodedSize;
  for (int text = 0; text < 3; ++text) {
    if (bytes.size() < at + 2) return too_short();
    std::uint64_t length = read_u16(bytes, at);
    at += 2;
    if (bytes.size() < at + length) return too_short();
    at += length;
  }
  return at;
}

Result<SaveSlotHeader> parse_slot_header(std::span<const std::uint8_t> bytes, Nls nls) {
  // Checks every length up front, so the reads below can go without bounds checks of their own.
  VELK_TRY(slot_header_length(bytes));
  SaveSlotHeader h;
  h.time = SaveTimestamp::decode(bytes.first<SaveTimestamp::kEncodedSize>());
  std::size_t at = SaveTimestamp::kEncodedSize;
  // The order in which build_slot_bytes writes the texts; both have to change together.
  for (std::string* text : {&h.title, &h.scene, &h.extra_text}) {
    std::size_t length = read_u16(bytes, at);
    at += 2;
    std::string_view raw(reinterpret_cast<const char*>(bytes.data() + at), length);
    *text = nls_decode(nls, raw).text;
    at += length;
  }
  return h;
}

// [SECTION] SaveManager

namespace {

// ".velk_s000.bin.XXXXXX" or ".velk_global.bin.XXXXXX": the temporary name
// NativeFs::write_atomic gives the slot and global files (mkstemp fills the
// six characters with letters and digits).
bool is_interrupted_save_write(std::string_view name) {
  constexpr std::size_t kSuffix = 7;  // ".XXXXXX"
  // The length is tested before the subtractions below, which would wrap on a shorter name.
  if (!name.starts_with('.') || name.size() < 1 + kSuffix) return false;
  std::string_view suffix = name.substr(name.size() - kSuffix);
  if (suffix[0] != '.' || !std::all_of(suffix.begin() + 1, suffix.end(),
                                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return false;
  std::string_view file = name.substr(1, name.size() - 1 - kSuffix);
  if (file == "velk_global.bin") return true;
  // 13 is "velk_s", three digits and ".bin". From ".velk_s042.bin.aB3xYz" the part left here is
  // "velk_s042.bin".
  return file.size() == 13 && file.starts_with("velk_s") && file.ends_with(".bin") &&
         std::all_of(file.begin() + 6, file.begin() + 9, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Error save_write_error(const HostFs& storage, std::string_view what, std::string_view path,
                       StorageErrorKind kind) {
  // The storage is asked why this path could not be written. If it has no details, the message
  // falls back to the path and the kind of error.
  const std::optional<WriteFailure> failure = storage.write_failure(path);
  if (!failure) return Error(fmt::format("write {}: {}", path, kind), ErrorKind::Io);
  std::string text;
  switch (failure->cause) {
    case WriteFailure::Cause::FolderRefuses:
      // The saves follow the game folder, not the working folder: only the
      // folder itself, or a copy of the game elsewhere, can change this.
      text = fmt::format(
          "{} was not written: the save folder {} cannot be written ({}); make it writable, or copy the game "
          "folder to a folder you own and play the copy",
          what, failure->folder, failure->reason);
      break;
    case WriteFailure::Cause::DiskFull:
      text = fmt::format(
          "{} was not written: the disk of the save folder {} is full ({}); free some space on it", what,
          failure->folder, failure->reason);
      break;
    case WriteFailure::Cause::NotAFile:
      text = fmt::format("{} was not written: {}, which velk leaves as it is; move it out of the save folder",
                         what, failure->reason);
      break;
    case WriteFailure::Cause::Other:
      text =
          fmt::format("{} was not written to the save folder {}: {}", what, failure->folder, failure->reason);
      break;
  }
  // InvalidData is passed on as such, and the other storage errors are reported as Io.
  return Error(std::move(text),
               kind == StorageErrorKind::InvalidData ? ErrorKind::InvalidData : ErrorKind::Io);
}

// Returns the paths that were really removed. A save folder that can't be listed gives an empty
// list and no error.
std::vector<std::string> remove_interrupted_save_writes(HostFs& storage) {
  std::vector<std::string> removed;
  auto names = storage.read_dir("save");
  if (!names) return removed;
  for (const std::string& name : *names) {
    // The strict name pattern keeps the other files in the folder out of the removal.
    if (!is_interrupted_save_write(name)) continue;
    std::string path = "save/" + name;
    // One that a running velk is still writing stays.
    if (auto gone = storage.remove_abandoned(path); gone && *gone) removed.push_back(std::move(path));
  }
  return removed;
}

// Both tables get one entry per slot here, so a slot below kSlotCount can index them without a
// further check.
SaveManager::SaveManager() : headers(kSlotCount), known_present(kSlotCount, 0) {}
SaveManager::~SaveManager() = default;

// The name new files are written under: slot 7 is "save/velk_s007.bin". slot_path also accepts two
// shorter forms when reading.
std::string SaveManager::slot_file_name(std::uint32_t slot) {
  return fmt::format("save/velk_s{:03}.bin", slot);
}

std::optional<std::string> SaveManager::slot_path(std::uint32_t slot) const {
  if (!storage || slot >= kSlotCount) return std::nullopt;
  wait_for_writes();  // the folder as it stands once the file in flight is in place
  // For slot 7 the names tried are velk_s007.bin, s007.bin and s7.bin. The first that exists wins,
  // so a newly written file takes precedence over one with a shorter name.
  for (const std::string& path :
       {fmt::format("{}/velk_s{:03}.bin", "save", slot), fmt::format("{}/s{:03}.bin", "save", slot),
        fmt::format("{}/s{}.bin", "save", slot)}) {
    if (storage->exists(path)) return path;
  }
  return std::nullopt;
}

Result<void> SaveManager::load_slot_header(std::uint32_t slot, Nls nls) {
  settle_writes(true);
  // A slot out of range, one already loaded and one without a file all return success. A caller
  // that needs the header has to look at headers[slot] afterwards, as copy_slot does.
  if (slot >= kSlotCount || headers[slot]) return {};
  std::optional<std::string> path = slot_path(slot);
  if (!path) return {};
  auto first = storage->read_limited(*path, kFirstHeaderRead);
  if (!first) return fail(ErrorKind::Io, "read {}: {}", *path, first.error());
  auto parsed = parse_slot_header(*first, nls);
  // Fewer bytes than asked for means the whole file was seen, so its parse error is final.
  if (!parsed && first->size() == kFirstHeaderRead) {
    // The texts may run past the first read: once more, up to the largest header.
    auto whole = storage->read_limited(*path, kMaxHeaderBytes);
    if (!whole) return fail(ErrorKind::Io, "read {}: {}", *path, whole.error());
    parsed = parse_slot_header(*whole, nls);
  }
  if (!parsed) return std::unexpected(std::move(parsed).error());
  headers[slot] = std::move(*parsed);
  return {};
}

const SaveSlotHeader* SaveManager::header(std::uint32_t slot) const {
  // Until the write is settled, headers still holds what the slot had before, so a finished write
  // in flight is asked first. If that write failed, the earlier header is returned. The pointer
  // leads into in_flight_ or headers and should not be kept across a call that changes them.
  if (const InFlightWrite* written = written_in_flight(slot); written && written->header)
    return &*written->header;
  return slot < kSlotCount && headers[slot] ? &*headers[slot] : nullptr;
}
std::string SaveManager::slot_title(std::uint32_t slot) const {
  return header(slot) ? header(slot)->title : std::string();
}
std::string SaveManager::slot_scene(std::uint32_t slot) const {
  return header(slot) ? header(slot)->scene : std::string();
}
std::string SaveManager::slot_extra_text(std::uint32_t slot) const {
  return header(slot) ? header(slot)->extra_text : std::string();
}

Result<std::vector<std::uint8_t>> SaveManager::read_thumbnail(std::uint32_t slot, std::uint32_t width,
                                                              std::uint32_t height) const {
  if (!storage) return fail(ErrorKind::NotFound, "no storage for save thumbnails");
  std::optional<std::string> path = slot_path(slot);
  if (!path) return fail(ErrorKind::NotFound, "save slot {} does not exist", slot);
  const std::uint64_t size = std::uint64_t{width} * height * 4;  // below 2^66: checked for overflow
  // Dividing back shows a product that wrapped. For 2^31 by 2^31 the size wraps to 0, and 0
  // divided back is not the height.
  if (width != 0 && size / width / 4 != height) return fail(ErrorKind::InvalidData, "cursor overflow");
  auto file = storage->open(*path);
  if (!file) return fail(ErrorKind::Io, "read {}: {}", *path, file.error());
  auto length = (*file)->len();
  if (!length) return fail(ErrorKind::Io, "read {}: {}", *path, length.error());
  // Reads at most the largest header and the thumbnail, not the state that may follow.
  std::vector<std::uint8_t> head(std::min<std::uint64_t>(*length, size + kMaxHeaderBytes));
  if (auto r = (*file)->read_exact_at(0, head); !r)
    return fail(ErrorKind::Io, "read {}: {}", *path, r.error());
  const std::uint64_t start = VELK_TRY(slot_header_length(head));
  // Where the thumbnail ends: at the state chunk when the file has one.
  std::uint64_t end = *length;
  if (*length >= start + 8) {
    std::array<std::uint8_t, 8> trailer{};
    if (auto r = (*file)->read_exact_at(*length - 8, trailer); !r)
      return fail(ErrorKind::Io, "read {}: {}", *path, r.error());
    std::uint32_t payload = 0;
    std::uint32_t tag = 0;
    std::memcpy(&payload, trailer.data(), 4);
    std::memcpy(&tag, trailer.data() + 4, 4);
    // The chunk counts only if it fits behind the header; otherwise the last bytes are taken as
    // ordinary data and end stays at the end of the file. With a length of 10000, a start of 100
    // and a payload of 2000, end becomes 7992.
    if (tag == kSaveStateTag && std::uint64_t{payload} + 8 <= *length - start) end = *length - 8 - payload;
  }
  // The file stores no thumbnail size: the first width x height x 4 bytes are
  // the thumbnail, whatever follows them before the state chunk.
  if (end - start < size) return too_short();
  return std::vector<std::uint8_t>(head.begin() + static_cast<std::ptrdiff_t>(start),
                                   head.begin() + static_cast<std::ptrdiff_t>(start + size));
}

// One bit per slot in 32-bit words: slot 70 is bit 6 of word 2. Relaxed order is enough because a
// bit stands for itself and publishes no other data.
bool SaveManager::missing_bit(std::uint32_t slot) const {
  return (known_missing_[slot / 32].load(std::memory_order_relaxed) >> (slot % 32)) & 1u;
}
void SaveManager::set_missing_bit(std::uint32_t slot) const {
  // fetch_or changes this bit alone, so marks set at the same time for other slots of the word are
  // kept.
  known_missing_[slot / 32].fetch_or(1u << (slot % 32), std::memory_order_relaxed);
}
void SaveManager::clear_missing_bits() {
  for (auto& word : known_missing_) word.store(0, std::memory_order_relaxed);
}

// Goes from the cheapest answer to the dearest and asks the storage last. Presence is tested
// before the missing bit, so a slot written after it was found missing counts as there without its
// bit being cleared. A slot found missing is remembered, which saves the next search.
bool SaveManager::slot_exists(std::uint32_t slot) const {
  if (slot >= kSlotCount) return false;
  if (written_in_flight(slot)) return true;
  if (headers[slot] || known_present[slot]) return true;
  if (missing_bit(slot)) return false;
  if (!slot_path(slot)) {
    set_missing_bit(slot);
    return false;
  }
  return true;
}

void SaveManager::refresh_all_savedata(Nls nls) {
  settle_writes(true);
  // Emptied before the storage is looked at, so without storage or a readable folder no slot
  // remains known.
  std::fill(headers.begin(), headers.end(), std::nullopt);
  std::fill(known_present.begin(), known_present.end(), 0);
  clear_missing_bits();
  if (!storage) return;
  auto names = storage->read_dir("save");
  if (!names) return;
  for (const std::string& name : *names) {
    std::optional<std::uint32_t> slot = slot_of_name(name);
    if (!slot) continue;
    // Set before the header is loaded, so a file whose header can't be read still counts as an
    // existing slot.
    known_present[*slot] = 1;
    if (auto loaded = load_slot_header(*slot, nls); !loaded)
      VELK_WARN_REPEATED(kTarget, "refresh_all_savedata: slot {}: {:?}", *slot, loaded.error());
  }
}

Result<void> SaveManager::copy_slot(std::uint32_t from, std::uint32_t to, Nls nls) {
  if (from >= kSlotCount || to >= kSlotCount)
    return fail(ErrorKind::InvalidArgument, "save slot out of range");
  settle_writes(true);
  VELK_TRY_VOID(load_slot_header(from, nls));
  if (!headers[from]) return fail(ErrorKind::NotFound, "save slot {} does not exist", from);
  SaveSlotHeader copy = *headers[from];
  if (std::optional<std::string> source = slot_path(from)) {
    // The file is copied byte for byte, so the thumbnail and any state chunk come along. The
    // target gets the name of slot_file_name whatever name the source has, and this write goes
    // directly to the storage even when a background writer is in use.
    auto bytes = storage->read_bounded(*source, kMaxSlotFileBytes);
    if (!bytes) return fail(ErrorKind::Io, "read {}: {}", *source, bytes.error());
    std::string target = slot_file_name(to);
    if (auto written = storage->write_atomic(target, *bytes); !written)
      return std::unexpected(
          save_write_error(*storage, fmt::format("save slot {}", to), target, written.error()));
  }
  // Reached after the write succeeded; on a failure the target's cached entries stay as they were.
  headers[to] = std::move(copy);
  known_present[to] = 1;
  return {};
}

std::vector<std::string> SaveManager::delete_slot(std::uint32_t slot) {
  std::vector<std::string> removed;
  if (slot >= kSlotCount) return removed;
  settle_writes(true);  // a file still being written would come back after the delete
  headers[slot].reset();
  known_present[slot] = 0;
  // Every name the slot may have, so that an older file does not bring it back.
  for (int name = 0; name < 3; ++name) {
    // slot_path gives the first name that still exists, so each pass finds the next one. For slot
    // 7 with velk_s007.bin and s7.bin, two passes remove them and the third finds nothing. A
    // removal that fails ends the loop, as the same name would come up again.
    std::optional<std::string> path = slot_path(slot);
    if (!path || !storage->remove(*path)) break;
    removed.push_back(*path);
  }
  return removed;
}

std::vector<std::uint8_t> SaveManager::build_slot_bytes(Nls nls, std::span<const std::uint8_t> thumbnail,
                                                        std::size_t extra,
                                                        std::vector<std::uint8_t> buffer) const {
  std::array<std::string, 3> texts = {nls_encode(nls, title), nls_encode(nls, scene),
                                      nls_encode(nls, extra_text)};
  // 65535 is the most the 16-bit length can state. The cut is made after encoding because the
  // length counts encoded bytes.
  for (std::string& t : texts) t.resize(std::min<std::size_t>(t.size(), 65535));
  std::vector<std::uint8_t> out = std::move(buffer);
  out.clear();
  // extra leaves room for what the caller appends later, so that the buffer need not grow again. A
  // buffer passed in keeps its capacity through clear().
  out.reserve(13 + texts[0].size() + texts[1].size() + texts[2].size() + thumbnail.size() + extra);
  auto time = timestamp.value_or(SaveTimestamp{}).encode();
  // Without a timestamp the field is still written, as zero bytes, because the texts are expected
  // at a fixed place after it.
  if (!timestamp) time.fill(0);
  out.insert(out.end(), time.begin(), time.end());
  for (const std::string& t : texts) {
    std::uint16_t length = static_cast<std::uint16_t>(t.size());
    put_bytes(out, &length, 2);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.insert(out.end(), thumbnail.begin(), thumbnail.end());
  return out;
}

Result<void> SaveManager::write_slot_file(std::span<const std::uint8_t> bytes, Nls nls) {
  // The other overload tests the same three conditions and comes back here when one is not met, so
  // the two never call each other in circles.
  if (writer_ && storage && is_slot(current_slot)) {
    // The background thread may still be writing after this call returns, so it needs bytes of its
    // own and not the caller's span.
    std::vector<std::uint8_t> copy = take_spare_buffer();
    copy.assign(bytes.begin(), bytes.end());
    return write_slot_file(std::move(copy), nls);
  }
  if (current_slot < 0 || current_slot >= static_cast<std::int32_t>(kSlotCount))
    return fail(ErrorKind::InvalidArgument, "save slot out of range");
  const auto slot = static_cast<std::uint32_t>(current_slot);
  settle_writes(true);
  if (storage) {
    std::string path = slot_file_name(slot);
    // A failed write returns before the cached header and presence are touched.
    if (auto written = storage->write_atomic(path, bytes); !written)
      return std::unexpected(
          save_write_error(*storage, fmt::format("save slot {}", slot), path, written.error()));
  }
  if (auto parsed = parse_slot_header(bytes, nls)) headers[slot] = std::move(*parsed);
  known_present[slot] = 1;
  return {};
}

// Success here means the bytes were handed over, not that they are on disk. Whether the write
// worked is learned later through settle_writes.
Result<void> SaveManager::write_slot_file(std::vector<std::uint8_t>&& bytes, Nls nls) {
  if (!writer_ || !storage || !is_slot(current_slot))
    return write_slot_file(std::span<const std::uint8_t>(bytes), nls);
  // A second save waits for the first: one file in flight at a time.
  settle_writes(true);
  const auto slot = static_cast<std::uint32_t>(current_slot);
  InFlightWrite write{slot, slot_file_name(slot), std::nullopt};
  // Parsed now because the next line gives the bytes away. The header waits in the in-flight
  // record until the write is known to have succeeded.
  if (auto parsed = parse_slot_header(bytes, nls)) write.header = std::move(*parsed);
  writer_->start(storage, write.path, std::move(bytes));
  in_flight_ = std::move(write);
  return {};
}

// [SECTION] Background writes

std::shared_ptr<const SaveFileWriter> SaveManager::use_background_writes(std::chrono::milliseconds delay) {
  // The writer is made once, so the delay of a later call has no effect. The caller shares it as
  // const, which allows waiting but not starting a write or taking its outcome.
  if (!writer_) writer_ = std::make_shared<SaveFileWriter>(delay);
  return writer_;
}

void SaveManager::settle_writes(bool wait) {
  if (!in_flight_) return;
  std::optional<StorageResult<void>> outcome = writer_->take_outcome(wait);
  // Without wait, a file still being written ends the call here and in_flight_ is kept for the
  // next one.
  if (!outcome) return;
  InFlightWrite done = std::move(*in_flight_);
  in_flight_.reset();
  if (*outcome) {
    // What a write in place does after writing.
    if (done.header) headers[done.slot] = std::move(*done.header);
    known_present[done.slot] = 1;
    finished_write_ = Result<void>{};
    return;
  }
  finished_write_ = std::unexpected(
      save_write_error(*storage, fmt::format("save slot {}", done.slot), done.path, outcome->error()));
  // As when a write in place fails: the request stands and is tried again. A
  // request made since (another slot, or a new save) goes first.
  if (!write_requested) {
    write_requested = true;
    current_slot = static_cast<std::int32_t>(done.slot);
  }
}

void SaveManager::wait_for_writes() const {
  // Waits without taking the outcome, so in_flight_ stays set until settle_writes collects it.
  if (writer_) writer_->wait_idle();
}

std::vector<std::uint8_t> SaveManager::take_spare_buffer() {
  std::vector<std::uint8_t> buffer = writer_ ? writer_->take_spare() : std::vector<std::uint8_t>{};
  // A capacity of 0 means the writer had no buffer to give, and the one kept by drop_prepared is
  // used instead.
  if (buffer.capacity() == 0) buffer = std::exchange(spare_, {});
  buffer.clear();
  return buffer;
}

void SaveManager::drop_prepared() {
  // Keeps the larger of the two allocations for the next save to be built in.
  if (prepared && prepared->capacity() > spare_.capacity()) spare_ = std::move(*prepared);
  prepared.reset();
}

const SaveManager::InFlightWrite* SaveManager::written_in_flight(std::uint32_t slot) const {
  if (!in_flight_ || in_flight_->slot != slot) return nullptr;
  // Blocks until the write has ended. The outcome is still in the writer at this point, because
  // settle_writes clears in_flight_ whenever it takes one.
  return writer_->wait_succeeded() ? &*in_flight_ : nullptr;
}

// False means there was nothing to write; true means the bytes were written or handed to the
// writer. prepared is passed as a span and copied where needed, so it is still whole afterwards.
// Neither it nor write_requested is cleared here.
Result<bool> SaveManager::flush_prepared_save(Nls nls) {
  if (!write_requested || !is_slot(current_slot) || !prepared) return false;
  VELK_TRY_VOID(write_slot_file(*prepared, nls));
  return true;
}

}  // namespace velk
