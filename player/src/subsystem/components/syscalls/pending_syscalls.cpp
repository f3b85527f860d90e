// The syscalls of the areas that are not built yet: ONE list, so none is
// forgotten. Until its area lands, each name answers with the placeholder
// (logs "Unimplemented syscall: {}" at warning level, returns Nil).
//
// When an area lands: register its handlers in the area's own file (see
// registry.hpp) and delete its names here. Names an area registers are skipped
// here anyway, and the registry test fails while a registered name is still
// listed, so the list stays honest.
#include "subsystem/components/syscalls/pending_syscalls.hpp"

#include <array>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"

namespace velk {

namespace {

// Name, and whether the real handler registers in the last phase. Every area
// has landed: the list is empty.
constexpr std::array<PendingSyscall, 0> kPending{};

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
}

}  // namespace velk
