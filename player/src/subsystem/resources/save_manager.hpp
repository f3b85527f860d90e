// SaveManager: the 1000 save slots (files "save/velk_s{:03}.bin" in the save
// storage), their header cache, and the requests through which syscalls ask the
// VM step and the frame loop to save and load.
//
// Slot file: the 7 time bytes, three texts (u16 length + bytes in the script's
// encoding: title, scene, extra), the thumbnail (thumb_width x thumb_height
// RGBA8, its size not stored), then optionally the encoded saved game and the
// trailer (u32 payload length, "VLKS"). Every file is written atomically.
//
// With background writes on (the program's setting), a slot file is handed to
// a SaveFileWriter thread, which writes, syncs and renames it while the frames
// go on. Until that write has ended, the slot answers as if it had succeeded
// only once it has: queries of that slot wait for it, and every look at the
// save folder (existence, listing, reads, copies, deletes, the next write)
// waits for the file in flight. A failed write puts the write request back.
//
// Index:
//   [SECTION] Trailer chunks
//   [SECTION] Headers
//   [SECTION] SaveManager
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base_path.hpp"
#include "host_api/fs.hpp"
#include "script/nls.hpp"
#include "subsystem/resources/save_file_writer.hpp"
#include "utils/error.hpp"

namespace velk {

struct SaveStateSnapshotV1;

// [SECTION] Trailer chunks

// The tags as their little-endian u32 values.
inline constexpr std::uint32_t kSaveStateTag = 0x534B4C56;   // "VLKS"
inline constexpr std::uint32_t kGlobalSaveTag = 0x474B4C56;  // "VLKG"
inline constexpr std::uint64_t kMaxChunkPayload = 0x4000000;

// Appends payload, its u32 length and the tag; a payload above `max` fails and
// leaves the buffer as it was.
Result<void> append_tagged_chunk(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> payload,
                                 std::uint32_t tag, std::uint64_t max);
// Grows the buffer by a chunk of `payload_size` bytes with its trailer already
// written, and returns where the payload goes, for a caller that writes it in
// place; a payload above `max` fails and leaves the buffer as it was.
Result<std::uint8_t*> append_tagged_chunk_space(std::vector<std::uint8_t>& buffer, std::uint64_t payload_size,
                                                std::uint32_t tag, std::uint64_t max);
// The payload of the chunk that ends the bytes; nullopt when they do not end in
// the tag.
Result<std::optional<std::span<const std::uint8_t>>> read_tagged_chunk(std::span<const std::uint8_t> bytes,
                                                                       std::uint32_t tag, std::uint64_t max);

// [SECTION] Headers

struct SaveSlotHeader {
  std::string title;
  std::string scene;
  std::string extra_text;
  SaveTimestamp time;

  bool operator==(const SaveSlotHeader&) const = default;
};

// The largest possible header: 7 time bytes and three texts of 65535 bytes.
inline constexpr std::uint64_t kMaxHeaderBytes = 0x3000A;
// The largest thumbnail: SaveThumbSize allows at most 200 x 150 (RGBA8).
inline constexpr std::uint64_t kMaxThumbnailBytes = 200 * 150 * 4;
// The largest valid slot file: the largest header and thumbnail, then the
// largest state chunk with its trailer. Whole reads of a slot file refuse a
// larger one before reading it.
inline constexpr std::uint64_t kMaxSlotFileBytes =
    kMaxHeaderBytes + kMaxThumbnailBytes + kMaxChunkPayload + 8;

Result<SaveSlotHeader> parse_slot_header(std::span<const std::uint8_t> bytes, Nls nls);
// The byte length of the header at the start of `bytes` (time and texts).
Result<std::uint64_t> slot_header_length(std::span<const std::uint8_t> bytes);

// [SECTION] SaveManager

// Removes from the folder save the temporary files that an interrupted atomic
// write of a slot file or of the global save file left behind
// (".velk_s000.bin.XXXXXX", ".velk_global.bin.XXXXXX"); nothing else, and none
// that another velk on the same game is still writing
// (HostFs::remove_abandoned). Returns the names removed. Called once at
// start-up.
std::vector<std::string> remove_interrupted_save_writes(HostFs& storage);

// A save file that could not be written (HostFs::write_atomic), said for the
// user: `what` ("save slot 3", "the global save file") was not written, then
// the save folder's full path, the system's reason and what to do; "write
// {path}: {kind}" when the store cannot say more.
Error save_write_error(const HostFs& storage, std::string_view what, std::string_view path,
                       StorageErrorKind kind);

class SaveManager {
 public:
  static constexpr std::uint32_t kSlotCount = 1000;
  static constexpr std::int32_t kNoSlot = -1;
  // Whether `slot` names one of the kSlotCount slots.
  static bool is_slot(std::int32_t slot) { return slot >= 0 && slot < static_cast<std::int32_t>(kSlotCount); }

  SaveManager();
  ~SaveManager();

  // "save/velk_s{:03}.bin": the name every write uses.
  static std::string slot_file_name(std::uint32_t slot);
  // The first existing of the slot's current and two older file names.
  std::optional<std::string> slot_path(std::uint32_t slot) const;

