// libFuzzer target for the save files: the input is a slot file (header,
// thumbnail, the saved game in a "VLKS" chunk), the global save file (a "VLKG"
// chunk) or a bare record. The slot header is parsed; the chunk that ends the
// input, and the whole input, are decoded as a saved game state and as the
// global save data. A record that decodes must encode back to exactly as many
// bytes, and its scene and threads go through the checks a load runs before
// applying anything. Replay one file: save_state_fuzz FILE.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/save/save_state.hpp"

namespace {

constexpr std::size_t kMaxInput = 4 << 20;

void decode_state(std::span<const std::uint8_t> bytes) {
  auto state = velk::deserialize_save_state(bytes);
  if (!state) return;
  auto again = velk::serialize_save_state(*state);
  if (!again || again->size() != bytes.size()) __builtin_trap();
  (void)velk::check_version(*state);
  (void)velk::validate_snapshot_v1(state->motion);
  // The checks run against a fresh game's threads, as at a load right after start-up.
  const velk::ThreadManager threads;
  (void)threads.validate(state->vm, 1 << 20);
}

void decode_global(std::span<const std::uint8_t> bytes) {
  auto global = velk::deserialize_global_savedata(bytes);
  if (!global) return;
  auto again = velk::serialize_global_savedata(*global);
  // A repeated flag key decodes to one entry, so the bytes may only shrink.
  if (!again || again->size() > bytes.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::vector<std::uint8_t> bytes(data, data + size);  // exact size: reads past the end are caught
  (void)velk::parse_slot_header(bytes, velk::Nls::ShiftJIS);
  if (auto chunk = velk::read_tagged_chunk(bytes, velk::kSaveStateTag, velk::kMaxChunkPayload);
      chunk && *chunk)
    decode_state(**chunk);
  if (auto chunk = velk::read_tagged_chunk(bytes, velk::kGlobalSaveTag, velk::kMaxChunkPayload);
      chunk && *chunk)
    decode_global(**chunk);
  decode_state(bytes);
  decode_global(bytes);
  return 0;
}
