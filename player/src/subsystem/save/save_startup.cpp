#include "subsystem/save/save_startup.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "subsystem/save/global_savedata.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::save_startup";

// Nothing stands at `path`: neither a file (readable or not) nor a FIFO or a
// folder, which exists() does not count as files but which must not be
// written over either.
bool nothing_at(HostFs& storage, std::string_view path) {
  auto file = storage.open(path);
  if (file) return false;
  if (file.error() == StorageErrorKind::Unsupported) return !storage.exists(path);
  return file.error() == StorageErrorKind::NotFound;
}

}  // namespace

void remove_interrupted_writes(World& world) {
  if (!world.save_manager.storage) return;
  const std::vector<std::string> removed = remove_interrupted_save_writes(*world.save_manager.storage);
  if (!removed.empty())
    VELK_INFO(kTarget, "removed {} temporary files of interrupted save writes", removed.size());
}

bool load_global_save(World& world) {
  auto loaded = load_global_savedata(world);
  if (!loaded) VELK_ERROR(kTarget, "Failed to load global savedata: {:?}", loaded.error());
  if (loaded && *loaded) return true;
  // Not applied: a file that did not load has been moved aside, unless it could
  // not be read or moved at all; such a file must not be overwritten.
  const std::shared_ptr<HostFs>& storage = world.save_manager.storage;
  return !storage || nothing_at(*storage, kGlobalSavePath);
}

void write_global_save(const World& world) {
  if (auto written = write_global_savedata(world); !written)
    VELK_ERROR(kTarget, "Failed to save global savedata on exit: {:?}", written.error());
}

void write_global_save_in_time(const SharedWorld& shared, std::chrono::milliseconds wait) {
  std::optional<WorldReadGuard> world = shared.try_read_for(wait);
  if (!world) {
    VELK_WARN(kTarget, "global savedata not written: the script step still holds the game state");
    return;
  }
  write_global_save(**world);
}

}  // namespace velk
