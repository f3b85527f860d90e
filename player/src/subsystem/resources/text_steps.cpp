#include "subsystem/resources/text_steps.hpp"

#include "subsystem/world.hpp"

namespace velk {

void scan_fonts(World&) {}

void set_text_dpi_scale(World&, float) {}

void update_text(World&, const SceneTime&) {}

void release_text_waits(World&, std::uint32_t) {}

}  // namespace velk
