// The save and load syscalls: SaveCreate, SaveWrite, Load, SaveData and
// SaveThumbSize. They only set the SaveManager's requests and queue thread
// events (the VM step and the frame loop save and load), except SaveData, which
// queries and manages the slots directly.
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/save/save_requests.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::saveload";

// Gives the slot number only for an Int that is_slot accepts, so the cast to unsigned never sees a
// refused number. It logs nothing itself: SaveWrite and Load report an empty result, while
// SaveData and SaveCreate pass over it silently.
std::optional<std::uint32_t> slot_arg(const Variant& v) {
  if (!v.is_int() || !SaveManager::is_slot(v.as_int())) return std::nullopt;
  return static_cast<std::uint32_t>(v.as_int());
}

// A slot argument in a message: the number when it is one (out of range),
// else the argument's debug form.
std::string slot_text(const Variant& v) { return v.is_int() ? std::to_string(v.as_int()) : v.debug(); }

// Only appends to the queue, so the calling handler still runs to its end before the event can
// take effect.
void queue(World& world, ThreadEventKind kind) { world.thread_events.push_back(ThreadEvent{kind, 0, 0}); }

// Both arguments are read up front, and a missing one reads as Nil. Every path returns Nil, so the
// script cannot tell from the answer whether the call changed anything.
Result<Variant> save_create(World& world, SyscallArgs args) {
  const Variant& fnid = syscall_arg(args, 0);
  const Variant& value = syscall_arg(args, 1);
  SaveManager& save = world.save_manager;
  if (!fnid.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "save_create: invalid fnid type: {}", fnid.debug());
    return Variant();
  }
  switch (fnid.as_int()) {
    case 0:
    case 1:
    case 2: {
      // A value that is not text leaves the field as it was, with no message.
      if (!value.is_text()) break;
      // The position in this array is the fnid: 0 is the title, 1 the scene, 2 the extra text. The
      // case labels keep the index within 0..2, so a further text field needs both a label and an
      // entry here.
      std::string* text[] = {&save.title, &save.scene, &save.extra_text};
      *text[fnid.as_int()] = value.text();
      break;
    }
    case 3:
      // Runs before the slot is looked at, so the save is prepared even when the value is missing
      // or is no slot.
      request_save_prepare(world);
      if (auto slot = slot_arg(value)) {
        // Only a valid slot also asks for the write. SaveCreate(3, Nil) prepares and breaks but
        // leaves write_requested and current_slot as they were.
        save.write_requested = true;
        save.current_slot = static_cast<std::int32_t>(*slot);
      }
      // Queued with or without a slot, and after the requests are set, so they are in place when
      // the event is handled.
      queue(world, ThreadEventKind::HostBreak);
      break;
    default:
      VELK_ERROR_REPEATED(kTarget, "save_create: invalid fnid: {}", fnid.as_int());
      break;
  }
  return Variant();
}

// Unlike SaveCreate with fnid 3, this handler neither asks for a prepare nor queues an event
// itself; it passes the checked slot on and returns Nil either way.
Result<Variant> save_write(World& world, SyscallArgs args) {
  auto slot = slot_arg(syscall_arg(args, 0));
  if (!slot) {
    VELK_ERROR_REPEATED(kTarget, "save_write: invalid slot : {}", slot_text(syscall_arg(args, 0)));
    return Variant();
  }
  request_save_write(world, *slot);
  return Variant();
}

Result<Variant> load(World& world, SyscallArgs args) {
  auto slot = slot_arg(syscall_arg(args, 0));
  // Nil is the answer for a refused slot only, which lets a script tell it from an accepted
  // request.
  if (!slot) {
    VELK_ERROR_REPEATED(kTarget, "load: invalid slot : {}", slot_text(syscall_arg(args, 0)));
    return Variant();
  }
  // A slot without a file is still a request: the VM step then logs the failure
  // and the game goes on, so scripts can rely on the answer being True.
  request_script_load(world, *slot);
  return Variant::truth();
}

// The two sizes are stored together or not at all: 160 by 90 is taken, while 160 by 200 fails on
// the height and leaves the earlier width in place too. A refusal is silent.
Result<Variant> save_thumb_size(World& world, SyscallArgs args) {
  const Variant& w = syscall_arg(args, 0);
  const Variant& h = syscall_arg(args, 1);
  if (!w.is_int() || !h.is_int()) return Variant();
  // The lower bounds keep negative numbers away from the unsigned casts below, and a size stored
  // here always passes the zero test in thumbnail_into_graph.
  if (w.as_int() < 20 || w.as_int() > 200 || h.as_int() < 15 || h.as_int() > 150) return Variant();
  world.save_manager.thumb_width = static_cast<std::uint32_t>(w.as_int());
  world.save_manager.thumb_height = static_cast<std::uint32_t>(h.as_int());
  return Variant();
}

