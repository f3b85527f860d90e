// The application's scene: four hooks the frame loop calls under the World
// write lock, and OrvikScene, whose update_after_vm advances everything that
// moves on its own after each script step.
#pragma once

#include <cstdint>
#include <memory>

#include "subsystem/frame_time.hpp"

namespace velk {

class World;

class Scene {
 public:
  virtual ~Scene() = default;
  virtual void enter(World& world) = 0;                                    // slot 0
  virtual void update_after_vm(World& world, const FrameTime& frame) = 0;  // slot 1
  virtual void post_update(World& world) = 0;                              // slot 2
  virtual void exit(World& world) = 0;                                     // slot 3
};

class OrvikScene final : public Scene {
 public:
  void enter(World&) override {}
  // The scene update after the VM step, as a list of steps: the text step,
  // the control pulse's end, then the motion step.
  void update_after_vm(World& world, const FrameTime& frame) override;
  void post_update(World&) override {}
  void exit(World&) override {}
};

// kind 0: slot 1 (with the World's last frame time); 1: slot 0; 2: install the World's pending scene; 3:
// slot 2.
void switch_scene(std::shared_ptr<Scene>& current, std::uint8_t kind, World& world);

}  // namespace velk
