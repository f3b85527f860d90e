// libFuzzer target for the save encoding: decodes the input as a saved game
// state and as the global save data; a record that decodes must encode back to
// exactly as many bytes, and its scene and threads go through the checks a load
// runs before applying anything. Replay one file: save_state_fuzz FILE.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "subsystem/resources/motion_manager/mod.hpp"
#include "subsystem/save/save_state.hpp"

namespace {
constexpr std::size_t kMaxInput = 4 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);  // exact size: reads past the end are caught
  if (auto state = velk::deserialize_save_state(bytes)) {
    auto again = velk::serialize_save_state(*state);
    if (!again || again->size() != bytes.size()) __builtin_trap();
    (void)velk::validate_snapshot_v1(state->motion);
    (void)velk::ThreadManager::validate(state->vm, 1 << 20);
  }
  if (auto global = velk::deserialize_global_savedata(bytes)) {
    auto again = velk::serialize_global_savedata(*global);
    // A repeated flag key decodes to one entry, so the bytes may only shrink.
    if (!again || again->size() > bytes.size()) __builtin_trap();
  }
  return 0;
}
