/*
 * Advances the timed part switches, then shows the frames that fell due, in two passes over one
 * list.
 */
#include "subsystem/resources/motion_manager/parts_step.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "subsystem/resources/motion_manager/mod.hpp"
#include "utils/log_repeat.hpp"
#include "utils/logger.hpp"

namespace velk {

void update_parts_motions(MotionManager& scene, std::int32_t dt, const PackReader& reader) {
  if (dt == 0) return;
  // A negative step becomes 4294967295 ms, the longest advance the type can hold.
  const std::uint32_t ms =
      dt < 0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(dt);
  std::vector<std::pair<std::uint8_t, std::uint8_t>> due;  // no allocation unless a switch falls due
  // The mutable borrow lasts only for this statement, so it is over before parts_select works on
  // the same scene.
  scene.parts.borrow_mut()->update_motions(ms, due);
  for (auto [parts_id, entry] : due) {
    auto shown = scene.parts_select(parts_id, entry, reader);
    if (!shown) {
      VELK_WARN_REPEATED("velk::subsystem::resources::motion_manager",
                         "update_parts_motions: failed to apply parts_id={} entry_id={}: {}", parts_id, entry,
                         shown.error().message());
    }
  }
}

}  // namespace velk
