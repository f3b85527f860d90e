/*
 * Builds the table that maps syscall names to handlers and sends each script call through it. The
 * build runs the area functions in list order, fills the descriptor names still without a handler,
 * then moves the late handlers into the main map. Lookups read that main map alone, so a late
 * handler cannot be reached until the last step has run. Dispatch goes through one shared const
 * registry, created by the first call that needs it.
 */
#include "subsystem/components/syscalls/registry.hpp"

#include <array>

#include "subsystem/components/syscalls/areas.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

namespace {

constexpr const char* kWorldTarget = "velk::subsystem::world";
constexpr const char* kUtilsTarget = "velk::subsystem::components::syscalls::utils";

// The syscall descriptors known to the engine family (names only). Every other
// registered name (27 of them) is served by an area directly.
constexpr std::array<std::string_view, 149> kDescriptorNames = {
    "ThreadStart",
    "ThreadWait",
    "ThreadSleep",
    "ThreadRaise",
    "ThreadNext",
    "ThreadExit",
    "FlagSet",
    "FlagGet",
    "Rand",
    "IntToText",
    "FloatToInt",
    "Debmess",
    "BREAKPOINT",
    "SysProjFolder",
    "SysAtSkipName",
    "MenuMessSkip",
    "TitleMenu",
    "InputFlash",
    "InputGetCursIn",
    "InputGetCursX",
    "InputGetCursY",
    "InputGetDown",
    "InputGetEvent",
    "InputGetRepeat",
    "InputGetState",
    "InputGetUp",
    "InputGetWheel",
    "InputSetClick",
    "ControlPulse",
    "ControlMask",
    "CursorShow",
    "CursorMove",
    "CursorChange",
    "TimerSet",
    "TimerGet",
    "TimerSuspend",
    "WindowMode",
    "ExitMode",
    "ExitDialog",
    "PrimExitGroup",
    "PrimGroupIn",
    "PrimGroupOut",
    "PrimGroupMove",
    "PrimSetNull",
    "PrimSetAlpha",
    "PrimSetBlend",
    "PrimSetDraw",
    "PrimSetOP",
    "PrimSetRS",
    "PrimSetRS2",
    "PrimSetSnow",
    "PrimSetSprt",
    "PrimSetText",
    "PrimSetTile",
    "PrimSetUV",
    "PrimSetXY",
    "PrimSetWH",
    "PrimSetZ",
    "PrimHit",
    "GraphLoad",
    "GraphRGB",
    "PartsLoad",
    "PartsRGB",
    "PartsMotion",
    "PartsMotionTest",
    "PartsMotionStop",
    "PartsMotionPause",
    "PartsAssign",
    "PartsSelect",
    "ColorSet",
    "MotionAlpha",
    "MotionAlphaStop",
    "MotionAlphaTest",
    "MotionMove",
    "MotionMoveStop",
    "MotionMoveTest",
    "MotionMoveR",
    "MotionMoveRStop",
    "MotionMoveRTest",
    "MotionMoveS2",
    "MotionMoveS2Stop",
    "MotionMoveS2Test",
    "MotionMoveZ",
    "MotionMoveZStop",
    "MotionMoveZTest",
    "MotionPause",
    "MotionAnim",
    "MotionAnimStop",
    "MotionAnimTest",
    "V3DMotion",
    "V3DMotionStop",
    "V3DMotionTest",
    "V3DMotionPause",
    "V3DSet",
    "LipAnim",
    "LipSync",
    "Dissolve",
    "DissolveWait",
    "Snow",
    "SnowStart",
    "SnowStop",
    "HistoryGet",
    "HistorySet",
    "GaijiLoad",
    "TextBuff",
    "TextClear",
    "TextColor",
    "TextFont",
    "TextFontCount",
    "TextFontGet",
    "TextFontName",
    "TextFontSet",
    "TextFormat",
    "TextFunction",
    "TextOutSize",
    "TextPause",
    "TextPos",
    "TextPrint",
    "TextRepaint",
    "TextShadowDist",
    "TextSize",
    "TextSkip",
    "TextSpace",
    "TextSpeed",
    "TextSuspendChr",
    "TextTest",
    "SoundPlay",
    "SoundStop",
    "SoundLoad",
    "SoundMasterVol",
    "SoundSilentOn",
    "SoundType",
    "SoundTypeVol",
    "SoundVol",
    "AudioLoad",
    "AudioPlay",
    "AudioSilentOn",
    "AudioStop",
    "AudioState",
    "AudioType",
    "AudioVol",
    "SaveCreate",
    "SaveThumbSize",
    "SaveWrite",
    "SaveData",
    "Load",
    "Movie",
    "MovieState",
    "MovieStop",
};

// The areas, in registration order.
constexpr void (*kAreas[])(SyscallRegistry&) = {
    register_thread_syscalls,
    register_flag_syscalls,
    register_utils_syscalls,
    register_timer_syscalls,
    register_input_syscalls,
    register_cursor_syscalls,
    register_window_mode_syscalls,
    register_exit_syscalls,
    register_prim_syscalls,
    register_graph_syscalls,
    register_parts_syscalls,
    register_color_syscalls,
    register_sound_syscalls,
    register_motion_syscalls,
    register_other_anm_syscalls,
    register_movie_syscalls,
    register_saveload_syscalls,
    register_text_syscalls,
    register_history_syscalls,
    register_gaiji_syscalls,
    register_legacy_syscalls,
    // Last: fills in the names of the areas that are not built yet.
    register_pending_syscalls,
};

}  // namespace

