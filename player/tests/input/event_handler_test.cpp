// Main-window events into the InputManager: a motion SDL clamped to the window's
// edge while the pointer is outside (as after a focus gain) keeps the script's
// cursor where it was.
#include "subsystem/event_handler.hpp"

#include <gtest/gtest.h>

#include "subsystem/world.hpp"

namespace {

using namespace velk;

SDL_Event motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

SDL_Event window_event(SDL_WindowEventID id) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = static_cast<Uint8>(id);
  return e;
}

bool pointer_outside(const SDL_MouseMotionEvent&) { return false; }
bool pointer_inside(const SDL_MouseMotionEvent&) { return true; }

// A 640x480 window showing a 640x480 virtual screen.
void send(World& world, const SDL_Event& e, MotionIsReal is_real) {
  handle_window_event(e, world, 640, 480, 640, 480, 1.0, is_real);
}

TEST(EventHandler, ClampedMotionAfterFocusGainKeepsTheCursor) {
  World world;
  send(world, motion(100, 120), pointer_inside);
  send(world, window_event(SDL_WINDOWEVENT_LEAVE), pointer_inside);
  send(world, window_event(SDL_WINDOWEVENT_FOCUS_GAINED), pointer_inside);
  EXPECT_TRUE(world.input_manager.cursor_in);  // focus gain sets it
  // The window system's pointer is outside: SDL's report sits on the edge.
  send(world, motion(639, 120), pointer_outside);
  EXPECT_EQ(world.input_manager.cursor_x, 100);
  EXPECT_EQ(world.input_manager.cursor_y, 120);
  EXPECT_FALSE(world.input_manager.cursor_in);
  // The pointer comes in: motions count again.
  send(world, motion(630, 121), pointer_inside);
  EXPECT_EQ(world.input_manager.cursor_x, 630);
  EXPECT_EQ(world.input_manager.cursor_y, 121);
  EXPECT_TRUE(world.input_manager.cursor_in);
}

TEST(EventHandler, EdgeMotionWithThePointerInsideMoves) {
  World world;
  send(world, motion(0, 479), pointer_inside);
  EXPECT_EQ(world.input_manager.cursor_x, 0);
  EXPECT_EQ(world.input_manager.cursor_y, 479);
  EXPECT_TRUE(world.input_manager.cursor_in);
}

// Without a window behind the event (no window id) every motion is real.
TEST(EventHandler, MotionWithoutAWindowIsReal) {
  SDL_Event e = motion(0, 0);
  EXPECT_TRUE(motion_is_real(e.motion));
}

}  // namespace
