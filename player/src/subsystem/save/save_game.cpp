/*
 * Turns a slot file into the running game and the running game into a slot file. A load settles
 * pending writes, reads the file, takes the header texts into the SaveManager, then decodes the
 * state chunk, checks its version and applies it. A save goes through complete_save, which picks
 * prepare or direct mode from the SaveManager's flags and has build_slot_file lay out header,
 * thumbnail and state in one buffer. Both directions meet in the SaveManager, whose captured_state
 * has to outlive the build so that a failed save can be tried again.
 */
#include "subsystem/save/save_game.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "subsystem/save/save_state.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr std::string_view kLoadTarget = "velk::vm_runner";
constexpr std::string_view kSaveTarget = "velk::subsystem::resources::save_manager";

Result<std::vector<std::uint8_t>> read_slot_file(const SaveManager& save, std::int32_t slot) {
  if (!save.storage) return fail(ErrorKind::NotFound, "no storage for saves");
  // A negative slot is turned away before the cast, which would make -1 into slot 4294967295.
  std::optional<std::string> path =
      slot < 0 ? std::nullopt : save.slot_path(static_cast<std::uint32_t>(slot));
  if (!path) return fail(ErrorKind::NotFound, "save slot {} does not exist", slot);
  auto bytes = save.storage->read_bounded(*path, kMaxSlotFileBytes);
  if (!bytes) return fail(ErrorKind::Io, "read {}: {}", *path, bytes.error());
  return std::move(*bytes);
}

}  // namespace

void load_save_slot(ThreadManager& threads, World& world, std::uint64_t code_size, std::int32_t slot) {
  SaveManager& save = world.save_manager;
  save.settle_writes(true);  // a save of this slot still being written is read back whole
  auto bytes = read_slot_file(save, slot);
  if (!bytes) {
    VELK_ERROR_REPEATED(kLoadTarget, "load: failed to read save slot {}: {:?}", slot, bytes.error());
    return;
  }
  // A header that does not parse is logged but does not end the load: the state chunk is still
  // tried, with current_slot and the texts left as they were.
  if (auto header = parse_slot_header(*bytes, world.nls)) {
    save.current_slot = slot;
    save.title = header->title;
    save.scene = header->scene;
    save.extra_text = header->extra_text;
    // The move comes last because the texts above are copied out of the header first. The cast is
    // sound here, as read_slot_file has already refused negative slots.
    save.headers[static_cast<std::uint32_t>(slot)] = std::move(*header);
  } else {
    VELK_ERROR_REPEATED(kLoadTarget, "load: failed to parse save header for slot {}: {:?}", slot,
                        header.error());
  }
  auto chunk = read_tagged_chunk(*bytes, kSaveStateTag, kMaxChunkPayload);
  if (!chunk) {
    VELK_ERROR_REPEATED(kLoadTarget, "load: failed to decode state chunk for slot {}: {:?}", slot,
                        std::move(chunk).error().context("SaveStateSnapshotV1"));
    return;
  }
  // Two layers of result: an error above means the chunk could not be read, while an empty
  // optional here means the file holds none.
  if (!*chunk) {
    VELK_WARN_REPEATED(kLoadTarget, "load: no state chunk found in slot {} (header-only load)", slot);
    return;
  }
  auto state = deserialize_save_state(**chunk);
  if (!state) {
    VELK_ERROR_REPEATED(kLoadTarget, "load: failed to decode state chunk for slot {}: {:?}", slot,
                        std::move(state).error().context("deserialize SaveStateSnapshotV1"));
    return;
  }
  // apply_save_state checks the version too; checking here first logs a wrong one as a decode
  // failure, not an apply failure.
  if (auto version = check_version(*state); !version) {
    VELK_ERROR_REPEATED(kLoadTarget, "load: failed to decode state chunk for slot {}: {:?}", slot,
                        version.error());
    return;
  }
  if (auto applied = apply_save_state(world, threads, *state, code_size, pack_reader_from(world.vfs));
      !applied)
    VELK_ERROR_REPEATED(kLoadTarget, "load: apply SaveStateSnapshotV1 failed: {:?}", applied.error());
}

Result<std::vector<std::uint8_t>> build_slot_file(World& world, std::span<const std::uint8_t> thumbnail) {
  SaveManager& save = world.save_manager;
  // The game the VM step captured for this save; without one (nothing asked
  // for it), the game as it is now with fresh threads, and a warning.
  std::optional<SaveStateSnapshotV1> uncaptured;
  if (!save.captured_state) uncaptured = build_save_state_snapshot(world, std::nullopt);
  // Bound by reference, so the captured game is neither copied nor consumed.
  const SaveStateSnapshotV1& state = save.captured_state ? *save.captured_state : *uncaptured;
  // One buffer for the whole file (the writer's last one when there is one):
  // the header and thumbnail, then the state encoded in place in its chunk.
  const std::size_t payload = save_state_encoded_size(state);
  std::vector<std::uint8_t> bytes =
      save.build_slot_bytes(world.nls, thumbnail, payload + 8, save.take_spare_buffer());
  // The space lies inside `bytes`, so nothing may grow the vector until the state is encoded into
  // it.
  auto space = append_tagged_chunk_space(bytes, payload, kSaveStateTag, kMaxChunkPayload);
  if (!space) return std::unexpected(std::move(space).error().context("SaveStateSnapshotV1"));
  encode_save_state_into(*space, state);
  return bytes;
}

Result<void> complete_save(World& world, std::span<const std::uint8_t> thumbnail) {
  SaveManager& save = world.save_manager;
  const bool prepare = save.prepare_requested && !save.prepared;
  const bool direct = !prepare && save.write_requested && SaveManager::is_slot(save.current_slot);
  if (!prepare && !direct) return {};
  // Widened before multiplying, so large sizes cannot wrap at 32 bits: 96 x 72 gives 27648 bytes.
  // A mismatch only warns, and the save goes on.
  const std::uint64_t expected = std::uint64_t{save.thumb_width} * save.thumb_height * 4;
  if (thumbnail.size() != expected) {
    VELK_WARN_REPEATED(kSaveTarget, "{}: thumbnail size mismatch: got={}, expected={}",
                       prepare ? "finalize_local_savedata_prepare" : "finalize_save_write", thumbnail.size(),
                       expected);
  }
  std::vector<std::uint8_t> bytes = VELK_TRY(build_slot_file(world, thumbnail));
  if (prepare) {
    save.prepared = std::move(bytes);
    save.prepare_requested = false;
    save.captured_state.reset();
    if (VELK_TRY(save.flush_prepared_save(world.nls))) save.clear_write_request();
    return {};
  }
  // A failed write returns here, before the captured game and the request are cleared.
  VELK_TRY_VOID(save.write_slot_file(std::move(bytes), world.nls));
  save.captured_state.reset();
  save.clear_write_request();
  return {};
}

}  // namespace velk
