#include "subsystem/resources/text_steps.hpp"

#include "base_path.hpp"
#include "subsystem/world.hpp"
#include "text/font_startup.hpp"

namespace velk {

Result<void> scan_fonts(World& world) { return start_fonts(world.font_registry, app_base_path()); }

void set_text_dpi_scale(World&, float) {}

void update_text(World&, const SceneTime&) {}

void release_text_waits(World&, std::uint32_t) {}

}  // namespace velk
