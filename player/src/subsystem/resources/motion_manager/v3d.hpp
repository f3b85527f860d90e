// The V3D camera: the point from which prims with the depth flag (attr bit 2)
// are drawn in perspective, and its one motion along a MotionType curve.
#pragma once

#include <cstdint>
#include <optional>

#include "subsystem/resources/prim.hpp"

namespace velk {

struct V3dMotion {
  std::int32_t x = 0;  // the current position, read by the renderer
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::int32_t src_x = 0;
  std::int32_t dst_x = 0;
  std::int32_t src_y = 0;
  std::int32_t dst_y = 0;
  std::int32_t src_z = 0;
  std::int32_t dst_z = 0;
  std::int32_t duration = 0;  // ms
  std::int32_t elapsed = 0;   // ms
  std::uint8_t type = 0;      // MotionType; 0: no motion runs
  std::uint8_t reverse = 0;
  std::uint8_t paused = 0;

  bool running() const { return type != 0; }
};

// V3DSet: each given coordinate replaces the current one.
void v3d_set(V3dMotion& camera, std::optional<std::int32_t> x, std::optional<std::int32_t> y,
             std::optional<std::int32_t> z);
// V3DMotion after its checks: completes a running motion, then runs from the
// position to the destination. `paused` keeps its value.
void v3d_start(V3dMotion& camera, std::int32_t dst_x, std::int32_t dst_y, std::int32_t dst_z,
               std::int32_t duration, std::uint8_t type, bool reverse);
// V3DMotionStop: a running motion ends at its destination.
void v3d_stop(V3dMotion& camera);

// The per-frame step: nothing while idle, gated or paused; otherwise marks every
// depth prim changed and advances the motion.
void update_v3d_motion(V3dMotion& camera, PrimManager& prims, bool gate, std::int32_t dt);

}  // namespace velk
