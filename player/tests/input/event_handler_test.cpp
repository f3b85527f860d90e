// Main-window events into the InputManager: real motions to any pixel of the
// game area, edges included, move the cursor; the one report SDL clamps to the
// window's edge after the window gains focus with the pointer elsewhere keeps
// the script's cursor where it was.
#include "subsystem/event_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

bool pointer_outside(std::uint32_t) { return false; }
bool pointer_inside(std::uint32_t) { return true; }

// One event; a focus gain also says where the window system has the pointer.
struct Step {
  enum Kind { Move, Enter, Leave, GainInside, GainOutside, Lost } kind;
  int x = 0, y = 0;
};
Step move(int x, int y) { return {Step::Move, x, y}; }
constexpr Step kEnter{Step::Enter}, kLeave{Step::Leave}, kGainInside{Step::GainInside},
    kGainOutside{Step::GainOutside}, kLost{Step::Lost};

struct Case {
  std::string name;
  std::uint32_t W, H;  // the window's surface (window coordinates at ratio 1)
  std::vector<Step> steps;
  int x, y;  // the script's cursor afterwards
  bool in;
};

void run(World& world, const Case& c) {
  for (const Step& s : c.steps) {
    SDL_Event e{};
    PointerInWindow pointer = pointer_inside;
    switch (s.kind) {
      case Step::Move:
        e = motion(s.x, s.y);
        break;
      case Step::Enter:
        e = window_event(SDL_WINDOWEVENT_ENTER);
        break;
      case Step::Leave:
        e = window_event(SDL_WINDOWEVENT_LEAVE);
        break;
      case Step::GainInside:
        e = window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
        break;
      case Step::GainOutside:
        e = window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
        pointer = pointer_outside;
        break;
      case Step::Lost:
        e = window_event(SDL_WINDOWEVENT_FOCUS_LOST);
        break;
    }
    // A 640x480 game shown in the window's surface.
    handle_window_event(e, world, c.W, c.H, 640, 480, 1.0, pointer);
  }
}

TEST(EventHandler, MotionsFocusAndCrossings) {
  const std::vector<Case> cases = {
      {"inside", 640, 480, {move(100, 50)}, 100, 50, true},
      {"top left pixel", 640, 480, {move(100, 50), move(0, 0)}, 0, 0, true},
      {"bottom right pixel", 640, 480, {move(100, 50), move(639, 479)}, 639, 479, true},
      {"edge after leaving and entering", 640, 480, {move(5, 5), kLeave, kEnter, move(0, 200)}, 0, 200, true},
      // 800x480 shows the game between x = 80 and 720.
      {"letterbox first column", 800, 480, {move(80, 0)}, 0, 0, true},
      {"letterbox last column", 800, 480, {move(300, 20), move(719, 479)}, 639, 479, true},
      {"letterbox bar", 800, 480, {move(300, 20), move(79, 10)}, -1, 10, false},
      {"window edge in the bar", 800, 480, {move(300, 20), move(799, 10)}, 719, 10, false},
      // The pointer outside at the gain: the clamped report keeps the cursor.
      {"gain outside, no motion", 640, 480, {move(100, 120), kLeave, kLost, kGainOutside}, 100, 120, false},
      {"gain outside, clamped report",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, move(639, 120)},
       100,
       120,
       false},
      {"gain outside, report then entering",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, move(639, 120), kEnter, move(630, 121)},
       630,
       121,
       true},
      {"gain outside, entering at the edge",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, kEnter, move(639, 120)},
       639,
       120,
       true},
      {"only the first report after the gain",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, move(0, 0), move(0, 7)},
       0,
       7,
       true},
      {"a first motion off the edge is real",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, move(300, 200)},
       300,
       200,
       true},
      {"gain inside: edge motion is real",
       640,
       480,
       {move(100, 120), kGainInside, move(639, 120)},
       639,
       120,
       true},
      {"gain inside sets cursor_in", 640, 480, {move(100, 120), kLeave, kGainInside}, 100, 120, true},
      {"focus lost in between",
       640,
       480,
       {move(100, 120), kLeave, kGainOutside, kLost, move(0, 0)},
       0,
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    run(world, c);
    EXPECT_EQ(world.input_manager.cursor_x, c.x);
    EXPECT_EQ(world.input_manager.cursor_y, c.y);
    EXPECT_EQ(world.input_manager.cursor_in, c.in);
  }
}

// The focus gain with the pointer outside still counts as a gain: the clicks
// that follow it are skipped and the held keys are cleared.
TEST(EventHandler, GainWithThePointerOutsideIsStillAGain) {
  World world;
  world.input_manager.key_pressed(kInputSpace, false);
  Case c{"", 640, 480, {kGainOutside}, 0, 0, false};
  run(world, c);
  EXPECT_EQ(world.input_manager.held, 0u);
  EXPECT_EQ(world.input_manager.skip_clicks, 2);
}

// Without a window behind the event the pointer cannot be placed elsewhere.
TEST(EventHandler, PointerWithoutAWindowCountsAsInside) { EXPECT_TRUE(pointer_in_window(0)); }

}  // namespace