// The result is a reference, either into the caller's span or to a static Nil, so it must not
// outlive the arguments. With two arguments, index 1 gives the second one and index 2 gives Nil,
// which lets handlers read optional trailing arguments without checking the count.
const Variant& syscall_arg(SyscallArgs args, std::size_t i) {
  static const Variant kNil;
  return i < args.size() ? args[i] : kNil;
}

Result<Variant> UnimplementedSyscall::call(World&, SyscallArgs) const {
  VELK_WARN_REPEATED(kUtilsTarget, "Unimplemented syscall: {}", name_);
  return Variant();
}

// The last registration of a name wins. apply_late depends on this to put real handlers over
// placeholders.
void SyscallRegistry::add(std::string_view name, HandlerPtr handler) {
  // The map's transparent hash and equality let a string_view be looked up directly; a std::string
  // key is built only when the name is new.
  auto it = handlers_.find(name);
  if (it != handlers_.end()) {
    it->second = std::move(handler);
  } else {
    handlers_.emplace(std::string(name), std::move(handler));
  }
}

// Entries wait in a vector, without a check for duplicates. If a name is queued twice, the later
// entry wins, because apply_late adds them in order.
void SyscallRegistry::add_late(std::string_view name, HandlerPtr handler) {
  late_.emplace_back(std::string(name), std::move(handler));
}

// Unlike find, this also searches the queue of late handlers, so a name can be registered here
// while find still returns null.
bool SyscallRegistry::has_registration(std::string_view name) const {
  if (handlers_.find(name) != handlers_.end()) return true;
  for (const auto& [late_name, handler] : late_) {
    if (late_name == name) return true;
  }
  return false;
}

// The order is that of an unordered map, so callers that need a stable order must sort the result.
std::vector<std::string> SyscallRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

void SyscallRegistry::add_descriptor_placeholders() {
  for (std::string_view name : kDescriptorNames) {
    // The test uses find, not has_registration, so a descriptor name that is only queued as late
    // gets a placeholder too, until apply_late replaces it. A name that an area has already added
    // keeps its handler.
    if (find(name) == nullptr) add(name, std::make_shared<UnimplementedSyscall>(std::string(name)));
  }
}

void SyscallRegistry::apply_late() {
  // The handlers are moved out of the queue, leaving null pointers behind; clearing it keeps a
  // second call from writing those nulls over the live handlers.
  for (auto& [name, handler] : late_) add(name, std::move(handler));
  late_.clear();
}

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const std::string_view> syscall_descriptor_names() { return kDescriptorNames; }

SyscallRegistry build_syscall_registry() {
  SyscallRegistry registry;
  // This order matters: placeholders added before the areas would make has_registration true for
  // every descriptor name, and late handlers applied before this step would leave their queue
  // empty.
  for (auto area : kAreas) area(registry);
  registry.add_descriptor_placeholders();
  registry.apply_late();
  return registry;
}

const SyscallRegistry& SyscallRegistry::instance() {
  static const SyscallRegistry registry = build_syscall_registry();
  return registry;
}

// The arguments are taken by value, so the vector owns them until the handler returns; handlers
// see them only as a span.
Result<Variant> dispatch_syscall(World& world, std::string_view name, std::vector<Variant> args) {
  const SyscallHandler* handler = SyscallRegistry::instance().find(name);
  if (handler == nullptr) {
    VELK_ERROR_REPEATED(kWorldTarget, "Syscall {} not found", name);
    // An unknown name gives a successful result holding Nil, not an error, so the caller cannot
    // tell it from a handler that returned Nil.
    return Variant();
  }
  return handler->call(world, args);
}

}  // namespace velk
