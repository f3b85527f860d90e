#include "subsystem/resources/motion_manager/motion_steps.hpp"

#include "subsystem/world.hpp"

namespace velk {

void update_motions(World&, const SceneTime&) {}

bool DissolveWatch::take_ended(const World&) { return false; }

}  // namespace velk
