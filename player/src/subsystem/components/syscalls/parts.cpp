// The parts syscalls: load multi-frame images into the 64 parts slots, assign
// each slot a graph, and copy frames into it at once (PartsSelect) or after a
// delay (PartsMotion, a timed switch); see subsystem/resources/parts_manager.hpp.
//
// Every refusal is silent: an argument of the wrong kind or out of range ends
// the call with nothing changed and Nil. The only reports are the diagnostics
// lines of a failed decode or select, written when a perf clock is installed.
#include <cstdint>
#include <optional>
#include <vector>

#include "perf.hpp"
#include "subsystem/components/syscalls/areas.hpp"
#include "subsystem/components/syscalls/arg_reader.hpp"
#include "subsystem/components/syscalls/registry.hpp"
#include "subsystem/components/syscalls/scene_args.hpp"
#include "subsystem/world.hpp"

namespace velk {

namespace {

using scene_args::int_in;

constexpr std::int32_t kLastParts = 63;
constexpr std::int32_t kLastEntry = 255;
constexpr std::int32_t kLastGraph = 4095;
constexpr std::int32_t kMaxDurationMs = 300000;
constexpr std::int32_t kNeutralTone = 100;
constexpr std::int32_t kMaxTone = 200;

// The parts id of argument 0, first..63; refused silently.
std::optional<std::uint8_t> parts_id(SyscallArgs args, std::int32_t first) {
  auto id = ArgReader(args).int_in(0, first, kLastParts);
  if (!id) return std::nullopt;
  return static_cast<std::uint8_t>(*id);
}

void diag(const std::string& line) {
  if (perf_clock() != nullptr) perf_diag(line);
}

BorrowCell<PartsManager>::Mut parts_of(World& world) { return world.motion_manager.parts.borrow_mut(); }

// PartsLoad (parts id, path). A text path reads and decodes the file into the
// slot (a file that cannot be read or decoded leaves the slot as it was); Nil
// drops the slot's frames; any other kind changes nothing. The slot's timed
// switch stops in every case.
Result<Variant> parts_load(World& world, SyscallArgs args) {
  const std::uint8_t id = VELK_ARG(parts_id(args, 0));
  const Variant& path = syscall_arg(args, 1);
  if (path.is_text()) {
    auto loaded = world.vfs.load("image", path.text(), [&](const std::vector<std::uint8_t>& bytes) {
      return parts_of(world)->load(id, path.text(), bytes);
    });
    // A file that is not there leaves the slot as it was without a word.
    if (!loaded && loaded.error().kind() != ErrorKind::NotFound)
      diag(fmt::format("parts load FAILED id={} path={}: {:#}", id, path.text(), loaded.error()));
  } else if (path.is_nil()) {
    parts_of(world)->drop_frames(id);
  }
  parts_of(world)->stop_motion(id);
  return Variant();
}

// PartsAssign (parts id, graph id): a graph id outside 0..4095 keeps the old one;
// the switch stops either way.
Result<Variant> parts_assign(World& world, SyscallArgs args) {
  const std::uint8_t id = VELK_ARG(parts_id(args, 0));
  auto parts = parts_of(world);
  if (auto graph = int_in(syscall_arg(args, 1), 0, kLastGraph))
    parts->assign(id, static_cast<std::uint16_t>(*graph));
  parts->stop_motion(id);
  return Variant();
}

// PartsSelect (parts id, entry): frame `entry` into the slot's graph now; the
// switch stops whatever the entry was.
Result<Variant> parts_select(World& world, SyscallArgs args) {
  const std::uint8_t id = VELK_ARG(parts_id(args, 0));
  if (auto entry = int_in(syscall_arg(args, 1), 0, kLastEntry)) {
    auto e = static_cast<std::uint8_t>(*entry);
    auto selected = world.motion_manager.parts_select(id, e, pack_reader_from(world.vfs));
    if (!selected) diag(fmt::format("parts select FAILED id={} entry={}: {:#}", id, e, selected.error()));
  }
  parts_of(world)->stop_motion(id);
  return Variant();
}

// PartsMotion (parts id, entry, duration ms): a timed switch to `entry`.
Result<Variant> parts_motion(World& world, SyscallArgs args) {
  const ArgReader in(args);
  const std::uint8_t id = VELK_ARG(parts_id(args, 0));
  const std::int32_t entry = VELK_ARG(in.int_in(1, 0, kLastEntry));
  const std::int32_t duration = VELK_ARG(in.int_in(2, 1, kMaxDurationMs));
  parts_of(world)->start_motion(id, static_cast<std::uint8_t>(entry), static_cast<std::uint32_t>(duration));
  return Variant();
}

Result<Variant> parts_motion_pause(World& world, SyscallArgs args) {
  const std::uint8_t id = VELK_ARG(parts_id(args, 0));
  const std::int32_t pause = VELK_ARG(ArgReader(args).int_in(1, 0, 1));
  parts_of(world)->set_paused(id, static_cast<std::uint8_t>(pause));
  return Variant();
}

// PartsMotionStop and PartsMotionTest take parts ids 1..63: a switch on parts 0
// is reached only by the calls that stop it as a side effect, or by its end.
Result<Variant> parts_motion_stop(World& world, SyscallArgs args) {
  parts_of(world)->stop_motion(VELK_ARG(parts_id(args, 1)));
  return Variant();
}

Result<Variant> parts_motion_test(World& world, SyscallArgs args) {
  const std::uint8_t id = VELK_ARG(parts_id(args, 1));
  return Variant::from_bool(world.motion_manager.parts.borrow()->motion_running(id));
}

// PartsRGB (parts id, r, g, b): each channel an Int in 0..200, else 100.
Result<Variant> parts_rgb(World& world, SyscallArgs args) {
  const std::uint8_t id = VELK_ARG(parts_id(args, 0));
  auto tone = [&](std::size_t i) {
    return static_cast<std::uint8_t>(int_in(syscall_arg(args, i), 0, kMaxTone).value_or(kNeutralTone));
  };
  parts_of(world)->color_tone(id, tone(1), tone(2), tone(3));
  return Variant();
}

}  // namespace

void register_parts_syscalls(SyscallRegistry& registry) {
  registry.add("PartsLoad", parts_load);
  registry.add("PartsRGB", parts_rgb);
  registry.add("PartsMotion", parts_motion);
  registry.add("PartsMotionTest", parts_motion_test);
  registry.add("PartsMotionStop", parts_motion_stop);
  registry.add("PartsMotionPause", parts_motion_pause);
  registry.add("PartsAssign", parts_assign);
  registry.add("PartsSelect", parts_select);
}

}  // namespace velk
