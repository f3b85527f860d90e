#include "subsystem/save/global_savedata.hpp"

#include <fmt/format.h>

#include "script/globals.hpp"
#include "subsystem/resources/save_manager.hpp"
#include "subsystem/world.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {
constexpr std::string_view kTarget = "velk::subsystem::global_savedata";
}  // namespace

GlobalSaveDataV1 capture_global_savedata(const World& world) {
  GlobalSaveDataV1 g;
  Globals& globals = Globals::instance();
  g.non_volatile_global_count = globals.non_volatile_count();
  g.volatile_global_count = globals.volatile_count();
  g.volatile_globals = globals.snapshot_volatile();
  g.flags = world.flags;
  g.readed_text = world.motion_manager.text.readed_text;
  g.thumb_width = world.save_manager.thumb_width;
  g.thumb_height = world.save_manager.thumb_height;
  g.current_cursor_index = world.current_cursor_id;
  g.render_flag = static_cast<std::uint32_t>(world.window_mode);
  g.is_first_frame = world.window_flag;
  g.close_immediate = world.close_immediately;
  g.system_fontface_id = static_cast<std::uint32_t>(world.font_registry.current_font_id);
  g.current_font_name = world.font_registry.current_font_name;
  g.version = 1;
  return g;
}

void apply_global_savedata(World& world, const GlobalSaveDataV1& g) {
  world.flags = g.flags;
  if (g.readed_text.size() == kReadTextWords) {
    world.motion_manager.text.readed_text = g.readed_text;
  } else if (!g.readed_text.empty()) {
    VELK_WARN(kTarget, "GlobalSaveDataV1: readed_text length mismatch: got={}, expected={} (ignoring)",
              g.readed_text.size(), kReadTextWords);
  }
  if (auto restored = Globals::instance().restore_volatile(g.non_volatile_global_count,
                                                           g.volatile_global_count, g.volatile_globals);
      !restored) {
    VELK_WARN(kTarget, "GlobalSaveDataV1: volatile globals not restored: {}", restored.error());
  }
  // A size SaveThumbSize would refuse is not taken: thumbnails of it could not be
  // read back sensibly, and 0 would make every thumbnail read fail.
  if (g.thumb_width >= 20 && g.thumb_width <= 200 && g.thumb_height >= 15 && g.thumb_height <= 150) {
    world.save_manager.thumb_width = g.thumb_width;
    world.save_manager.thumb_height = g.thumb_height;
  } else {
    VELK_WARN(kTarget, "GlobalSaveDataV1: thumbnail size {}x{} outside 20..200 x 15..150 (ignoring)",
              g.thumb_width, g.thumb_height);
  }
  world.current_cursor_id = g.current_cursor_index;
  // A window mode outside the three is not applied.
  if (g.render_flag <= 2) world.window_mode = static_cast<std::int32_t>(g.render_flag);
  world.window_flag = g.is_first_frame;
  world.close_immediately = g.close_immediate;
  world.font_registry.current_font_id = static_cast<std::int32_t>(g.system_fontface_id);
  world.font_registry.set_current_font_name(g.current_font_name);
}

Result<void> write_global_savedata(const World& world) {
  const std::shared_ptr<HostFs>& storage = world.save_manager.storage;
  if (!storage) return {};
  // A slot file still being written is finished first: both files end whole.
  world.save_manager.wait_for_writes();
  auto encoded = serialize_global_savedata(capture_global_savedata(world));
  if (!encoded) return std::unexpected(std::move(encoded).error().context("serialize GlobalSaveDataV1"));
  std::vector<std::uint8_t> file;
  if (auto appended = append_tagged_chunk(file, *encoded, kGlobalSaveTag, kMaxChunkPayload); !appended)
    return std::unexpected(std::move(appended).error().context("GlobalSaveDataV1"));
  // A file that already holds these bytes (a run that changed none of its
  // state) is left as it is: writing it again would change nothing but cost
  // the two disk flushes of a whole write.
  if (auto current = storage->read_bounded(kGlobalSavePath, kMaxGlobalSaveBytes); current && *current == file)
    return {};
  if (auto written = storage->write_atomic(kGlobalSavePath, file); !written)
    return std::unexpected(
        save_write_error(*storage, "the global save file", kGlobalSavePath, written.error()));
  return {};
}

std::optional<std::string> set_aside_global_savedata(HostFs& storage) {
  constexpr int kMaxNumber = 999;
  for (int number = 0; number <= kMaxNumber; ++number) {
    std::string aside = number == 0 ? fmt::format("{}.damaged", kGlobalSavePath)
                                    : fmt::format("{}.damaged.{}", kGlobalSavePath, number);
    if (storage.exists(aside)) continue;
    if (storage.rename(kGlobalSavePath, aside)) return aside;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A global file that does not load is never overwritten by the exit's write,
// nor kept in the way of it: it is renamed beside itself, and the game starts
// from its defaults.
void set_aside(HostFs& storage) {
  if (std::optional<std::string> aside = set_aside_global_savedata(storage)) {
    VELK_WARN(kTarget, "{} could not be loaded: moved to {}, starting from the defaults", kGlobalSavePath,
              *aside);
  } else {
    VELK_WARN(kTarget, "{} could not be loaded nor moved aside: kept as it is, and not written at exit",
              kGlobalSavePath);
  }
}

Result<bool> read_global_savedata(World& world, HostFs& storage) {
  auto file = storage.read_bounded(kGlobalSavePath, kMaxGlobalSaveBytes);
  if (!file) {
    if (file.error() == StorageErrorKind::NotFound) return false;  // none yet
    if (file.error() == StorageErrorKind::CapacityExceeded) set_aside(storage);
    return fail(ErrorKind::Io, "read {}: {}", kGlobalSavePath, file.error());
  }
  auto chunk = read_tagged_chunk(*file, kGlobalSaveTag, kMaxChunkPayload);
  if (!chunk) {
    set_aside(storage);
    return std::unexpected(std::move(chunk).error().context("GlobalSaveDataV1"));
  }
  if (!*chunk) {
    set_aside(storage);
    return false;
  }
  auto data = deserialize_global_savedata(**chunk);
  if (!data) {
    set_aside(storage);
    return std::unexpected(std::move(data).error().context("deserialize GlobalSaveDataV1"));
  }
  if (data->version != 1) {
    VELK_WARN(kTarget, "GlobalSaveData: unsupported version: {}", data->version);
    set_aside(storage);
    return false;
  }
  apply_global_savedata(world, *data);
  return true;
}

}  // namespace

Result<bool> load_global_savedata(World& world) {
  const std::shared_ptr<HostFs>& storage = world.save_manager.storage;
  if (!storage) return false;
  return read_global_savedata(world, *storage);
}

}  // namespace velk
