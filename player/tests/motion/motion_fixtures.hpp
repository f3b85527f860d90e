// Fixtures of the motion tests: a scene with sprites hung under the root, and a
// log recorder.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "subsystem/resources/motion_manager/mod.hpp"
#include "utils/logger.hpp"

namespace velk::motion_test {

// Makes prim `id` a sprite under `parent` (a group).
inline void hang(MotionManager& scene, std::int32_t id, std::int32_t parent = 0) {
  scene.prims.set_type(id, PrimType::PrimTypeSprt);
  ASSERT_TRUE(scene.prims.attach_child(parent, id));
}

inline Prim prim(const MotionManager& scene, std::int32_t id) { return *scene.prims.get(id); }

inline void clear_changed(MotionManager& scene, std::int32_t id) {
  scene.prims.get_mut(id)->attr &= ~kAttrChanged;
}

inline bool changed(const MotionManager& scene, std::int32_t id) {
  return (scene.prims.get(id)->attr & kAttrChanged) != 0;
}

// Records the messages logged under one target while alive.
class TargetLog {
 public:
  explicit TargetLog(std::string target)
      : target_(std::move(target)), capture_([this](LogLevel, std::string_view t, std::string_view m) {
          std::lock_guard lock(mutex_);
          if (t == target_) lines_.emplace_back(m);
        }) {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::string target_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  ScopedLogCapture capture_;
};

}  // namespace velk::motion_test
