#include "subsystem/orvik_scene.hpp"

#include <chrono>

#include "subsystem/motion_steps.hpp"
#include "subsystem/world.hpp"

namespace velk {

std::uint64_t frame_millis_ceil(std::uint64_t micros) { return micros == 0 ? 0 : (micros + 999) / 1000; }

void OrvikScene::update_after_vm(World& world) {
  auto micros =
      std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(world.frame_delta).count());
  const std::int64_t d = std::int64_t(frame_millis_ceil(micros));
  InputManager& input = world.input_manager;
  auto skip_mode = [&] {
    InputManager::Guard guard(input);
    return (input.state & input_mask(kInputCtrl)) != 0 || input.control_pulse;
  };
  [[maybe_unused]] std::int64_t dt = skip_mode() ? -d : d;
  // FIXME-TEXT: update_text_slots(world, dt, speed, dt < 0, font_registry), then
  // push ThreadEvent::Resume for each thread whose text wait ended.
  bool skipping = skip_mode();
  {
    InputManager::Guard guard(input);
    input.control_pulse = false;
  }
  run_motion_steps(world, d, skipping);
}

void switch_scene(std::shared_ptr<Scene>& current, std::uint8_t kind, World& world) {
  switch (kind) {
    case 0:
      if (current) current->update_after_vm(world);
      break;
    case 1:
      if (current) current->enter(world);
      break;
    case 2: {
      std::shared_ptr<Scene> next = std::move(world.pending_scene);
      world.pending_scene.reset();
      if (!next) break;
      if (current) current->exit(world);
      current = std::move(next);
      current->enter(world);
      break;
    }
    case 3:
      if (current) current->post_update(world);
      break;
    default:
      break;
  }
}

}  // namespace velk