  // Reads and caches the slot's header unless it is cached (or the slot has no file).
  Result<void> load_slot_header(std::uint32_t slot, Nls nls);
  const SaveSlotHeader* header(std::uint32_t slot) const;
  std::string slot_title(std::uint32_t slot) const;
  std::string slot_scene(std::uint32_t slot) const;
  std::string slot_extra_text(std::uint32_t slot) const;
  // The width x height x 4 thumbnail bytes after the slot file's header. The
  // size is not stored: the bytes between the header and the state chunk (or
  // the end) must hold at least that many; any after them are ignored.
  Result<std::vector<std::uint8_t>> read_thumbnail(std::uint32_t slot, std::uint32_t width,
                                                   std::uint32_t height) const;
  bool slot_exists(std::uint32_t slot) const;
  // Rebuilds the caches from the save folder's listing; never fails.
  void refresh_all_savedata(Nls nls);
  // Copies the file and the header; a source whose header is not cached is read
  // first, and a source without a readable header is an error.
  Result<void> copy_slot(std::uint32_t from, std::uint32_t to, Nls nls);
  // Removes the slot's file under each of its names; returns the names removed.
  std::vector<std::string> delete_slot(std::uint32_t slot);

  // Header and thumbnail of a new slot file (no trailer), in a buffer with room
  // for `extra` more bytes (the state chunk that follows); built in `buffer`
  // when one is given (its bytes are dropped, its capacity used).
  std::vector<std::uint8_t> build_slot_bytes(Nls nls, std::span<const std::uint8_t> thumbnail,
                                             std::size_t extra = 0,
                                             std::vector<std::uint8_t> buffer = {}) const;
  // Writes the bytes as the file of `current_slot` (0..999), atomically. With
  // background writes, the bytes are handed to the writer thread (after any
  // file still in flight) and the write's outcome is settled later.
  Result<void> write_slot_file(std::span<const std::uint8_t> bytes, Nls nls);
  Result<void> write_slot_file(std::vector<std::uint8_t>&& bytes, Nls nls);
  // Writes the prepared save when a write is requested to a valid slot; true when written.
  Result<bool> flush_prepared_save(Nls nls);

  // [SECTION] Background writes

  // Slot files are written on a thread of their own from now on (each after
  // `delay`, a test hook). The writer is shared with the caller, who can wait
  // for a file in flight without the World (a script step that never ends
  // holds it).
  std::shared_ptr<const SaveFileWriter> use_background_writes(std::chrono::milliseconds delay = {});
  // Takes the outcome of the slot file in flight, waiting for it with `wait`:
  // a written file's header is cached and its slot marked present; a failed
  // one puts its write request back (unless a newer request stands) and is kept
  // for take_finished_write. Nothing in flight: nothing happens.
  void settle_writes(bool wait);
  // A slot file handed to the writer whose outcome is not settled yet.
  bool write_in_flight() const { return in_flight_.has_value(); }
  // The outcome of the last background write settled since the last call.
  std::optional<Result<void>> take_finished_write() { return std::exchange(finished_write_, std::nullopt); }
  // Waits until no slot file is being written (nothing settled).
  void wait_for_writes() const;
  // An emptied buffer to build the next slot file in (one the writer is done
  // with, or a dropped prepared save's), or an empty one.
  std::vector<std::uint8_t> take_spare_buffer();
  // Drops the prepared save, keeping its buffer for the next slot file.
  void drop_prepared();

  // A save is pending: a capture is wanted (prepare or direct mode).
  bool save_pending() const { return !prepared && (prepare_requested || write_requested); }
  // The requests after a successful write.
  void clear_write_request() {
    write_requested = false;
    current_slot = kNoSlot;
  }

  std::string scene;
  std::string title;
  std::string extra_text;
  std::vector<std::optional<SaveSlotHeader>> headers;  // kSlotCount entries
  std::vector<std::uint8_t> known_present;             // kSlotCount entries, 0/1
  // The game as it stood at the end of the VM step that asked for the pending
  // save (threads, globals, scene, text and sound of one moment), taken by
  // that step and kept until the save is built from it; a new request drops it.
  std::unique_ptr<SaveStateSnapshotV1> captured_state;
  std::optional<std::vector<std::uint8_t>> prepared;
  std::shared_ptr<HostFs> storage;
  std::uint32_t thumb_width = 96;
  std::uint32_t thumb_height = 72;
  std::int32_t current_slot = kNoSlot;
  std::int32_t load_slot = kNoSlot;
  std::optional<SaveTimestamp> timestamp;
  bool write_requested = false;
  bool load_requested = false;
  bool prepare_requested = false;

 private:
  // A slot file handed to the writer, not settled.
  struct InFlightWrite {
    std::uint32_t slot = 0;
    std::string path;
    std::optional<SaveSlotHeader> header;  // parsed from the bytes handed over
  };

  // Answers of the slot in flight once its write has ended: the header it
  // wrote, or nullopt when it failed (its caches then still hold the answer).
  const InFlightWrite* written_in_flight(std::uint32_t slot) const;
  bool missing_bit(std::uint32_t slot) const;
  void set_missing_bit(std::uint32_t slot) const;
  void clear_missing_bits();

  // Slot s is bit s % 32 of word s / 32; set by slot_exists under shared access.
  mutable std::array<std::atomic<std::uint32_t>, 32> known_missing_{};
  std::shared_ptr<SaveFileWriter> writer_;
  std::optional<InFlightWrite> in_flight_;
  std::optional<Result<void>> finished_write_;
  std::vector<std::uint8_t> spare_;  // a dropped prepared save's buffer
};

}  // namespace velk
