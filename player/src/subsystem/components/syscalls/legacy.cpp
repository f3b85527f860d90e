// The legacy syscalls of older games: quick saves (slots 0..3), the built-in
// save/load dialog, save names, configuration values, a character registry and
// per-slot text data. They log nothing: an argument of the wrong kind or range
// makes the call answer Nil and change nothing. Like the save syscalls they
// only set requests; the VM step and the frame loop save, load and open the
// dialog. The stores behind them are in subsystem/save/legacy_stores.hpp.
//
// Index:
//   [SECTION] Quick saves
//   [SECTION] Dialog and names
//   [SECTION] Configuration
//   [SECTION] Characters
//   [SECTION] Text data
//   [SECTION] Registration
#include <algorithm>
#include <limits>
#include <optional>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/save/legacy_stores.hpp"
#include "subsystem/save/save_requests.hpp"
#include "subsystem/world.hpp"

namespace velk {

namespace {

using scene_args::int_in;

// A deep copy of a stored or stored-to-be value, or Nil when the copy would
// pass the script's table or text budget.
Variant copy_within_budget(const Variant& value) {
  return copy_refusal(value) == nullptr ? value : Variant();
}

void queue_host_break(World& world) {
  world.thread_events.push_back(ThreadEvent{ThreadEventKind::HostBreak, 0, 0});
}

// [SECTION] Quick saves

constexpr std::int32_t kLastQuickSlot = 3;

// A quick slot: Nil is slot 0, else an Int 0..3.
std::optional<std::uint32_t> quick_slot(const Variant& v) {
  if (v.is_nil()) return 0;
  auto slot = int_in(v, 0, kLastQuickSlot);
  if (!slot) return std::nullopt;
  return static_cast<std::uint32_t>(*slot);
}

// QuickCopy (from, to, different): the source header is read first (its error
// ends the call); an error of the copy is dropped.
Result<Variant> quick_copy(World& world, SyscallArgs args) {
  auto from = quick_slot(syscall_arg(args, 0));
  auto to = quick_slot(syscall_arg(args, 1));
  // A slot onto itself would at most rename an older file: nothing to do.
  if (!from || !to || *from == *to) return Variant();
  SaveManager& save = world.save_manager;
  if (!save.load_slot_header(*from, world.nls)) return Variant();
  (void)save.copy_slot(*from, *to, world.nls);
  return Variant();
}

Result<Variant> quick_state(World& world, SyscallArgs args) {
  auto slot = quick_slot(syscall_arg(args, 0));
  if (!slot) return Variant();
  return Variant::from_bool(world.save_manager.slot_exists(*slot));
}

Result<Variant> save_quick(World& world, SyscallArgs args) {
  if (auto slot = quick_slot(syscall_arg(args, 0))) request_save_write(world, *slot);
  return Variant();
}

Result<Variant> load_quick(World& world, SyscallArgs args) {
  auto slot = quick_slot(syscall_arg(args, 0));
  if (!slot) return Variant();
  request_script_load(world, *slot);
  return Variant::truth();
}

// [SECTION] Dialog and names

// SaveFile: a fresh prepared save, and the dialog in save mode.
Result<Variant> save_file(World& world, SyscallArgs) {
  request_save_prepare(world);
  set_legacy_ui_request(LegacyUiRequest::kSave);
  queue_host_break(world);
  return Variant();
}

Result<Variant> load_file(World& world, SyscallArgs) {
  set_legacy_ui_request(LegacyUiRequest::kLoad);
  queue_host_break(world);
  return Variant();
}

// SaveName (title, scene): each text argument sets its header text.
Result<Variant> save_name(World& world, SyscallArgs args) {
  if (const Variant& title = syscall_arg(args, 0); title.is_text()) world.save_manager.title = title.text();
  if (const Variant& scene = syscall_arg(args, 1); scene.is_text()) world.save_manager.scene = scene.text();
  return Variant();
}

// [SECTION] Configuration

// ConfigDisplay and ConfigEtc: accepted; the player has nothing to configure.
Result<Variant> config_accepted(World&, SyscallArgs) { return Variant(); }

// ConfigSound (v0..v4): every call sets all five; an argument that is not an
// Int 0..100 (or is missing) stores 0.
Result<Variant> config_sound(World&, SyscallArgs args) {
  LegacyConfig::Volumes volumes{};
  for (std::size_t i = 0; i < volumes.size(); ++i)
    volumes[i] = int_in(syscall_arg(args, i), 0, 100).value_or(0);
  legacy_config().set_volumes(volumes);
  return Variant();
}

// ConfigSet: the first call of the process applies the volumes to sound types
// 0..4 of the BGM and then the sound-effect player; later calls do nothing.
Result<Variant> config_set(World& world, SyscallArgs) {
  // Taken under the configuration lock, applied outside it.
  auto volumes = legacy_config().take_for_apply();
  if (!volumes) return Variant();
  for (std::uint32_t type = 0; type < volumes->size(); ++type) {
    const float gain = static_cast<float>(std::clamp((*volumes)[type], 0, 100)) / 100.0f;
    world.bgm_player.set_type_volume(type, gain, AudioDuration::zero());
    world.se_player.set_type_volume(type, gain, AudioDuration::zero());
  }
  return Variant();
}

// [SECTION] Characters

// ChrAdd (name, colour id, volume, folder): the colour is taken as it is now.
// The name and the folder must be texts but are not kept.
Result<Variant> chr_add(World& world, SyscallArgs args) {
  auto colour = int_in(syscall_arg(args, 1), 0, static_cast<std::int32_t>(kColorCount) - 1);
  auto volume = int_in(syscall_arg(args, 2), 0, 100);
  if (!syscall_arg(args, 0).is_text() || !colour || !volume || !syscall_arg(args, 3).is_text())
    return Variant();
  const ColorItem rgba = world.motion_manager.colors.item(static_cast<std::uint8_t>(*colour));
  chr_registry().add(ChrEntry{rgba, *volume});
  return Variant();
}

std::optional<ChrEntry> character(const Variant& id) {
  auto index = int_in(id, 0, std::numeric_limits<std::int32_t>::max());
  if (!index) return std::nullopt;
  return chr_registry().get(static_cast<std::size_t>(*index));
}

// ChrGetRGB (character, colour id): the colour-table entry takes the
// character's colour.
Result<Variant> chr_get_rgb(World& world, SyscallArgs args) {
  auto colour = int_in(syscall_arg(args, 1), 0, static_cast<std::int32_t>(kColorCount) - 1);
  if (!colour) return Variant();
  if (auto chr = character(syscall_arg(args, 0)))
    world.motion_manager.colors.item(static_cast<std::uint8_t>(*colour)) = chr->rgba;
  return Variant();
}

Result<Variant> chr_get_vol(World&, SyscallArgs args) {
  auto chr = character(syscall_arg(args, 0));
  return chr ? Variant::from_int(chr->volume) : Variant();
}

// [SECTION] Text data

std::optional<std::size_t> text_data_slot(const Variant& v) {
  auto slot = int_in(v, 0, static_cast<std::int32_t>(TextDataStore::kSlotCount) - 1);
  if (!slot) return std::nullopt;
  return static_cast<std::size_t>(*slot);
}

// TextDataSet (slot, which, value): which 0 sets data0, 1 data1; the slot's
// entry is made in any case once slot and which are valid.
Result<Variant> text_data_set(World&, SyscallArgs args) {
  auto slot = text_data_slot(syscall_arg(args, 0));
  const Variant& which = syscall_arg(args, 1);
  if (!slot || !which.is_int()) return Variant();
  Variant value = copy_within_budget(syscall_arg(args, 2));
  text_data_store().with_entry(*slot, [&](TextDataEntry& entry) {
    if (which.as_int() == 0) entry.data0 = std::move(value);
    if (which.as_int() == 1) entry.data1 = std::move(value);
  });
  return Variant();
}

// TextDataGet (slot, index, which): a value of record `index` (0 the newest).
Result<Variant> text_data_get(World&, SyscallArgs args) {
  auto slot = text_data_slot(syscall_arg(args, 0));
  auto index = int_in(syscall_arg(args, 1), 0, std::numeric_limits<std::int32_t>::max());
  const Variant& which = syscall_arg(args, 2);
  if (!slot || !index) return Variant();
  return text_data_store().read_entry(*slot, [&](const TextDataEntry* entry) {
    if (entry == nullptr || static_cast<std::size_t>(*index) >= entry->history.size() || !which.is_int())
      return Variant();
    const TextDataRecord& record = entry->history[static_cast<std::size_t>(*index)];
    if (which.as_int() == 0) return copy_within_budget(record.first);
    if (which.as_int() == 1) return copy_within_budget(record.second);
    return Variant();
  });
}

// TextHistory (slot, mode): Nil nothing; 0 stops recording; -1 the number of
// records; n >= 1 the first value of record n; anything else starts recording.
Result<Variant> text_history(World&, SyscallArgs args) {
  auto slot = text_data_slot(syscall_arg(args, 0));
  if (!slot) return Variant();
  const Variant& mode = syscall_arg(args, 1);
  return text_data_store().with_entry(*slot, [&](TextDataEntry& entry) {
    if (mode.is_nil()) return Variant();
    const std::int32_t n = mode.is_int() ? mode.as_int() : -2;
    if (n == 0) {
      entry.recording = false;
    } else if (n == -1) {
      return Variant::from_int(static_cast<std::int32_t>(entry.history.size()));
    } else if (n >= 1) {
      if (static_cast<std::size_t>(n) < entry.history.size())
        return copy_within_budget(entry.history[static_cast<std::size_t>(n)].first);
    } else {
      entry.recording = true;
    }
    return Variant();
  });
}

}  // namespace

// [SECTION] Registration

void register_legacy_syscalls(SyscallRegistry& registry) {
  registry.add("QuickCopy", quick_copy);
  registry.add("QuickState", quick_state);
  registry.add("SaveQuick", save_quick);
  registry.add("LoadQuick", load_quick);
  registry.add("SaveFile", save_file);
  registry.add("LoadFile", load_file);
  registry.add("SaveName", save_name);
  registry.add("ConfigDisplay", config_accepted);
  registry.add("ConfigEtc", config_accepted);
  registry.add("ConfigSound", config_sound);
  registry.add("ConfigSet", config_set);
  registry.add("ChrAdd", chr_add);
  registry.add("ChrGetRGB", chr_get_rgb);
  registry.add("ChrGetVol", chr_get_vol);
  registry.add("TextDataSet", text_data_set);
  registry.add("TextDataGet", text_data_get);
  registry.add("TextHistory", text_history);
}

}  // namespace velk
