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
    // Motions and effects
    {"MotionAlpha", false},
    {"MotionAlphaStop", false},
    {"MotionAlphaTest", false},
    {"MotionMove", false},
    {"MotionMoveStop", false},
    {"MotionMoveTest", false},
    {"MotionMoveR", false},
    {"MotionMoveRStop", false},
    {"MotionMoveRTest", false},
    {"MotionMoveS2", false},
    {"MotionMoveS2Stop", false},
    {"MotionMoveS2Test", false},
    {"MotionMoveZ", false},
    {"MotionMoveZStop", false},
    {"MotionMoveZTest", false},
    {"MotionPause", false},
    {"MotionAnim", true},
    {"MotionAnimStop", true},
    {"MotionAnimTest", true},
    {"V3DMotion", false},
    {"V3DMotionStop", false},
    {"V3DMotionTest", false},
    {"V3DMotionPause", false},
    {"V3DSet", false},
    {"LipAnim", false},
    {"LipSync", false},
    {"Dissolve", false},
    // DissolveWait: interim handler below
    {"Snow", false},
    {"SnowStart", false},
    {"SnowStop", false},
    // Audio
    {"SoundPlay", false},
    {"SoundStop", false},
    {"SoundLoad", false},
    {"SoundMasterVol", false},
    {"SoundSilentOn", false},
    {"SoundType", false},
    {"SoundTypeVol", false},
    {"SoundVol", false},
    {"SoundPan", false},
    {"AudioLoad", false},
    {"AudioLoad2", false},
    {"AudioPlay", false},
    {"AudioSilentOn", false},
    {"AudioStop", false},
    {"AudioState", false},
    {"AudioType", false},
    {"AudioVol", false},
    // Save data
    // SaveCreate: interim handler below
    {"SaveThumbSize", false},
    {"SaveWrite", false},
    {"SaveData", false},
    {"Load", false},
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
    // Movie
    {"Movie", false},
    {"MoviePlay", false},
    {"MovieState", false},
    {"MovieStop", false},
};

// FIXME-SAVE: SaveCreate, SaveFile and LoadFile: their whole effect on the VM
// is a HostBreak; the save subsystem replaces them.
Result<Variant> host_break(World& world, SyscallArgs) {
  world.thread_events.push_back(ThreadEvent{ThreadEventKind::HostBreak, 0, 0});
  return Variant();
}

// FIXME-MOTION: DissolveWait: waits for the screen dissolve when the first
// argument is not Nil and a dissolve is active.
Result<Variant> dissolve_wait(World& world, SyscallArgs args) {
  if (syscall_arg(args, 0).truthy() && world.motion_manager.dissolve.kind != 0) {
    world.thread_events.push_back(ThreadEvent{ThreadEventKind::WaitDissolve, 0, 0});
  }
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
  for (const char* name : {"SaveCreate", "SaveFile", "LoadFile"}) {
    if (!registry.has_registration(name)) registry.add(name, host_break);
  }
  if (!registry.has_registration("DissolveWait")) registry.add_late("DissolveWait", dissolve_wait);
}

}  // namespace velk
