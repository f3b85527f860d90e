// The animated cursors of the main window: finding the loose cursor files,
// loading them into the World's cursor table (one native cursor per frame) and
// applying the cursor the script asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "env_switches.hpp"
#include "subsystem/world.hpp"

struct SDL_Window;

namespace velk {

// The files named cursor*.ani (any letter case) in the cursor roots: JXT_HCB_ROOT,
// the base path, the working folder and the executable's folder; sorted.
std::vector<std::filesystem::path> find_loose_ani_cursors(const EnvSwitches& env);

// The cursor table from the loose files: slot n from the file whose stem ends
// in the number n. Files that cannot be read or decoded are logged and skipped.
AniCursorTable load_ani_cursor_table(const EnvSwitches& env);

// The cursor shown at start: a restored cursor that is loaded stays, else
// slot 1 (restarted), else the standard arrow.
void choose_start_cursor(World& world);

// Shows the current cursor's frame (or the standard arrow when asked), the
// script's show or hide request and its pointer warp (virtual-screen pixels,
// letterboxed into `window`), then clears the requests. `window` may be null.
void apply_cursor(SharedWorld& shared, SDL_Window* window, std::uint32_t virtual_width,
                  std::uint32_t virtual_height);

}  // namespace velk
