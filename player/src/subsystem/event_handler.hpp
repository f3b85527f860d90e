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

// Called for every main-window event no dialog consumed, with the World write
// lock held. W x H: the surface size in physical pixels; w x h: the virtual size.
// `pixel_ratio` converts SDL's window coordinates into physical pixels.
void handle_window_event(const SDL_Event& event, World& world, std::uint32_t W, std::uint32_t H,
                         std::uint32_t w, std::uint32_t h, double pixel_ratio = 1.0);

}  // namespace velk
