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

// Whether a motion report stands for where the pointer really is. SDL clamps
// reports to the window's edge: when the window gains focus while the pointer
// is outside it, a motion on the edge arrives although the pointer never came
// in. Such a motion only clears `cursor_in`; the script's cursor keeps its place.
using MotionIsReal = bool (*)(const SDL_MouseMotionEvent& motion);

// The window system's answer: a motion on the window's edge is checked against
// the global pointer position (where the video driver knows it); every other
// motion is real.
bool motion_is_real(const SDL_MouseMotionEvent& motion);

// Called for every main-window event no dialog consumed, with the World write
// lock held. W x H: the surface size in physical pixels; w x h: the virtual size.
// `pixel_ratio` converts SDL's window coordinates into physical pixels.
void handle_window_event(const SDL_Event& event, World& world, std::uint32_t W, std::uint32_t H,
                         std::uint32_t w, std::uint32_t h, double pixel_ratio = 1.0,
                         MotionIsReal is_real = motion_is_real);

}  // namespace velk
