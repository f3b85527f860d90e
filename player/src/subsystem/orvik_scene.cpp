/*
 * Advances the scene by one frame and dispatches the frame loop's scene calls. The frame's
 * duration becomes whole milliseconds, which are paired with a skip flag read from the input
 * state. That one pair drives both the text and the motion step, although the control pulse is
 * cleared between them.
 */
#include "subsystem/orvik_scene.hpp"

#include <chrono>

#include "subsystem/resources/motion_manager/motion_steps.hpp"
#include "subsystem/resources/text_steps.hpp"
#include "subsystem/world.hpp"

namespace velk {

// Rounding up lets a very short frame still advance time: 1 and 1000 microseconds both give 1,
// 1001 gives 2.
std::uint64_t frame_millis_ceil(std::uint64_t micros) { return micros == 0 ? 0 : (micros + 999) / 1000; }

FrameTime FrameTime::from_delta(std::chrono::steady_clock::duration delta) {
  auto micros = std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(delta).count());
  return FrameTime{frame_millis_ceil(micros)};
}

namespace {

// Skip mode: the Ctrl bit of the latched input is down or the control pulse is set.
SceneTime scene_time(const InputManager& input, const FrameTime& frame) {
  // The guard covers both reads, so the key state and the pulse belong to the same moment.
  InputManager::Guard guard(input);
  const bool skip = (input.state & input_mask(kInputCtrl)) != 0 || input.control_pulse;
  return SceneTime{std::int64_t(frame.ms), skip};
}

void end_control_pulse(InputManager& input) {
  InputManager::Guard guard(input);
  input.control_pulse = false;
}

}  // namespace

void OrvikScene::update_after_vm(World& world, const FrameTime& frame) {
  const SceneTime time = scene_time(world.input_manager, frame);
  update_text(world, time);
  end_control_pulse(world.input_manager);
  update_motions(world, time);
}

void switch_scene(std::shared_ptr<Scene>& current, std::uint8_t kind, World& world) {
  switch (kind) {
    case 0:
      if (current) current->update_after_vm(world, FrameTime::from_delta(world.frame_delta));
      break;
    case 1:
      if (current) current->enter(world);
      break;
    case 2: {
      // The pending slot is emptied before any hook runs, so a scene that a hook puts there is not
      // wiped. With nothing pending, the current scene stays and no hook is called.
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
