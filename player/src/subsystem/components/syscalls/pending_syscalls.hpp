// The list of syscalls whose areas are not built yet (see pending_syscalls.cpp).
#pragma once

#include <span>
#include <string_view>

namespace velk {

struct PendingSyscall {
  std::string_view name;
  bool late;  // the real handler registers in the registry's last phase
};

std::span<const PendingSyscall> pending_syscalls();

}  // namespace velk