// Serves SaveData function 13: read the slot's thumbnail at the stored size, load it into the
// graph, then mark the prims. Each step depends on the one before, so a failure returns at once
// and no prim is marked.
void thumbnail_into_graph(World& world, std::uint32_t slot, const Variant& graph_arg) {
  // The range is tested on the signed number before it is narrowed to 16 bits; afterwards a
  // negative or large id could pass for a valid graph.
  if (!graph_arg.is_int() || graph_arg.as_int() < 0 ||
      graph_arg.as_int() >= static_cast<std::int32_t>(kGraphCount))
    return;
  const auto graph = static_cast<std::uint16_t>(graph_arg.as_int());
  SaveManager& save = world.save_manager;
  if (save.thumb_width == 0 || save.thumb_height == 0) {
    VELK_WARN_REPEATED(kTarget, "save_data: thumbnail size is 0, call SaveThumbSize first");
    return;
  }
  auto pixels = save.read_thumbnail(slot, save.thumb_width, save.thumb_height);
  if (!pixels) {
    VELK_ERROR_REPEATED(kTarget, "save_data: failed to get save thumb: {:#}", pixels.error());
    return;
  }
  // The pixel buffer is moved into the graph with the same width and height it was read at.
  // Passing any other pair would misdescribe its rows.
  if (auto loaded = world.motion_manager.load_graph_from_buff(graph, std::move(*pixels), save.thumb_width,
                                                              save.thumb_height);
      !loaded) {
    VELK_ERROR_REPEATED(kTarget, "save_data: failed to load texture from buff: {:#}", loaded.error());
    return;
  }
  // Reached only when the load succeeded, because the prims that show this graph now have new
  // content behind them.
  world.motion_manager.mark_prims_showing_graph(graph);
}

// Tries to load the header first and then answers from what the SaveManager holds, so a failed
// load is not reported to the script.
Variant header_field(World& world, std::uint32_t slot, int fnid) {
  SaveManager& save = world.save_manager;
  (void)save.load_slot_header(slot, world.nls);  // the answer reflects the cache
  // The pointer may be null, so each date field below tests it before reading.
  const SaveSlotHeader* h = save.header(slot);
  switch (fnid) {
    case 4:
      return Variant::string(save.slot_title(slot));
    case 5:
      return Variant::string(save.slot_scene(slot));
    case 6:
      return Variant::string(save.slot_extra_text(slot));
    case 7:
      // Without a header the year reads as 65535 and the other date fields as 255, values that no
      // real month, day or hour takes.
      return Variant::from_int(h ? h->time.year : 65535);
    case 8:
      return Variant::from_int(h ? h->time.month : 255);
    case 9:
      return Variant::from_int(h ? h->time.day : 255);
    case 10:
      return Variant::from_int(h ? h->time.weekday : 255);
    case 11:
      return Variant::from_int(h ? h->time.hour : 255);
    // Stands for fnid 12 alone, since save_data sends only 4 to 12 here.
    default:
      return Variant::from_int(h ? h->time.minute : 255);
  }
}

Result<Variant> save_data(World& world, SyscallArgs args) {
  const Variant& fnid = syscall_arg(args, 0);
  // A missing or Nil function id is ignored silently, while any other kind that is not an Int is
  // logged.
  if (fnid.is_nil()) return Variant();
  if (!fnid.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "save_data: invalid fnid type: {}", fnid.debug());
    return Variant();
  }
  const std::int32_t fn = fnid.as_int();
  // Refusing unknown ids here is what lets the default branch below assume a header field.
  if (fn < 0 || fn > 13) {
    VELK_ERROR_REPEATED(kTarget, "save_data: invalid fnid: {}",
                        fmt::format("unknown SaveData function id: {}", fn));
    return Variant();
  }
  SaveManager& save = world.save_manager;
  // Function 0 works on all slots, so it is handled before the slot argument is required.
  if (fn == 0) {
    save.refresh_all_savedata(world.nls);
    return Variant();
  }
  auto slot = slot_arg(syscall_arg(args, 1));
  if (!slot) return Variant();
  switch (fn) {
    case 1:
      return Variant::from_bool(save.slot_exists(*slot));
    case 2:
      save.delete_slot(*slot);
      return Variant();
    case 3: {
      // The second argument is the source and the third the destination: SaveData(3, 1, 2) copies
      // slot 1 over slot 2. A bad destination ends the call silently.
      auto to = slot_arg(syscall_arg(args, 2));
      if (!to) return Variant();
      if (auto copied = save.copy_slot(*slot, *to, world.nls); !copied)
        VELK_ERROR_REPEATED(kTarget, "save_data: failed to copy save data: {:#}", copied.error());
      return Variant();
    }
    case 13:
      thumbnail_into_graph(world, *slot, syscall_arg(args, 2));
      return Variant();
    default:
      return header_field(world, *slot, fn);
  }
}

}  // namespace

// The handlers have internal linkage, so these entries are the only way to reach them from
// outside. The names are what scripts call and must stay as they are.
void register_saveload_syscalls(SyscallRegistry& registry) {
  registry.add("SaveCreate", save_create);
  registry.add("SaveWrite", save_write);
  registry.add("Load", load);
  registry.add("SaveData", save_data);
  registry.add("SaveThumbSize", save_thumb_size);
}

}  // namespace velk
