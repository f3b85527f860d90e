/*
 * Connects the World's text state to start-up, the frame and thread clean-up, mostly by passing
 * calls on. The frame step does not wake a thread itself: it queues a Resume event for the VM step
 * to apply.
 */
#include "subsystem/resources/text_steps.hpp"

#include "base_path.hpp"
#include "script/globals.hpp"
#include "subsystem/resources/text_graph.hpp"
#include "subsystem/world.hpp"
#include "text/font_startup.hpp"

namespace velk {

Result<void> scan_fonts(World& world) { return start_fonts(world.font_registry, app_base_path()); }

void set_text_dpi_scale(World& world, float scale) { world.motion_manager.text.set_dpi_scale(scale); }

void update_text(World& world, const SceneTime& time) {
  // The default typewriter speed is the first volatile script global.
  const std::int32_t default_speed = Globals::instance().get_volatile_int(0);
  // The slots have already dropped these waits, so each returned id must be queued here or its
  // thread would stay suspended.
  for (std::uint32_t thread :
       update_text_slots(world.motion_manager, time.dt(), default_speed, world.font_registry))
    world.thread_events.push_back(ThreadEvent{ThreadEventKind::Resume, thread, 0});
}

void release_text_waits(World& world, std::uint32_t id) { world.motion_manager.text.forget_thread(id); }

}  // namespace velk
