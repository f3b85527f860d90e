// Small utility syscalls: Rand, IntToText, FloatToInt, Debmess, BREAKPOINT, and
// the handler that does nothing, registered under seven names.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kTarget = "velk::subsystem::components::syscalls::utils";

// The calling thread's generator, seeded from the operating system and
// reseeded every 2^16 draws; scripts cannot seed it.
uint32_t next_random() {
  // Each thread owns its generator and counter, so drawing needs no lock. Seeding happens at the
  // thread's first call.
  thread_local std::mt19937 generator{std::random_device{}()};
  thread_local uint32_t draws = 0;
  // The counter is raised before the test, so the 65536th draw already comes from the new seed.
  if (++draws == 0x10000) {
    generator.seed(std::random_device{}());
    draws = 0;
  }
  return static_cast<uint32_t>(generator());
}

Result<Variant> rand(World&, SyscallArgs) {
  // Rounded to nearest f32, then scaled by 2^-32 (exact): [0, 1].
  float r = static_cast<float>(next_random());
  // Both ends can occur: a draw of 4294967295 rounds up to 2^32 as a float and gives exactly 1.0,
  // so a script that scales the result can reach its upper bound.
  return Variant::from_float(r * 0x1p-32f);
}

Result<Variant> int_to_text(World&, SyscallArgs args) {
  const Variant& value = syscall_arg(args, 0);
  const Variant& width = syscall_arg(args, 1);
  if (!value.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "int_to_text: Invalid value type");
    return Variant();
  }
  if (!width.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "int_to_text: Invalid width type");
    return Variant();
  }
  // The width is an unsigned 16-bit quantity; others are clamped into 0..65535.
  int32_t w = std::clamp(width.as_int(), 0, 65535);
  // Pads with zeros up to the width, counting the sign: 7 at width 3 gives "007", -7 gives "-07".
  // A longer number is never cut, and width 0 adds no padding.
  return Variant::string(fmt::format("{:0{}}", value.as_int(), w));
}

// Every path returns an Int, even for a wrong type, where the other converter here returns Nil.
Result<Variant> float_to_int(World&, SyscallArgs args) {
  const Variant& value = syscall_arg(args, 0);
  if (!value.is_float()) {
    VELK_WARN_REPEATED(kTarget, "float_to_int: Invalid value type");
    return Variant::from_int(0);
  }
  float f = value.as_float();
  // NaN and out-of-range values must be caught before the cast, which is undefined for them. The
  // upper bound is 2^31 because a float cannot hold INT32_MAX; -2^31 itself fits and reaches the
  // cast. The cast drops the fraction, so -2.7 gives -2.
  if (std::isnan(f)) return Variant::from_int(0);
  if (f >= 2147483648.0f) return Variant::from_int(INT32_MAX);
  if (f < -2147483648.0f) return Variant::from_int(INT32_MIN);
  return Variant::from_int(static_cast<int32_t>(f));
}

Result<Variant> debug_message(World&, SyscallArgs args) {
  const Variant& text = syscall_arg(args, 0);
  if (!text.is_text()) {
    VELK_ERROR_REPEATED(kTarget, "debug_message: Invalid message type");
    return Variant();
  }
  VELK_INFO(kTarget, "DEBUG => {}: {}", text.text(), syscall_arg(args, 1).debug());
  return Variant();
}

// Only writes a log line; the script carries on.
Result<Variant> breakpoint(World&, SyscallArgs) {
  VELK_INFO(kTarget, "Break point");
  return Variant();
}

Result<Variant> do_nothing(World&, SyscallArgs) { return Variant(); }

}  // namespace

void register_utils_syscalls(SyscallRegistry& registry) {
  registry.add("Rand", rand);
  registry.add("IntToText", int_to_text);
  registry.add("FloatToInt", float_to_int);
  registry.add("Debmess", debug_message);
  registry.add("BREAKPOINT", breakpoint);
  // One shared handler object serves all the names below.
  auto nothing = std::make_shared<FnSyscall>(do_nothing);
  for (const char* name : {"SysProjFolder", "SysAtSkipName", "LoadTitle", "SaveLoadMenu", "SaveTitle"}) {
    registry.add(name, nothing);
  }
  registry.add_late("MenuMessSkip", nothing);
  registry.add_late("TitleMenu", nothing);
}

}  // namespace velk
