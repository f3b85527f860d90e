/*
 * Moves the camera from where it stands to a destination over time. v3d_start records both ends
 * and the curve, update_v3d_motion works out the position from them each frame, and a type of 0
 * marks the camera as idle. Reaching the end, a stop and a restart all finish a running motion
 * through put_destination.
 */
#include "subsystem/resources/motion_manager/v3d.hpp"

#include "subsystem/resources/motion_manager/easing.hpp"
#include "subsystem/resources/motion_manager/motion_pool.hpp"

namespace velk {

namespace {

void put_destination(V3dMotion& camera) {
  camera.type = 0;
  camera.x = camera.dst_x;
  camera.y = camera.dst_y;
  camera.z = camera.dst_z;
}

std::int32_t eased(const V3dMotion& c, std::int32_t src, std::int32_t dst) {
  // The value lies between src and dst, so it fits 32 bits.
  return static_cast<std::int32_t>(ease(c.type, src, dst, c.elapsed, c.duration));
}

}  // namespace

void v3d_set(V3dMotion& camera, std::optional<std::int32_t> x, std::optional<std::int32_t> y,
             std::optional<std::int32_t> z) {
  if (x) camera.x = *x;
  if (y) camera.y = *y;
  if (z) camera.z = *z;
}

void v3d_start(V3dMotion& camera, std::int32_t dst_x, std::int32_t dst_y, std::int32_t dst_z,
               std::int32_t duration, std::uint8_t type, bool reverse) {
  // Sets x, y and z to the old destination, so the new motion starts there and not from halfway.
  if (camera.running()) put_destination(camera);
  camera.src_x = camera.x;
  camera.src_y = camera.y;
  camera.src_z = camera.z;
  camera.dst_x = dst_x;
  camera.dst_y = dst_y;
  camera.dst_z = dst_z;
  camera.duration = duration;
  camera.type = type;
  camera.reverse = reverse ? 1 : 0;
  camera.elapsed = 0;
}

void v3d_stop(V3dMotion& camera) {
  if (camera.running()) put_destination(camera);
}

void update_v3d_motion(V3dMotion& camera, PrimManager& prims, bool gate, std::int32_t dt) {
  if (!camera.running() || gate || camera.paused != 0) return;
  // Marked before the camera moves, so the last frame, which returns early below, marks them too.
  // Id 0 is left out.
  for (std::int32_t id = 1; id < static_cast<std::int32_t>(kPrimCount); ++id) {
    Prim& prim = prims.peek_mut(id);
    if ((prim.attr & kAttrDepth) != 0) prim.attr |= kAttrChanged;
  }
  const std::int32_t d = motion_frame_time(dt, camera.reverse != 0);
  camera.elapsed = advance_elapsed(camera.elapsed, d);
  // A negative step ends the motion at once, whatever the elapsed time.
  if (d < 0 || camera.elapsed >= camera.duration) {
    put_destination(camera);
    return;
  }
  camera.x = eased(camera, camera.src_x, camera.dst_x);
  camera.y = eased(camera, camera.src_y, camera.dst_y);
  camera.z = eased(camera, camera.src_z, camera.dst_z);
}

}  // namespace velk
