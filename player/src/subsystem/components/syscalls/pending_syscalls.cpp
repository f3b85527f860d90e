// The syscalls of the areas that are not built yet: ONE list, so none is
// forgotten. Until its area lands, each name answers with the placeholder
// (logs "Unimplemented syscall: {}" at warning level, returns Nil); the few
// whose whole behaviour is queueing a thread event already have it here.
//
// When an area lands: register its handlers in the area's own file (see
// registry.hpp) and delete its names here. Names an area registers are skipped
// here anyway, and the registry test fails while a registered name is still
// listed, so the list stays honest.
#include "subsystem/components/syscalls/pending_syscalls.hpp"

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"

namespace velk {

namespace {

// Name, and whether the real handler registers in the last phase.
constexpr PendingSyscall kPending[] = {
    // Save data
    {"ChrAdd", false},
    {"ChrGetRGB", false},
    {"ChrGetVol", false},
    {"ConfigDisplay", false},
    {"ConfigEtc", false},
    {"ConfigSet", false},
    {"ConfigSound", false},
    // LoadFile: interim handler below
    {"LoadQuick", false},
    {"QuickCopy", false},
    {"QuickState", false},
    // SaveFile: interim handler below
    {"SaveName", false},
    {"SaveQuick", false},
    {"TextDataGet", false},
    {"TextDataSet", false},
    {"TextHistory", false},
};

// FIXME-SAVE: SaveFile and LoadFile: their whole effect on the VM
// is a HostBreak; the save subsystem replaces them.
Result<Variant> host_break(World& world, SyscallArgs) {
  world.thread_events.push_back(ThreadEvent{ThreadEventKind::HostBreak, 0, 0});
  return Variant();
}

}  // namespace

std::span<const PendingSyscall> pending_syscalls() { return kPending; }

void register_pending_syscalls(SyscallRegistry& registry) {
  for (const PendingSyscall& p : kPending) {
    if (registry.has_registration(p.name)) continue;
    auto placeholder = std::make_shared<UnimplementedSyscall>(std::string(p.name));
    if (p.late) {
      registry.add_late(p.name, placeholder);
    } else {
      registry.add(p.name, placeholder);
    }
  }
  for (const char* name : {"SaveFile", "LoadFile"}) {
    if (!registry.has_registration(name)) registry.add(name, host_break);
  }
}

}  // namespace velk
