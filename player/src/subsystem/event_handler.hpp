// Main-window events into the InputManager: SDL's keys, buttons, motion, wheel,
// enter/leave and focus events in the input vocabulary scripts read.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <optional>

namespace velk {

class World;

// The input bit of a logical key (SDL keycode); none for every other key.
std::optional<std::uint32_t> input_bit_for_key(SDL_Keycode key);

// Whether the pointer is over the window now, as the window system tracks it
// from its crossing events. SDL clamps every motion it reports to the window,
// so a pointer outside shows as one on the window's outermost pixels (at a
// leave, or when SDL finds the pointer gone, whatever the order of these
// reports and focus changes): a motion on the edge while the pointer is not
// over the window only clears `cursor_in`, the script's cursor keeps its
// place. Every other motion, edge pixels included, is real. A focus gain with
// the pointer elsewhere leaves `cursor_in` false.
using PointerInWindow = bool (*)(std::uint32_t window_id);

// SDL's answer: the window has SDL's mouse focus, which follows the window
// system's crossing events. (SDL's global pointer position is no help: under
// X11 it is a cache that keeps its first value unless raw input is on.)
// Drivers that track no mouse focus (no window system) answer true.
bool pointer_in_window(std::uint32_t window_id);

// Called for every main-window event no dialog consumed, with the World write
// lock held. W x H: the surface size in physical pixels; w x h: the virtual size.
// `pixel_ratio` converts SDL's window coordinates into physical pixels.
void handle_window_event(const SDL_Event& event, World& world, std::uint32_t W, std::uint32_t H,
                         std::uint32_t w, std::uint32_t h, double pixel_ratio = 1.0,
                         PointerInWindow pointer_in = pointer_in_window);

}  // namespace velk
