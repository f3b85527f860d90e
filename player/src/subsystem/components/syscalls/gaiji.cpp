// GaijiLoad (code, size, fname): registers a one-bit HZC1 image under a code
// and a text size; a slot's text shows it in place of the tag <code>.
#include <cstdint>
#include <vector>

#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/resources/gaiji_save.hpp"
#include "subsystem/resources/hzc1/loaders.hpp"
#include "subsystem/world.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

// The same target string as in graph.cpp, so a log filter sees both areas together.
constexpr const char* kTarget = "velk::subsystem::components::syscalls::graph";

Result<Variant> gaiji_load(World& world, SyscallArgs args) {
  const Variant& code = syscall_arg(args, 0);
  const Variant& size = syscall_arg(args, 1);
  const Variant& fname = syscall_arg(args, 2);
  // The checks run fname, size, code, which is not the argument order; when several are wrong,
  // only the first in this order is logged. All of them pass before a file is read.
  if (!fname.is_text()) {
    VELK_ERROR_REPEATED(kTarget, "gaiji_load: invalid fname : {}", fname.debug());
    return Variant();
  }
  if (!size.is_int()) {
    VELK_ERROR_REPEATED(kTarget, "gaiji_load: invalid size : {}", size.debug());
    return Variant();
  }
  // This range also makes the later cast to uint8_t lossless.
  if (size.as_int() < 12 || size.as_int() > 64) {
    VELK_ERROR_REPEATED(kTarget, "gaiji_load: size out of range {} (expected 12..=64)", size.as_int());
    return Variant();
  }
  if (!code.is_text()) {
    VELK_ERROR_REPEATED(kTarget, "gaiji_load: invalid code : {}", code.debug());
    return Variant();
  }
  if (code.text().empty()) {
    VELK_ERROR_REPEATED(kTarget, "gaiji_load: empty code : {}", code.text());
    return Variant();
  }
  // Decoding goes into a local image, and a failed read or decode returns before the insert, so
  // the gaiji table is not touched by a failure. That error goes back to the dispatcher, unlike
  // the argument refusals, which log here and answer Nil.
  GraphBuff image;
  auto loaded = world.vfs.load("image", fname.text(), [&](const std::vector<std::uint8_t>& bytes) {
    return load_nvsg_single1bit(image, fname.text(), bytes);
  });
  if (!loaded) return std::unexpected(std::move(loaded).error());
  const auto s = static_cast<std::uint8_t>(size.as_int());
  // Code and size serve as the key and are stored again inside the entry.
  world.motion_manager.gaiji.insert(code.text(), s, GaijiEntry{code.text(), s, gaiji_mask_of(image)});
  return Variant();
}

}  // namespace

void register_gaiji_syscalls(SyscallRegistry& registry) { registry.add("GaijiLoad", gaiji_load); }

}  // namespace velk
