#include "subsystem/save/save_requests.hpp"

#include "subsystem/resources/motion_manager/dissolve.hpp"
#include "subsystem/save/save_state.hpp"
#include "subsystem/world.hpp"

namespace velk {

namespace {

void queue_host_break(World& world) {
  world.thread_events.push_back(ThreadEvent{ThreadEventKind::HostBreak, 0, 0});
}

// A new save holds the game of the step that asks for it, not of an earlier
// request still waiting to be built.
void ask_for_capture(SaveManager& save) {
  save.prepare_requested = true;
  save.captured_state.reset();
}

}  // namespace

void request_save_write(World& world, std::uint32_t slot) {
  SaveManager& save = world.save_manager;
  if (!save.prepared) {
    ask_for_capture(save);
    queue_host_break(world);
  }
  save.write_requested = true;
  save.current_slot = static_cast<std::int32_t>(slot);
}

void request_save_prepare(World& world) {
  ask_for_capture(world.save_manager);
  world.save_manager.drop_prepared();
}

void request_load(World& world, std::uint32_t slot) {
  world.save_manager.load_requested = true;
  world.save_manager.load_slot = static_cast<std::int32_t>(slot);
  start_load_fade(world);
}

void request_script_load(World& world, std::uint32_t slot) {
  request_load(world, slot);
  world.thread_events.push_back(ThreadEvent{ThreadEventKind::WaitDissolve, 0, 0});
  queue_host_break(world);
}

void start_load_fade(World& world) { start_dissolve2(world.motion_manager.dissolve2); }

}  // namespace velk
