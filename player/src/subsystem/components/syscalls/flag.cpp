// FlagSet and FlagGet: 2048 script flags kept as bytes in the World's flag map
// (flag n is bit n & 7 of byte n >> 3; absent bytes read as 0).
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::flag";
// 2048 flags fill 256 bytes, so the byte index runs 0..255 and just fits the map's uint8_t key. A
// larger count needs a wider key: flag 2048 would give index 256, which the cast turns into byte
// 0.
constexpr int32_t kFlagCount = 2048;

Result<Variant> flag_set(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "set_flag: Invalid id_bit_pos type");
    return Variant();
  }
  int32_t n = id.as_int();
  if (n < 0 || n >= kFlagCount) {
    VELK_ERROR_REPEATED(kTarget, "set_flag: invalid id_bit_pos : {}", n);
    return Variant();
  }
  // Flag 13, for example, is byte 1 (13 >> 3) and bit 5 (13 & 7), mask 0x20. Clearing a flag in an
  // absent byte also creates that byte.
  uint8_t& byte = world.flags[static_cast<uint8_t>(n >> 3)];  // created as 0 when absent
  uint8_t bit = static_cast<uint8_t>(1u << (n & 7));
  if (syscall_arg(args, 1).truthy()) {
    byte |= bit;
  } else {
    byte &= static_cast<uint8_t>(~bit);
  }
  return Variant();
}

Result<Variant> flag_get(World& world, SyscallArgs args) {
  const Variant& id = syscall_arg(args, 0);
  if (!id.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "get_flag: Invalid id_bit_pos type");
    return Variant();
  }
  int32_t n = id.as_int();
  if (n < 0 || n >= kFlagCount) {
    VELK_ERROR_REPEATED(kTarget, "get_flag: invalid id_bit_pos : {}", n);
    return Variant();
  }
  // Looks up with find, since operator[] would add a byte for each flag merely read. The end test
  // comes first and keeps the missing entry from being dereferenced. Flag 13 in a byte of 0x20
  // gives 0x20 >> 5 = 1, so True.
  auto it = world.flags.find(static_cast<uint8_t>(n >> 3));
  bool set = it != world.flags.end() && (it->second >> (n & 7)) & 1;
  return Variant::from_bool(set);
}

}  // namespace

void register_flag_syscalls(SyscallRegistry& registry) {
  registry.add("FlagSet", flag_set);
  registry.add("FlagGet", flag_get);
}

}  // namespace velk
