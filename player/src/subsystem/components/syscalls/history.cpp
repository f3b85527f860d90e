// HistorySet and HistoryGet: the list of past text entries (speaker name,
// text, voice number) the script keeps for its backlog screen, newest first,
// at most 100. The script fills one pending entry field by field and commits it.
#include <cstdint>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::history";
constexpr std::size_t kHistoryLimit = 100;

// Inserting at the front keeps index 0 the newest. With 100 entries already held, the list grows
// to 101 and the resize drops the last one, the oldest. Resetting the pending entry keeps a field
// the script does not set next time from carrying over the old value. Nothing checks that a field
// was set, so a commit straight after another adds an empty entry.
void commit_history(World& world) {
  world.history.insert(world.history.begin(), world.pending_history);
  if (world.history.size() > kHistoryLimit) world.history.resize(kHistoryLimit);
  world.pending_history = HistoryEntry{};
}

// HistorySet (fnid, value): Nil commits; 0 name, 1 content, 2 voice.
Result<Variant> history_set(World& world, SyscallArgs args) {
  const Variant& fnid = syscall_arg(args, 0);
  const Variant& value = syscall_arg(args, 1);
  // A missing argument reads as Nil too, so HistorySet without arguments commits.
  if (fnid.is_nil()) {
    commit_history(world);
    return Variant();
  }
  if (!fnid.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "history_set: unexpected fnid: {}", fnid.debug());
    return Variant();
  }
  // Each case writes one field of the pending entry; setting it again before the commit replaces
  // the earlier value, and a refused value leaves it alone.
  switch (fnid.as_int()) {
    case 0:
      if (value.is_text()) {
        world.pending_history.name = value.text();
      } else {
        VELK_ERROR_REPEATED(kTarget, "history_set: unexpected value for set_name : {}", value.debug());
      }
      break;
    case 1:
      if (value.is_text()) {
        world.pending_history.content = value.text();
      } else {
        VELK_ERROR_REPEATED(kTarget, "history_set: unexpected value for set_content : {}", value.debug());
      }
      break;
    case 2:
      // A negative Int is skipped without a message and does not clear a voice set earlier for
      // this entry.
      if (!value.is_int()) {
        VELK_ERROR_REPEATED(kTarget, "history_set: unexpected value for set_voice : {}", value.debug());
      } else if (value.as_int() >= 0) {
        world.pending_history.voice = value.as_int();
      }
      break;
    default:
      VELK_ERROR_REPEATED(kTarget, "history_set: unexpected fnid value: {}", fnid.as_int());
  }
  return Variant();
}

// HistoryGet (kind, idx): Nil gives the count; 0 name, 1 content, 2 voice.
Result<Variant> history_get(World& world, SyscallArgs args) {
  const Variant& kind = syscall_arg(args, 0);
  const Variant& idx = syscall_arg(args, 1);
  // The count needs no idx. The commit limit keeps it at 100 or less, so the cast cannot overflow.
  if (kind.is_nil()) return Variant::from_int(static_cast<std::int32_t>(world.history.size()));
  if (!kind.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "history_get: unexpected kind: {}", kind.debug());
    return Variant();
  }
  // The kind of idx is checked before the range of `kind`, so a call with both wrong logs the idx
  // message.
  if (!idx.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "history_get: unexpected idx: {}", idx.debug());
    return Variant();
  }
  const std::int32_t k = kind.as_int();
  if (k < 0 || k > 2) {
    VELK_ERROR_REPEATED(kTarget, "history_get: unexpected kind value: {}", k);
    return Variant();
  }
  // An index past the end is an ordinary Nil with no log entry: with 3 entries, 0..2 answer and 3
  // gives Nil.
  if (idx.as_int() < 0 || static_cast<std::size_t>(idx.as_int()) >= world.history.size()) return Variant();
  const HistoryEntry& entry = world.history[static_cast<std::size_t>(idx.as_int())];
  // A field never set before the commit answers Nil, which differs from a text set to be empty.
  if (k == 0) return entry.name ? Variant::string(*entry.name) : Variant();
  if (k == 1) return entry.content ? Variant::string(*entry.content) : Variant();
  return entry.voice ? Variant::from_int(*entry.voice) : Variant();
}

}  // namespace

void register_history_syscalls(SyscallRegistry& registry) {
  registry.add("HistorySet", history_set);
  registry.add("HistoryGet", history_get);
}

}  // namespace velk
